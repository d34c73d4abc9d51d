/*
 * Writes one printable HTML page per recovery piece into a folder and keeps a FamilyRecord of who
 * has been given a piece and which page files were written. The names must go through check_names
 * first, as make_pages takes the number of pieces from them. make_pages splits the phrase and
 * writes the pages, new_record lists the returned paths, and delete_pages later works from that
 * list. The record and its JSON hold names and paths but no words of a piece.
 */
#include "components/wallet-core/texts/family.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "components/common/fs.h"
#include "components/common/utf8.h"
#include "components/wallet-core/texts/phrase.h"
#include "components/wallet-core/texts/screen.h"
#include "components/wallet-core/texts/unicode.h"

namespace tallwick::wallet_core {
namespace family {

namespace stdfs = std::filesystem;

std::string NameError::text() const {
  switch (kind) {
    case Kind::BadName:
      return "give each person a name of 1 to 40 characters";
    case Kind::SameName:
      return "give each person a different name";
    case Kind::WrongCount:
      return "there must be one name per piece";
  }
  return {};
}

std::string FamilyError::text() const {
  switch (kind) {
    case Kind::BadFolder:
      return "choose a folder whose name uses ordinary letters";
    case Kind::FileExists:
      return "a file named \"" + file_name + "\" is already in that folder; choose another folder";
    case Kind::WriteFailed:
      return "could not write the pages to that folder";
    case Kind::NoSuchPiece:
      return "no such piece";
  }
  return {};
}

// Returns the trimmed names in the order given, so index i still belongs to piece i. The count is
// tested first, then each name in turn, and duplicates last.
Result<std::vector<std::string>, NameError> check_names(std::span<const std::string> names, uint8_t count) {
  using K = NameError::Kind;
  if (names.size() != count) return Unexpected<NameError>(NameError{K::WrongCount});
  std::vector<std::string> out;
  for (const auto& n : names) {
    const std::string t = unicode::trim(n);
    // Length is counted in code points, not bytes, so accented or non-Latin names get the same 40
    // as plain ones.
    const std::size_t len = unicode::decode(t).size();
    // A name that the display cleaning would alter is refused, so the user never finds a different
    // name on the page than the one typed.
    if (!common::utf8::valid(as_bytes(n)) || len < 1 || len > kMaxNameLength ||
        link::clean_display_text(t) != t)
      return Unexpected<NameError>(NameError{K::BadName});
    out.push_back(t);
  }
  // Names differing only in case count as the same: "Ann" and "ann" clash. Comparing all pairs is
  // affordable because count is a uint8_t, so there are at most 255 names.
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = i + 1; j < out.size(); ++j)
      if (unicode::lower(out[i]) == unicode::lower(out[j]))
        return Unexpected<NameError>(NameError{K::SameName});
  return out;
}

// Replaces everything but letters, digits, space, hyphen and underscore, so a slash in a name
// cannot act as a path separator: "A/B" becomes "A_B". Two names may end up alike this way, but
// the piece number keeps the files apart. index starts at 0 and is shown from 1.
std::string page_file_name(std::size_t index, uint8_t count, std::string_view name) {
  std::u32string safe = unicode::decode(name);
  for (auto& c : safe)
    if (!unicode::is_alnum(c) && c != U' ' && c != U'-' && c != U'_') c = U'_';
  return "Tallwick recovery piece " + std::to_string(index + 1) + " of " + std::to_string(count) + " - for " +
         unicode::encode(unicode::trim(safe)) + ".html";
}

namespace {

// Covers the characters with a meaning in HTML text and quoted attributes. Working byte by byte is
// fine for UTF-8, as no byte of a longer sequence equals an ASCII character.
std::string escape_html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

Unexpected<FamilyError> fail(FamilyError::Kind k, std::string file = {}) {
  return Unexpected<FamilyError>(FamilyError{k, std::move(file)});
}

// Whether the file at `p` (not followed if a link) starts with the page head.
bool starts_with_page_head(const stdfs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head(kPageHead.size(), '\0');
  std::size_t got = 0;
  // read may return less than asked, so this goes on until the head is full. An interrupted call
  // is tried again; end of file or another error stops the loop, and a short result never matches.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == head.size() && head == kPageHead;
}

}  // namespace

std::string utc_date(uint64_t unix_secs) {
  // Days to the proleptic Gregorian civil date (H. Hinnant's algorithm).
  const int64_t z = static_cast<int64_t>(unix_secs / 86'400) + 719'468;
  // Days are now counted from 0000-03-01, and an era is 400 years, or 146,097 days, after which
  // the calendar repeats. For 1,800,000,000 seconds, 20,833 days give z = 740,301, era 5 and doe
  // 9,816.
  const int64_t era = z / 146'097;
  const int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365, or the last days of a long span would fall
  // into the next year. In the example, (9,816 - 6) / 365 gives yoe 26, and doy is then 320.
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the year. Here doy 320
  // gives mp 10, then day 15 and month 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, so they need one more: 26
  // + 2000 + 1 gives 2027-01-15.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  std::string year = std::to_string(y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + two(m) + "-" + two(d);
}

std::string page_html(std::size_t index, uint8_t count, uint8_t threshold, std::string_view name,
                      std::string_view piece, uint64_t created_at) {
  const std::string n = std::to_string(index + 1), m = std::to_string(count), t = std::to_string(threshold);
  std::string words;
  // Each word becomes its own item, so the browser's ordered list numbers the words for the
  // reader.
  for (const auto& w : unicode::split_space(unicode::decode(piece)))
    words += "<li>" + unicode::encode(w) + "</li>";
  // The top of the page must stay equal to kPageHead, because delete_pages leaves alone any file
  // that does not start with it. The Content-Security-Policy row lets the page load nothing and
  // run no script; only the inline style is permitted, so the styling has to stay within the page.
  const std::string rows[] = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "<head>",
      "<meta charset=\"utf-8\">",
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">",
      "<title>Tallwick recovery piece " + n + " of " + m + "</title>",
      "<style>",
      "body { font-family: system-ui, sans-serif; font-size: 20px; line-height: 1.5; color: #000; "
      "background: #fff; "
      "margin: 2em; }",
      "h1 { font-size: 28px; }",
      "ol { display: grid; grid-template-columns: repeat(3, 1fr); gap: 0.4em 2em; font-size: 24px; "
      "font-weight: 700; "
      "border: 3px solid #000; padding: 1em 1em 1em 3em; }",
      ".warn { border: 3px solid #000; padding: 0.6em; font-weight: 700; }",
      "</style>",
      "</head>",
      "<body>",
      "<h1>Tallwick recovery piece " + n + " of " + m + "</h1>",
      "<p>For <strong>" + escape_html(name) + "</strong> \u00B7 made on " + utc_date(created_at) + "</p>",
      "<p class=\"warn\">Keep this page somewhere safe and private. Never type these words into a website, "
      "and never "
      "give them to anyone who contacts you about them, even someone who says they're from Tallwick.</p>",
      "<p>This is one of " + m + " pieces. Any " + t +
          " of them together can rebuild the wallet of the person who gave it to you. On its own, this page "
          "can do "
          "nothing.</p>",
      "<ol>" + words + "</ol>",
      "<p>Only give it back to that person, in person or when they ask you themselves. To use it, they "
      "choose "
      "<strong>\"Recover with my people\"</strong> in the Tallwick app.</p>",
      "</body>",
      "</html>",
  };
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

common::json::Value record_to_json(const FamilyRecord& r) {
  namespace json = common::json;
  json::Value holders = json::Value::array();
  for (const auto& h : r.holders) {
    json::Value o = json::Value::object();
    o.add("name", json::Value::string(h.name));
    o.add("given", json::Value::boolean(h.given));
    holders.push(std::move(o));
  }
  json::Value files = json::Value::array();
  for (const auto& f : r.files) files.push(json::Value::string(f));
  json::Value o = json::Value::object();
  o.add("threshold", json::Value::u64(r.threshold));
  o.add("count", json::Value::u64(r.count));
  o.add("created_at", json::Value::u64(r.created_at));
  o.add("holders", std::move(holders));
  o.add("files", std::move(files));
  return o;
}

Result<FamilyRecord, common::json::JsonError> record_from_json(const common::json::Value& v) {
  namespace json = common::json;
  // All five keys are required. The values come back in the order of this list, not of the JSON
  // text, so the indexes below must follow it.
  const auto f =
      TW_TRY(json::fields(v, "FamilyRecord", {"threshold", "count", "created_at", "holders", "files"}, 5));
  FamilyRecord r;
  r.threshold = TW_TRY(json::as_u8(*f[0]));
  r.count = TW_TRY(json::as_u8(*f[1]));
  r.created_at = TW_TRY(json::as_u64(*f[2]));
  for (const auto& h : *TW_TRY(json::as_array(*f[3]))) {
    const auto hf = TW_TRY(json::fields(h, "Holder", {"name", "given"}, 2));
    Holder holder;
    holder.name = TW_TRY(json::as_string(*hf[0]));
    holder.given = TW_TRY(json::as_bool(*hf[1]));
    r.holders.push_back(std::move(holder));
  }
  for (const auto& p : *TW_TRY(json::as_array(*f[4]))) r.files.push_back(TW_TRY(json::as_string(p)));
  return r;
}

// Best effort: results are ignored, so a file that is already gone does not stop the rest. unlink
// removes a symbolic link itself, not its target.
void remove_files(std::span<const std::string> paths) {
  for (const auto& p : paths) ::unlink(p.c_str());
}

// The folder becomes part of the paths stored as JSON strings in the record, so its bytes have to
// be valid UTF-8.
Result<void, FamilyError> check_folder(const stdfs::path& folder) {
  if (!common::utf8::valid(as_bytes(folder.native()))) return fail(FamilyError::Kind::BadFolder);
  return {};
}

Result<std::vector<std::string>, FamilyError> write_pages(const stdfs::path& folder,
                                                          std::span<const std::string> names,
                                                          std::span<const std::string> pieces,
                                                          uint8_t threshold, uint64_t created_at) {
  using K = FamilyError::Kind;
  if (auto ok = check_folder(folder); !ok) return Unexpected<FamilyError>(ok.error());
  if (names.size() != pieces.size()) return fail(K::WriteFailed);
  const auto count = static_cast<uint8_t>(pieces.size());
  std::vector<std::string> written;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string file = page_file_name(i, count, names[i]);
    const stdfs::path path = folder / file;
    const std::string page = page_html(i, count, threshold, names[i], pieces[i], created_at);
    // create_new reports Exists instead of overwriting, so a page from an earlier set survives.
    // Mode 0600 lets only the owner read the words.
    auto r = common::fs::create_new(path, as_bytes(page), 0600);
    if (!r) {
      // Only the folder sync failed: the page is there and is ours to remove.
      if (r.error().kind != common::fs::FsError::Kind::Exists && r.error().path != path.native())
        written.push_back(path.native());
      // Takes back the pages of earlier rounds, so a failure is not meant to leave half a set. A
      // file that was there before is not in the list and stays.
      remove_files(written);
      return r.error().kind == common::fs::FsError::Kind::Exists ? fail(K::FileExists, file)
                                                                 : fail(K::WriteFailed);
    }
    written.push_back(path.native());
  }
  return written;
}

Result<std::vector<std::string>, PagesError> make_pages(std::string_view phrase, uint8_t threshold,
                                                        std::span<const std::string> names,
                                                        const stdfs::path& folder, uint64_t created_at) {
  // The number of names fixes the number of pieces, which keeps the two lists in write_pages equal
  // in length.
  auto pieces = slip39::make_family_pieces(phrase, threshold, static_cast<uint8_t>(names.size()));
  // PagesError has one place for a failed split and one for a failed write; the place that does
  // not apply is left empty.
  if (!pieces) return Unexpected<PagesError>(PagesError{pieces.error(), {}});
  auto written = write_pages(folder, names, *pieces, threshold, created_at);
  // Done before the write result is looked at, so the pieces are cleared from these strings on
  // failure too.
  for (auto& p : *pieces) platform::bitcoin::slip39::wipe(p.data(), p.size());
  if (!written) return Unexpected<PagesError>(PagesError{std::nullopt, written.error()});
  return *written;
}

FamilyRecord new_record(uint8_t threshold, uint8_t count, uint64_t created_at,
                        std::span<const std::string> names, const std::optional<FamilyRecord>& previous,
                        std::span<const std::string> written) {
  FamilyRecord r{threshold, count, created_at, {}, {}};
  // Everyone starts as not given, even a person marked given in the previous record, because the
  // new pages have yet to be handed over.
  for (const auto& n : names) r.holders.push_back({n, false});
  // Old pages still on disk stay listed, so delete_pages can reach them later. Paths in written
  // are skipped here because they are added below and would appear twice. symlink_status looks at
  // the link itself, so a dangling link still counts as present, and ec keeps it from throwing.
  if (previous) {
    for (const auto& f : previous->files) {
      std::error_code ec;
      if (stdfs::exists(stdfs::symlink_status(f, ec)) &&
          std::find(written.begin(), written.end(), f) == written.end())
        r.files.push_back(f);
    }
  }
  r.files.insert(r.files.end(), written.begin(), written.end());
  return r;
}

// index starts at 0, as in holders. Passing false takes a mark back, and a bad index leaves the
// record unchanged.
Result<void, FamilyError> mark_given(FamilyRecord& r, std::size_t index, bool given) {
  if (index >= r.holders.size()) return fail(FamilyError::Kind::NoSuchPiece);
  r.holders[index].given = given;
  return {};
}

// Afterwards r.files holds only the pages that unlink failed on, so another call can try them
// again. With three paths, one missing, one deleted and one that cannot be removed, it returns 1
// and keeps 1. The caller has to store the changed record.
std::size_t delete_pages(FamilyRecord& r) {
  std::size_t deleted = 0;
  std::vector<std::string> kept;
  for (const auto& f : r.files) {
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(f, ec))) continue;
    // Something else may have taken the page's name since; it is left on disk and dropped from the
    // list.
    if (!starts_with_page_head(f)) continue;
    if (::unlink(f.c_str()) == 0)
      ++deleted;
    else
      kept.push_back(f);
  }
  // Replaced only after the loop, which is still walking r.files until then.
  r.files = std::move(kept);
  return deleted;
}

}  // namespace family
}  // namespace tallwick::wallet_core
