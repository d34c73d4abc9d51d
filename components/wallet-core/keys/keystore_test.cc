/*
 * Checks the wallet file end to end: sealing and opening, refusals and their wording, creation
 * that never overwrites, password changes, upgrades and the key derivation. The file tests share
 * one fixture: make writes a valid file at path_, a test edits it as JSON or raw text and puts it
 * back, and open_error turns the result of opening it into a string to compare. Because create
 * refuses an occupied path, a test that wants a second file removes the first. The KeystoreKdf
 * tests need no wallet file and compare derive_key with the argon2 tool and with stored test
 * vectors.
 */
#include "components/wallet-core/keys/keystore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "components/common/json.h"
#include "components/common/testing/vectors.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/keys/keys_testing.h"

namespace tallwick::wallet_core {
namespace {

using testing::put;
using testing::slurp;

namespace fs = std::filesystem;
using common::Network;

// Cheap settings so that every test runs Argon2id in milliseconds.
constexpr KdfParams kFast{64, 1, 1};
// Thirteen characters, so it clears kMinPasswordChars and a test that uses it fails for some other
// reason than length.
constexpr char kPassword[] = "correct horse";

// Fixed bytes a0 to af, 16 in all, the shortest length OpenedKeystore allows for. Being the same
// on each call, they can be compared after a round trip and sealed again by hand.
Bytes entropy16() {
  Bytes e(16);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(0xa0 + i);
  return e;
}

// Gives each test its own wallet path in a temporary folder. Nothing exists at path_ until the
// test calls make or put.
class KeystoreTest : public testing::TempDirTest {
 protected:
  // The base set-up goes first because path_ is built from dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = dir_ / "wallet.json";
  }

  // Needs a free path_, since create refuses an existing file. A failed ASSERT here returns from
  // this helper only: the test is marked failed but its next lines still run.
  void make(Network n = Network::Mainnet, uint32_t version = 3, KdfParams p = kFast) {
    ASSERT_TRUE(keystore::create(path_, entropy16(), kPassword, n, p, version).has_value());
  }
  // Folds success and failure into one string, so that a table row can expect "opened" just as it
  // expects an error text.
  std::string open_error(Network n = Network::Mainnet, std::string_view pw = kPassword) {
    auto r = keystore::open(path_, pw, n);
    return r ? "opened" : r.error().text();
  }

  fs::path path_;
};

TEST_F(KeystoreTest, CreateOpenRoundTripAndVersionFlags) {
  for (uint32_t version : {1u, 2u, 3u}) {
    // The previous round's file would make create answer AlreadyExists.
    fs::remove(path_);
    make(Network::Testnet, version);
    auto o = keystore::open(path_, kPassword, Network::Testnet);
    ASSERT_TRUE(o.has_value()) << o.error().text();
    EXPECT_EQ(hex::encode(o->entropy.view()), hex::encode(entropy16()));
    EXPECT_EQ(o->expects_safety_file, version >= 2);
    EXPECT_EQ(o->history_encrypted, version == 3);
    // The mask drops the set-id and sticky bits and leaves the nine access bits, which must be
    // exactly 0600: read and write for the owner, nothing for others.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // Pretty form, members in order, no trailing newline.
  std::string text = slurp(path_);
  // rfind with position 0 can match only at the start, so 0 means the text begins with this. The
  // comparison stops at the salt, which differs from file to file.
  EXPECT_EQ(text.rfind("{\n  \"version\": 3,\n  \"network\": \"testnet\",\n  \"kdf\": \"argon2id\",\n"
                       "  \"kdf_params\": {\n    \"memory_kib\": 64,\n    \"iterations\": 1,\n"
                       "    \"parallelism\": 1\n  },\n  \"salt\": \"",
                       0),
            0u);
  EXPECT_NE(text.back(), '\n');
}

// Each row edits one member of a valid file (as a JSON document) and names
// the refusal of opening it with the right password on mainnet.
TEST_F(KeystoreTest, RefusalsInOrder) {
  struct Row {
    const char* what;
    std::function<void(nlohmann::ordered_json&)> edit;
    const char* want;
  };
  // The wanted text shows which check speaks first. Memory of 4 KiB is reported as out of range,
  // while 64 KiB with 16 lanes passes the range check and fails the next one, as Argon2 needs 8
  // KiB per lane, here 128. Version 2 and 2 iterations are both acceptable values, so those edits
  // get as far as decryption and fail there. Cutting the ciphertext to 40 digits leaves 20 of its
  // 32 bytes (16 of entropy, 16 of tag).
  const Row rows[] = {
      {"version 0", [](auto& j) { j["version"] = 0; },
       "wallet file format 0 is not supported by this version"},
      {"version 4", [](auto& j) { j["version"] = 4; },
       "wallet file format 4 is not supported by this version"},
      {"argon2i on another network",
       [](auto& j) {
         // Two faults at once: the algorithm must be the one reported, which pins that check ahead
         // of the network check.
         j["kdf"] = "argon2i";
         j["network"] = "testnet";
       },
       "wallet file is malformed: unknown algorithm"},
      {"cipher", [](auto& j) { j["cipher"] = "aes"; }, "wallet file is malformed: unknown algorithm"},
      {"network", [](auto& j) { j["network"] = "testnet"; },
       "wallet file is for testnet, but this is mainnet"},
      {"bad hex", [](auto& j) { j["nonce"] = "zz"; }, "wallet file is malformed: bad hex"},
      {"odd hex", [](auto& j) { j["salt"] = "abc"; }, "wallet file is malformed: bad hex"},
      {"7-byte salt", [](auto& j) { j["salt"] = "00112233445566"; },
       "wallet file is malformed: bad salt or nonce length"},
      {"12-byte nonce", [](auto& j) { j["nonce"] = "001122334455667788990011"; },
       "wallet file is malformed: bad salt or nonce length"},
      {"64 KiB with 16 lanes", [](auto& j) { j["kdf_params"]["parallelism"] = 16; },
       "wallet file is malformed: memory cost is too small"},
      {"4 KiB", [](auto& j) { j["kdf_params"]["memory_kib"] = 4; },
       "wallet file is malformed: key-stretching settings out of range"},
      {"65 passes", [](auto& j) { j["kdf_params"]["iterations"] = 65; },
       "wallet file is malformed: key-stretching settings out of range"},
      {"huge memory", [](auto& j) { j["kdf_params"]["memory_kib"] = 4194305; },
       "wallet file is malformed: key-stretching settings out of range"},
      {"missing", [](auto& j) { j.erase("cipher"); }, "wallet file is malformed: missing field `cipher`"},
      {"float version", [](auto& j) { j["version"] = 3.0; },
       "wallet file is malformed: a value has the wrong type (expected u32)"},
      {"version edited", [](auto& j) { j["version"] = 2; }, "wrong password, or the wallet file is damaged"},
      {"settings edited", [](auto& j) { j["kdf_params"]["iterations"] = 2; },
       "wrong password, or the wallet file is damaged"},
      {"truncated ciphertext",
       [](auto& j) { j["ciphertext"] = j["ciphertext"].template get<std::string>().substr(0, 40); },
       "wrong password, or the wallet file is damaged"},
      {"upper-case hex",
       [](auto& j) {
         // Hex digits decode to the same bytes in either case, so the derived key is unchanged and
         // the file still opens.
         std::string s = j["salt"];
         for (auto& c : s) c = static_cast<char>(std::toupper(c));
         j["salt"] = s;
       },
       "opened"},
      {"array form",
       [](auto& j) {
         // The settings may also come as a plain list, read by position. ordered_json keeps the
         // members in file order, so the list is memory, iterations, parallelism: [64, 1, 1].
         auto params = nlohmann::ordered_json::array();
         for (auto& [k, v] : j["kdf_params"].items()) params.push_back(v);
         j["kdf_params"] = params;
       },
       "opened"},
      {"unknown key", [](auto& j) { j["comment"] = "kept"; }, "opened"},
  };
  make();
  const std::string good = slurp(path_);
  for (const auto& r : rows) {
    // Parsed afresh for each row, so one row's edit never carries over into the next.
    auto j = nlohmann::ordered_json::parse(good);
    r.edit(j);
    put(path_, j.dump(2));
    EXPECT_EQ(open_error(), r.want) << r.what;
    // A refusal must leave the file where it is.
    EXPECT_TRUE(fs::exists(path_));
  }
  // A JSON object in memory cannot hold one key twice, so the duplicate is spliced in as text.
  // Dropping the last character removes the closing brace, which works because the file has no
  // trailing newline.
  put(path_, good.substr(0, good.size() - 1) + ",\"version\":3}");
  EXPECT_EQ(open_error(), "wallet file is malformed: a field appears twice");
  put(path_, good);
  // The same text as for an edited file: a failed authentication tag cannot tell a wrong key from
  // changed data.
  EXPECT_EQ(open_error(Network::Mainnet, "wrong horse"), "wrong password, or the wallet file is damaged");
  fs::remove(path_);
  // Only the start is compared, because the detail of the I/O error follows it.
  EXPECT_EQ(open_error().rfind("could not read or write the wallet file: ", 0), 0u);
}

// Whatever a damaged file holds, the refusal names only the kind of damage:
// its bytes may not even be UTF-8, and the text goes into a JSON reply.
TEST_F(KeystoreTest, AGarbageFileIsToldByItsKindOfDamageQuotingNothingOfIt) {
  make();
  const std::string good = slurp(path_);
  // The bytes ff and fe never occur in UTF-8, and the readable part gives the test something to
  // search for in the reply.
  const std::string junk = "\xff\xfe<secret-ish \x01 bytes>";
  // Puts `v` into the text unquoted, so the caller chooses the JSON type: -1 becomes a number, and
  // a string brings its own quotes. It relies on the exact spacing of the pretty form; if the
  // member were not found, replace would throw.
  const auto with_version = [&](const std::string& v) {
    std::string t = good;
    const auto at = t.find("\"version\": 3");
    return t.replace(at, std::string("\"version\": 3").size(), "\"version\": " + v);
  };
  struct Row {
    std::string file;
    const char* want;
  };
  // The one-element list is refused for its length, before its element's type matters. In the last
  // row the repeated key is one the format doesn't know: a single unknown key is accepted, a
  // doubled one is not.
  const Row rows[] = {
      {junk, "wallet file is malformed: it is not valid JSON"},
      {"{\"version\": \"" + junk + "\"}", "wallet file is malformed: it is not valid JSON"},
      {with_version("\"<secret-ish bytes>\""),
       "wallet file is malformed: a value has the wrong type (expected u32)"},
      {with_version("-1"), "wallet file is malformed: a value is out of range (expected u32)"},
      {"[\"<secret-ish bytes>\"]", "wallet file is malformed: a list has the wrong length"},
      {good.substr(0, good.size() - 1) + ",\"<secret-ish bytes>\":1,\"<secret-ish bytes>\":2}",
       "wallet file is malformed: a field appears twice"},
  };
  for (const Row& r : rows) {
    put(path_, r.file);
    const std::string got = open_error();
    EXPECT_EQ(got, r.want) << r.file;
    // Checked apart from the exact text, so this still guards the rule if a row's wanted message
    // is changed later.
    EXPECT_EQ(got.find("secret-ish"), std::string::npos) << got;
  }
}

// After the edit the plain network check passes, as the file claims mainnet. What refuses it is
// the associated data: the file was sealed with testnet in it, and opening rebuilds it with
// mainnet.
TEST_F(KeystoreTest, NetworkEditedToThisRunFailsAuthentication) {
  make(Network::Testnet);
  auto j = nlohmann::ordered_json::parse(slurp(path_));
  j["network"] = "mainnet";
  put(path_, j.dump(2));
  EXPECT_EQ(open_error(Network::Mainnet), "wrong password, or the wallet file is damaged");
}

TEST_F(KeystoreTest, PasswordLengthCountsCharacters) {
  // Seven characters of two bytes each: 14 bytes, still too short.
  auto r = keystore::seal(entropy16(), "ééééééé", Network::Mainnet, kFast, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the password must be at least 8 characters");
  // One more character is enough, so the limit of 8 is inclusive.
  EXPECT_TRUE(keystore::seal(entropy16(), "éééééééé", Network::Mainnet, kFast, 3).has_value());
}

TEST_F(KeystoreTest, CreateNeverOverwrites) {
  put(path_, "keep me");
  auto r = keystore::create(path_, entropy16(), kPassword, Network::Mainnet, kFast, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "a wallet already exists here; refusing to overwrite it");
  EXPECT_EQ(slurp(path_), "keep me");
  // An empty file counts as existing too.
  put(path_, "");
  EXPECT_FALSE(keystore::create(path_, entropy16(), kPassword, Network::Mainnet, kFast, 3).has_value());
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(keystore::create(path_, entropy16(), kPassword, Network::Mainnet, kFast, 3).error().kind,
            KeystoreError::Kind::AlreadyExists);
  fs::remove(path_);
  // A dangling link looks absent to a check that follows links, yet the name is taken. create must
  // refuse it, and the next check makes sure it didn't write through the link to the target.
  fs::create_symlink(dir_ / "nowhere", path_);
  EXPECT_EQ(keystore::create(path_, entropy16(), kPassword, Network::Mainnet, kFast, 3).error().kind,
            KeystoreError::Kind::AlreadyExists);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  fs::remove(path_);
  // A stale file of this name beside the wallet must not block a new creation.
  put(dir_ / "wallet.json.creating", "stale");
  make();
  EXPECT_EQ(open_error(), "opened");
}

TEST_F(KeystoreTest, ChangePassword) {
  make();
  const std::string before = slurp(path_);
  EXPECT_EQ(keystore::change_password(path_, kPassword, "short", Network::Mainnet, kFast).error().kind,
            KeystoreError::Kind::PasswordTooShort);
  EXPECT_EQ(
      keystore::change_password(path_, "not the one", "a new password", Network::Mainnet, kFast).error().kind,
      KeystoreError::Kind::WrongPassword);
  // Both refusals, the short new password and the wrong current one, leave the file byte for byte
  // as it was.
  EXPECT_EQ(slurp(path_), before);
  // Differs from kFast in each setting, so finding 128 in the file shows that the new settings
  // were written and not the old ones kept.
  KdfParams other{128, 2, 2};
  ASSERT_TRUE(
      keystore::change_password(path_, kPassword, "a new password", Network::Mainnet, other).has_value());
  EXPECT_EQ(open_error(), "wrong password, or the wallet file is damaged");
  auto o = keystore::open(path_, "a new password", Network::Mainnet);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->version, 3u);
  EXPECT_NE(slurp(path_).find("\"memory_kib\": 128"), std::string::npos);
  // No temporary left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(KeystoreTest, UpgradeIfOld) {
  make(Network::Mainnet, 3);
  // A file already at version 3 gives false even with a wrong password, so success here is no
  // proof that the password is right.
  auto same = keystore::upgrade_if_old(path_, "any wrong password", Network::Mainnet);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);

  fs::remove(path_);
  // Unlike both kFast and the defaults, so the comparison below shows that an upgrade keeps the
  // file's own settings.
  KdfParams old{96, 2, 1};
  make(Network::Mainnet, 1, old);
  auto before = nlohmann::json::parse(slurp(path_));
  auto up = keystore::upgrade_if_old(path_, kPassword, Network::Mainnet);
  ASSERT_TRUE(up.has_value()) << up.error().text();
  EXPECT_TRUE(*up);
  auto after = nlohmann::json::parse(slurp(path_));
  EXPECT_EQ(after["version"], 3);
  EXPECT_EQ(after["kdf_params"], before["kdf_params"]);
  // A new salt gives a new key even for the same password and settings, and the nonce is renewed
  // with it: encrypting twice under one key and nonce would expose the keystream.
  EXPECT_NE(after["salt"], before["salt"]);
  EXPECT_NE(after["nonce"], before["nonce"]);
  auto o = keystore::open(path_, kPassword, Network::Mainnet);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->expects_safety_file && o->history_encrypted);

  // An old file sealed under a password that is now too short stays as it is.
  fs::remove(path_);
  // seal refuses a 5-character password, so a valid version 1 file is made with a longer one first
  // and only its ciphertext is replaced. derive_key has no length rule and takes the short one.
  auto sealed = keystore::seal(entropy16(), "longenough", Network::Mainnet, kFast, 1);
  ASSERT_TRUE(sealed.has_value());
  auto j = nlohmann::ordered_json::parse(std::string(sealed->begin(), sealed->end()));
  // Re-seal by hand with a 5-character password through the same primitives.
  Secret<32> key = *keystore::derive_key("short", *hex::decode(j["salt"].get<std::string>()), kFast);
  // Key, nonce and associated data must match what the file states: its salt and nonce, version 1,
  // mainnet and kFast. With any of them different the upgrade would fail as a wrong password and
  // never reach the length rule.
  Bytes ct = crypto::xchacha_seal(key, *hex::decode_array<24>(j["nonce"].get<std::string>()), entropy16(),
                                  as_bytes(keystore::associated_data(1, Network::Mainnet, kFast)));
  j["ciphertext"] = hex::encode(ct);
  put(path_, j.dump(2));
  const std::string old_text = slurp(path_);
  EXPECT_EQ(keystore::upgrade_if_old(path_, "short", Network::Mainnet).error().kind,
            KeystoreError::Kind::PasswordTooShort);
  EXPECT_EQ(slurp(path_), old_text);
}

// Our Argon2id call against the argon2 command-line tool on the same
// password, salt and settings.
TEST(KeystoreKdf, MatchesArgon2Tool) {
  // Each memory size is a power of two because the tool's -m option takes the exponent: 1024 gives
  // 10, 64 gives 6 and 4096 gives 12.
  for (KdfParams p : {KdfParams{1024, 2, 2}, KdfParams{64, 3, 1}, KdfParams{4096, 1, 4}}) {
    int log2m = 0;
    while ((1u << log2m) < p.memory_kib) ++log2m;
    // printf %s adds no newline, which would otherwise become part of the password. -l 32 matches
    // the size of Secret<32>, and -r prints the bare hash in hex.
    std::string cmd =
        fmt::format("printf %s 'pass word é' | argon2 saltsaltsalt -id -t {} -m {} -p {} -l 32 -r",
                    p.iterations, log2m, p.parallelism);
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    // A pipeline's status is that of its last command, so this is the argon2 tool's own exit code.
    ASSERT_EQ(::pclose(f), 0);
    std::string want(buf);
    while (!want.empty() && (want.back() == '\n' || want.back() == ' ')) want.pop_back();
    auto key = keystore::derive_key("pass word é", as_bytes("saltsaltsalt"), p);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex::encode(key->view()), want) << cmd;
  }
}

TEST(KeystoreKdf, PublishedArgon2idCases) {
  for (const auto& c : common::vectors::cases(TW_TESTDATA, "keys/argon2id.json", "argon2id")) {
    // derive_key takes no secret or associated data and gives 32 bytes, so cases that use either,
    // or another tag length, cannot be reproduced through it.
    if (!c["secret"].get<std::string>().empty() || !c["ad"].get<std::string>().empty() ||
        c["tag_length"] != 32)
      continue;
    Bytes pw = *hex::decode(c["password"].get<std::string>()),
          salt = *hex::decode(c["salt"].get<std::string>());
    KdfParams p{c["m_kib"].get<uint32_t>(), c["t"].get<uint32_t>(), c["p"].get<uint32_t>()};
    // The password is passed on as raw bytes with its length, so a vector need not be readable
    // text.
    auto key = keystore::derive_key(std::string(pw.begin(), pw.end()), salt, p);
    ASSERT_TRUE(key.has_value()) << c["name"];
    EXPECT_EQ(hex::encode(key->view()), c["tag"].get<std::string>()) << c["name"];
  }
}

}  // namespace
}  // namespace tallwick::wallet_core
