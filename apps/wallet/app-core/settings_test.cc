// The two settings files: what each document reads as, the node list's
// check with its sentences, the exact form written, and the lookup of the
// node names.
#include "apps/wallet/app-core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "apps/wallet/app-core/app_core_testing.h"

namespace tallwick::app_core {
namespace {

using testing::fresh_dir;

// Binary mode puts the bytes on disk exactly as given, and opening truncates an earlier text. The
// stream is a temporary, so it is flushed and closed when the statement ends and a load right
// after it sees the whole document.
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A document counts as a whole or not at all: one bad value costs the good ones beside it too.
// With "notify_chat":1 the valid "advanced":true is dropped as well, and the result equals the
// defaults.
TEST(Preferences, DocumentsReadAsTheirRecordOrTheDefaults) {
  // Only the two keys of the document differ from the defaults here, so the first row also shows
  // that absent optional keys keep their default.
  Preferences large;
  large.advanced = true;
  large.text_size = TextSize::Large;
  // The theme is also accepted as an object with the name as its key and null as its value. The
  // name is case-sensitive and the value must be null, so "Dark" and {"dark":1} both fall back.
  Preferences object_form;
  object_form.advanced = false;
  object_form.theme = Theme::Dark;
  const Preferences defaults;
  // Both "advanced" and "text_size" are required, since either one alone gives the defaults.
  // Unknown keys are skipped, but a repeated known key is refused even when both values agree.
  const struct {
    const char* doc;
    Preferences want;
  } cases[] = {
      {R"({"advanced":true,"text_size":"large"})", large},
      {R"({"advanced":true,"text_size":"large","unknown":[1,2]})", large},
      {R"({"advanced":true})", defaults},
      {R"({"text_size":"large"})", defaults},
      {R"({"advanced":false,"text_size":"normal","theme":{"dark":null}})", object_form},
      {R"({"advanced":false,"text_size":"normal","theme":"Dark"})", defaults},
      {R"({"advanced":false,"text_size":"normal","theme":{"dark":1}})", defaults},
      {R"({"advanced":true,"advanced":true,"text_size":"large"})", defaults},
      {R"({"advanced":"true","text_size":"large"})", defaults},
      {R"({"advanced":true,"text_size":"large","notify_chat":1})", defaults},
      {R"([true,"large"])", defaults},
      {"not json", defaults},
      {"", defaults},
  };
  for (const auto& c : cases) {
    const auto dir = fresh_dir("prefs-doc");
    write(dir / kPreferencesFile, c.doc);
    EXPECT_EQ(preferences::load(dir), c.want) << c.doc;
    std::filesystem::remove_all(dir);
  }
  // No file is written here, so this covers the absent file, while the "" row above covers one
  // that exists and is empty.
  const auto missing = fresh_dir("prefs-missing");
  EXPECT_EQ(preferences::load(missing), defaults);
  std::filesystem::remove_all(missing);
}

TEST(Preferences, TheFileIsPrettyJsonInTheTablesOrder) {
  const auto dir = fresh_dir("prefs-write");
  Preferences p;
  p.chosen = true;
  p.text_size = TextSize::Larger;
  ASSERT_TRUE(preferences::save(dir, p));
  std::ifstream in(dir / kPreferencesFile);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The whole text is compared, so key order, two-space indent and the missing final newline are
  // all fixed. Fields left at their default are written out too.
  EXPECT_EQ(text,
            "{\n  \"advanced\": false,\n  \"text_size\": \"larger\",\n  \"notify_received\": true,\n"
            "  \"notify_rewards\": false,\n  \"notify_amounts\": false,\n  \"notify_chat\": true,\n"
            "  \"high_contrast\": false,\n  \"theme\": \"system\",\n  \"chosen\": true\n}");
  EXPECT_EQ(preferences::load(dir), p);
  // Saving preferences does not create the folder, unlike connection::save_settings, which makes
  // the missing levels of its path.
  EXPECT_EQ(preferences::save(dir / "missing", p).error(), "Could not save your preferences.");
  std::filesystem::remove_all(dir);
}

// The three flags stand in the order accept_connections, upnp_off, count_in_stats and hold their
// default values, so a case built with this varies in its nodes alone.
ConnectionSettings full(std::vector<std::string> nodes) {
  return {Mode::Full, std::move(nodes), true, false, true};
}

TEST(ConnectionSettingsCheck, EntriesSentencesAndLimits) {
  // Longer than the 64 characters a refusal quotes, so the expected sentence holds only the first
  // 64.
  const std::string long_entry(300, 'a');
  std::vector<std::string> seventeen, sixteen_and_a_twin;
  for (int i = 0; i < 17; ++i) seventeen.push_back("node" + std::to_string(i) + ":1");
  sixteen_and_a_twin = seventeen;
  // The last of the 17 entries becomes a second "node3:1", which leaves 16 different ones. The
  // list passes because repeats are dropped before the limit of 16 is applied.
  sixteen_and_a_twin[16] = sixteen_and_a_twin[3];
  // The refusal quotes the entry after trimming, which is why an entry of blanks is expected as a
  // pair of quotes with nothing between them.
  const auto bad = [](std::string shown) {
    return "\"" + shown + "\" is not a node address. Write it as host:port, for example 192.0.2.7:39333.";
  };
  // Port 0 passes after a numeric address but not after a name, whose port must lie in 1 to 65535.
  // Entries are kept as typed: "+80" keeps its sign, and two names that differ only in case both
  // stay. An IPv6 address needs its brackets. In light mode a blank entry gets the address
  // sentence, not the one about an empty list.
  const struct {
    ConnectionSettings in;
    std::vector<std::string> kept;  // when the check passes
    std::string refused;            // otherwise
  } cases[] = {
      {full({"192.0.2.7:39333", "  192.0.2.7:39333\t"}), {"192.0.2.7:39333"}, ""},
      {full({"[2001:db8::1]:39333"}), {"[2001:db8::1]:39333"}, ""},
      {full({"192.0.2.7:0"}), {"192.0.2.7:0"}, ""},
      {full({"node.example:+80", "a-b.c:65535"}), {"node.example:+80", "a-b.c:65535"}, ""},
      {full({"\u00a0node.example:1\u3000"}), {"node.example:1"}, ""},
      {full({"Node.example:1", "node.example:1"}), {"Node.example:1", "node.example:1"}, ""},
      {full({"   "}), {}, bad("")},
      {full({long_entry}), {}, bad(std::string(64, 'a'))},
      {full({"under_score.example:1"}), {}, bad("under_score.example:1")},
      {full({".node.example:1"}), {}, bad(".node.example:1")},
      {full({"node.example-:1"}), {}, bad("node.example-:1")},
      {full({":1"}), {}, bad(":1")},
      {full({"node.example"}), {}, bad("node.example")},
      {full({"node.example:0"}), {}, bad("node.example:0")},
      {full({"node.example:65536"}), {}, bad("node.example:65536")},
      {full({"node.example:-1"}), {}, bad("node.example:-1")},
      {full({"2001:db8::1:39333"}), {}, bad("2001:db8::1:39333")},
      {full(seventeen), {}, "List at most 16 nodes."},
      {full(sixteen_and_a_twin), std::vector<std::string>(seventeen.begin(), seventeen.begin() + 16), ""},
      {{Mode::Light, {}, true, false, true}, {}, "Light mode needs at least one node to connect to."},
      {{Mode::Light, {"  "}, true, false, true}, {}, bad("")},
  };
  for (const auto& c : cases) {
    auto r = connection::check_settings(c.in);
    // An empty refusal marks a row that must pass. The failure message below guards nodes[0]
    // because one light mode row has no nodes at all.
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->nodes, c.kept);
      EXPECT_EQ(r->mode, c.in.mode);
    } else {
      ASSERT_FALSE(r) << (c.in.nodes.empty() ? "" : c.in.nodes[0]);
      EXPECT_EQ(r.error(), c.refused);
    }
  }
}

TEST(ConnectionSettingsFile, SavedFormReadBackAndTheDefaults) {
  const auto dir = fresh_dir("conn");
  // The result is the settings as checked, not as passed: trimming makes the first two entries
  // equal, so three become two. Neither "made" nor "here" exists before the call.
  const auto saved = connection::save_settings(
      {Mode::Light, {" 192.0.2.7:1 ", "192.0.2.7:1", "x.example:2"}, false, true, false},
      dir / "made" / "here");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->nodes, (std::vector<std::string>{"192.0.2.7:1", "x.example:2"}));
  std::ifstream in(dir / "made" / "here" / kConnectionFile);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "{\n  \"mode\": \"light\",\n  \"nodes\": [\n    \"192.0.2.7:1\",\n    \"x.example:2\"\n  ],\n"
            "  \"accept_connections\": false,\n  \"upnp_off\": true,\n  \"count_in_stats\": false\n}");
  EXPECT_EQ(connection::load_settings(dir / "made" / "here"), *saved);

  const ConnectionSettings defaults;
  // "mode" is required, so nodes alone read as the defaults. Loading runs the same check as
  // saving: " a.example:1 " comes back trimmed, and light mode without nodes falls back to the
  // defaults.
  const struct {
    const char* doc;
    ConnectionSettings want;
  } cases[] = {
      {R"({"mode":"light"})", defaults},  // fails the check: no nodes
      {R"({"mode":"full","extra":true})", defaults},
      {R"({"mode":{"light":null},"nodes":[" a.example:1 "]})",
       {Mode::Light, {"a.example:1"}, true, false, true}},
      {R"({"nodes":["a.example:1"]})", defaults},
      {R"({"mode":"Full"})", defaults},
      {R"({"mode":"full","nodes":"a.example:1"})", defaults},
      {R"({"mode":"full","upnp_off":true})", {Mode::Full, {}, true, true, true}},
  };
  for (const auto& c : cases) {
    write(dir / kConnectionFile, c.doc);
    EXPECT_EQ(connection::load_settings(dir), c.want) << c.doc;
  }
  // A refused save leaves the file as it was.
  write(dir / kConnectionFile, "kept");
  // "kept" is not a valid document, so finding it unchanged afterwards shows that the check
  // refuses before the file is touched.
  EXPECT_FALSE(connection::save_settings({Mode::Light, {}, true, false, true}, dir));
  std::ifstream kept(dir / kConnectionFile);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "kept");
  // A folder that cannot be made.
  write(dir / "file", "");
  // The parent is a regular file, so no folder can be made under it whatever the user's rights.
  // The settings themselves pass the check, which leaves the folder as the only cause of the
  // error.
  EXPECT_EQ(connection::save_settings(full({}), dir / "file" / "below").error(),
            "Could not save the connection settings.");
  std::filesystem::remove_all(dir);
}

// Owner-only whatever the umask, and a file that was readable by others
// before the save is not after it.
TEST(SettingsFiles, EverySettingsFileIsWrittenOwnerOnly) {
  const auto dir = fresh_dir("modes");
  // With the mask at 0 nothing is taken off the mode a writer asks for, so the bits seen below are
  // its own doing. The mask belongs to the whole process and is therefore put back after the
  // writes.
  const mode_t old_mask = ::umask(0);
  write(dir / kConnectionFile, "{}");
  // Only the connection file exists beforehand, open to all; the other two are created by their
  // save. Both paths must end at 0600.
  std::filesystem::permissions(dir / kConnectionFile, std::filesystem::perms(0666));
  ASSERT_TRUE(preferences::save(dir, Preferences{}));
  ASSERT_TRUE(connection::save_settings(ConnectionSettings{}, dir));
  ASSERT_TRUE(write_settings_file(dir / "later.json", "{}"));
  ::umask(old_mask);
  for (const char* name : {kPreferencesFile, kConnectionFile, "later.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::filesystem::remove_all(dir);
}

TEST(ConnectionSettingsResolve, AddressesWithoutLookupNamesThroughTheResolver) {
  const auto r = connection::resolve_nodes(
      {"127.0.0.1:39333", "localhost:39333", "[::1]:5", "127.0.0.1:39333", "no-such-name.invalid:1"});
  ASSERT_GE(r.found.size(), 2u);
  EXPECT_EQ(r.found[0].first, "127.0.0.1:39333");
  EXPECT_EQ(r.found[0].second.text(), "127.0.0.1:39333");
  // localhost resolves to one of the loopback addresses; a repeat is skipped.
  for (std::size_t i = 1; i < r.found.size(); ++i) EXPECT_NE(r.found[i].second, r.found[0].second);
  EXPECT_EQ(r.failed, std::vector<std::string>{"no-such-name.invalid:1"});
}

TEST(UnicodeTrim, WhiteSpaceOfEveryKindAtBothEnds) {
  // U+200B is not white space in Unicode and stays. A byte that is not valid UTF-8 also stays,
  // along with the space behind it, since trimming works only at the ends.
  const struct {
    std::string in, want;
  } cases[] = {
      {" \t\n a b \r", "a b"}, {"\u2003x\u2029", "x"}, {"\u200bx", "\u200bx"}, {"\xff x", "\xff x"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tallwick::app_core
