/*
 * Checks the family backup functions from name rules up to deleting written pages. The first tests
 * compare pure text results: cleaned names, file names, page markup, dates and the JSON record.
 * The later ones write real pages into throwaway folders and look at what is left on disk, since a
 * making must leave either the full set or nothing new. The last two join the steps: words read
 * off the pages rebuild the phrase, and a record is carried through remaking, marking and
 * deleting.
 */
#include "components/wallet-core/texts/family.h"

#include "components/wallet-core/texts/phrase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tallwick::wallet_core::family {
namespace {

namespace stdfs = std::filesystem;
using NK = NameError::Kind;

// Owns a fresh folder for the length of one scope. mkdtemp fills in the X characters inside the
// string it is handed, so the template must be a writable local and not a literal.
struct TempDir {
  stdfs::path path;
  TempDir() {
    std::string t = (stdfs::temp_directory_path() / "tw-family-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  // The owner's rights come back first because a test may have taken write permission off the
  // folder, and its entries could not be removed without it. The error_code overloads report
  // failure without throwing from a destructor.
  ~TempDir() {
    std::error_code ec;
    stdfs::permissions(path, stdfs::perms::owner_all, ec);
    stdfs::remove_all(path, ec);
  }
};

// Gives an empty string when the file cannot be opened, so a missing page shows up as a failed
// comparison.
std::string slurp(const stdfs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(FamilyNames, Rules) {
  // Takes the vector by value so that a braced list can be passed; the span then views a parameter
  // that lives until the call returns.
  auto check = [](std::vector<std::string> names, uint8_t count) { return check_names(names, count); };
  EXPECT_EQ(*check({" Ann ", "Bob", "Cy"}, 3), (std::vector<std::string>{"Ann", "Bob", "Cy"}));
  EXPECT_EQ(check({"Ann", "ann ", "Cy"}, 3).error().text(), "give each person a different name");
  // Names are compared without regard to case beyond ASCII too: U+00C9 and U+00E9 are the capital
  // and small form of one letter.
  EXPECT_EQ(check({"\u00C9VE", "\u00E9ve", "Cy"}, 3).error().kind, NK::SameName);
  EXPECT_EQ(check({std::string(41, 'a'), "b", "c"}, 3).error().text(),
            "give each person a name of 1 to 40 characters");
  EXPECT_TRUE(check({std::string(40, 'a'), "b", "c"}, 3));
  // Refused in turn: empty, blank once trimmed, a right-to-left override, a zero-width space, and
  // a byte that cannot occur in UTF-8.
  for (const std::string bad : {"", "  ", "Ann\u202E", "A\u200Bnn", "A\xFFnn"})
    EXPECT_EQ(check({bad, "b", "c"}, 3).error().kind, NK::BadName) << bad;
  EXPECT_EQ(check({"a", "b", "c"}, 5).error().text(), "there must be one name per piece");
}

TEST(FamilyPages, FileNameAndPage) {
  const std::string name = "Zo\u00EB O'Neil <Z&Co>";
  // The index counts from 0 and the printed number from 1. Punctuation turns into underscores,
  // while the space and the non-ASCII letter stay.
  EXPECT_EQ(page_file_name(1, 3, name), "Tallwick recovery piece 2 of 3 - for Zo\u00EB O_Neil _Z_Co_.html");
  // Two dots and a slash give the three leading underscores. With no separator left, the name
  // stays a single path component.
  EXPECT_EQ(page_file_name(0, 3, "../etc/x"), "Tallwick recovery piece 1 of 3 - for ___etc_x.html");
  // The double space before the last word must not produce an empty list item; the list checked
  // below has exactly three.
  const std::string page = page_html(1, 3, 2, name, "academic acid  acne", 86'400);
  EXPECT_EQ(page.substr(0, 62), kPageHead);
  // A newline right after the 62 bytes of kPageHead shows that the head ends on a whole row.
  EXPECT_EQ(page.size() > 62 && page[62] == '\n', true);
  EXPECT_NE(
      page.find(
          "<p>For <strong>Zo\u00EB O&#39;Neil &lt;Z&amp;Co&gt;</strong> \u00B7 made on 1970-01-02</p>\n"),
      std::string::npos);
  EXPECT_NE(page.find("\n<title>Tallwick recovery piece 2 of 3</title>\n"), std::string::npos);
  EXPECT_NE(page.find("\n<ol><li>academic</li><li>acid</li><li>acne</li></ol>\n"), std::string::npos);
  EXPECT_NE(page.find("<p>This is one of 3 pieces. Any 2 of them together can rebuild"), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 22);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(FamilyPages, Dates) {
  // Edges of the calendar: the last second of day one and the first of day two, the leap day of
  // 2000 (divisible by 400), 1 March 2100 in a century year without a leap day, and the last
  // second with a four-digit year.
  const struct {
    uint64_t secs;
    const char* day;
  } cases[] = {{0, "1970-01-01"},           {86'399, "1970-01-01"},        {86'400, "1970-01-02"},
               {951'782'400, "2000-02-29"}, {4'107'542'400, "2100-03-01"}, {253'402'300'799, "9999-12-31"}};
  for (const auto& c : cases) EXPECT_EQ(utc_date(c.secs), c.day) << c.secs;
}

TEST(FamilyRecordJson, RoundTripAndRefusals) {
  namespace json = common::json;
  const FamilyRecord r{3, 5, 1'700'000'000, {{"Ann", true}, {"Bob", false}}, {"/a/p1.html"}};
  const std::string text = json::dump(record_to_json(r));
  // Comparing the whole text also pins the order of the members.
  EXPECT_EQ(text,
            R"({"threshold":3,"count":5,"created_at":1700000000,"holders":[{"name":"Ann","given":true},)"
            R"({"name":"Bob","given":false}],"files":["/a/p1.html"]})");
  auto read = [](const std::string& t) { return record_from_json(*json::parse(t)); };
  EXPECT_EQ(*read(text), r);
  // Cuts off the closing brace to append an unknown key, which reading must skip.
  EXPECT_EQ(*read(text.substr(0, text.size() - 1) + R"(,"note":1})"), r);
  for (const char* key : {"threshold", "count", "created_at", "holders", "files"}) {
    const std::string k = std::string("\"") + key + "\":";
    const auto at = text.find(k);
    // Rename the key: the record then lacks it.
    std::string renamed = text;
    // Position at is the opening quote, so at + 1 is the key's first letter: threshold becomes
    // xhreshold. The text still parses and the odd key is skipped, leaving the missing field as
    // the error.
    renamed.replace(at + 1, 1, "x");
    EXPECT_EQ(read(renamed).error().text(), std::string("missing field `") + key + "`");
  }
  std::string no_given = text;
  no_given.replace(no_given.find(R"(,"given":true)"), 13, "");
  EXPECT_EQ(read(no_given).error().text(), "missing field `given`");
  std::string wide = text;
  // The first 3 in the text is the threshold; 256 is one more than its uint8_t can hold.
  wide.replace(wide.find("3"), 1, "256");
  EXPECT_FALSE(read(wide));
  std::string fl = text;
  // A number written with a fraction is refused even when its value is whole.
  fl.replace(fl.find("1700000000"), 10, "1.0");
  EXPECT_FALSE(read(fl));
  EXPECT_FALSE(json::parse(text.substr(0, text.size() - 1) + R"(,"count":5})"));  // a key given twice
}

TEST(FamilyPages, WriteAllOrNothing) {
  TempDir dir;
  const std::vector<std::string> names = {"Ann", "Bob", "Cy"};
  const std::vector<std::string> pieces = {"w1 w2", "w3", "w4"};
  auto written = write_pages(dir.path, names, pieces, 2, 0);
  ASSERT_TRUE(written) << written.error().text();
  ASSERT_EQ(written->size(), 3u);
  for (const auto& p : *written) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(p).substr(0, 62), kPageHead);
  }
  EXPECT_EQ(stdfs::path((*written)[0]).filename(), "Tallwick recovery piece 1 of 3 - for Ann.html");

  // The first page's name is taken: nothing new is written.
  TempDir other;
  std::ofstream(other.path / "Tallwick recovery piece 1 of 3 - for Ann.html") << "mine";
  auto again = write_pages(other.path, names, pieces, 2, 0);
  EXPECT_EQ(
      again.error().text(),
      "a file named \"Tallwick recovery piece 1 of 3 - for Ann.html\" is already in that folder; choose "
      "another folder");
  EXPECT_EQ(slurp(other.path / "Tallwick recovery piece 1 of 3 - for Ann.html"), "mine");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(other.path), stdfs::directory_iterator{}), 1);

  // The third of five collides: pages 1 and 2 are removed again.
  TempDir third;
  const std::vector<std::string> five = {"A", "B", "C", "D", "E"};
  const std::vector<std::string> p5 = {"a", "b", "c", "d", "e"};
  std::ofstream(third.path / page_file_name(2, 5, "C")) << "x";
  // Index 2 of five is the third page, so two pages were already written when the collision came.
  // The single entry left is the file planted above.
  EXPECT_EQ(write_pages(third.path, five, p5, 3, 0).error().kind, FamilyError::Kind::FileExists);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(third.path), stdfs::directory_iterator{}), 1);

  EXPECT_EQ(write_pages(dir.path / "missing", names, pieces, 2, 0).error().text(),
            "could not write the pages to that folder");
  EXPECT_EQ(write_pages(stdfs::path("/tmp/\xFF"), names, pieces, 2, 0).error().text(),
            "choose a folder whose name uses ordinary letters");
}

TEST(FamilyPages, MadeFromThePhraseAndReadBack) {
  TempDir dir;
  const std::string phrase =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  const std::vector<std::string> names = {"Ann", "Bob", "Cy", "Di", "Ed"};
  auto paths = make_pages(phrase, 3, names, dir.path, 0);
  ASSERT_TRUE(paths) << paths.error().text();
  // The words of three pages, read off the printed list, rebuild the phrase.
  std::vector<std::string> pieces;
  // Pieces 5, 2 and 3: exactly the threshold of three, and out of order.
  for (std::size_t i : {4u, 1u, 2u}) {
    const std::string page = slurp((*paths)[i]);
    const auto a = page.find("<ol>") + 4, b = page.find("</ol>");
    std::string words = page.substr(a, b - a);
    std::string text;
    // Walks the list items. For <li>acid</li> at s = 0 the closing tag is at e = 8, so the word is
    // the 4 characters from position 4; the search then resumes at e.
    for (std::size_t s = 0; (s = words.find("<li>", s)) != std::string::npos;) {
      const auto e = words.find("</li>", s);
      text += (text.empty() ? "" : " ") + words.substr(s + 4, e - s - 4);
      s = e;
    }
    pieces.push_back(text);
  }
  EXPECT_EQ(slip39::recover_phrase(pieces)->str(), phrase);
  // The folder already holds the first set, yet the sharing settings are what is reported, so they
  // are judged before a file name can collide.
  EXPECT_EQ(make_pages(phrase, 2, names, dir.path, 0).error().text(),
            "invalid sharing settings: family recovery uses 2 of 3 or 3 of 5 pieces");
  // A default FamilyError has kind WriteFailed, so FileExists here must come from the writing
  // step.
  EXPECT_EQ(make_pages(phrase, 3, names, dir.path, 0).error().pages.kind, FamilyError::Kind::FileExists);
}

TEST(FamilyRecords, RemakeMarkAndDelete) {
  TempDir dir;
  const std::vector<std::string> names = {"Ann", "Bob", "Cy"};
  auto first = *write_pages(dir.path / "", names, std::vector<std::string>{"a", "b", "c"}, 2, 0);
  FamilyRecord r = new_record(2, 3, 0, names, std::nullopt, first);
  // One old page was deleted by hand; a newer making keeps the other two listed first.
  stdfs::remove(first[1]);
  TempDir second;
  auto next = *write_pages(second.path, names, std::vector<std::string>{"d", "e", "f"}, 2, 5);
  FamilyRecord r2 = new_record(2, 3, 5, names, r, next);
  EXPECT_EQ(r2.files, (std::vector<std::string>{first[0], first[2], next[0], next[1], next[2]}));
  EXPECT_EQ(r2.holders, (std::vector<Holder>{{"Ann", false}, {"Bob", false}, {"Cy", false}}));

  EXPECT_TRUE(mark_given(r2, 2, true));
  EXPECT_TRUE(r2.holders[2].given);
  EXPECT_EQ(mark_given(r2, 3, true).error().text(), "no such piece");

  // A listed file that is no page of ours is dropped and left alone.
  std::ofstream(first[0], std::ios::trunc) << "not a page";
  r2.files.push_back((dir.path / "gone.html").string());
  // Six paths are listed. The overwritten file is dropped uncounted, as is the path that does not
  // exist; the remaining old page and the three new ones make 4.
  EXPECT_EQ(delete_pages(r2), 4u);
  EXPECT_TRUE(r2.files.empty());
  EXPECT_TRUE(stdfs::exists(first[0]));
  EXPECT_FALSE(stdfs::exists(next[0]));

  // A page in a folder that refuses the deletion stays listed.
  TempDir locked;
  auto kept = *write_pages(locked.path, names, std::vector<std::string>{"g", "h", "i"}, 2, 0);
  FamilyRecord r3 = new_record(2, 3, 0, names, std::nullopt, kept);
  // Removing a file needs write permission on its folder, not on the file. Read and search rights
  // stay, so the pages can still be opened and recognised.
  stdfs::permissions(locked.path, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  // Root is not held back by permission bits, so the refusal can only be seen as another user.
  if (::geteuid() != 0) {
    EXPECT_EQ(delete_pages(r3), 0u);
    EXPECT_EQ(r3.files.size(), 3u);
  }
}

}  // namespace
}  // namespace tallwick::wallet_core::family
