/*
 * Tests the node key files and the commission text through their public functions. The key file
 * tests pin the byte layout, the error for each kind of malformed file, the size and password
 * limits, and the removal of the password from the environment. Files go into a temporary
 * directory, and malformed input is made by changing single bytes of one good sealed file, so the
 * offsets used here must follow the layout that seal writes.
 */
#include "components/wallet-core/store/service_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "components/wallet-core/store/store_testing.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::store {
namespace {

namespace fs = std::filesystem;
using K = NodeKeyError::Kind;

using testing::TempDir;

// The offsets add up as 7 magic bytes, version, name length and 7 letters of "testnet", which puts
// the parameters at 16, the salt at 28 and the blob at 44. Its 73 bytes bring the file to 117.
TEST(NodeKeyFile, WrittenFileHasItsLayoutAndOpensOnlyWithItsPasswordAndNetwork) {
  TempDir dir;
  const fs::path p = dir.path / "node.key";
  const SecretKey s = service_key::create_file(p, "correct horse", Network::Testnet).value();
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask leaves just the permission bits, without the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Bytes b = service_key::read_file(p).value();
  ASSERT_EQ(b.size(), 117u);
  EXPECT_TRUE(service_key::is_sealed(b));
  EXPECT_EQ(std::string(b.begin(), b.begin() + 7), "TLWK-SK");
  EXPECT_EQ(b[7], 1);
  EXPECT_EQ(b[8], 7);
  EXPECT_EQ(std::string(b.begin() + 9, b.begin() + 16), "testnet");
  EXPECT_EQ(b[16 + 1], 0x00);  // 65,536 KiB little-endian: 00 00 01 00
  EXPECT_EQ(b[16 + 2], 0x01);
  EXPECT_EQ(b[44], 1);  // the sealed blob's version
  EXPECT_EQ(service_key::open_sealed(b, Network::Testnet, "correct horse").value().bytes, s.bytes);
  EXPECT_EQ(service_key::open_sealed(b, Network::Testnet, "wrong horse!").error().text(),
            "wrong password, or the node key file is damaged");
  EXPECT_EQ(service_key::open_sealed(b, Network::Mainnet, "correct horse").error().text(),
            "the node key file is for testnet, but this is mainnet");
  // Any changed header byte breaks the seal (the header is associated data).
  Bytes flipped = b;
  // Byte 30 lies in the salt, so the flip changes the derived key as well as the associated data.
  // The header still parses, which is why the error is WrongPassword and not NoKey.
  flipped[30] ^= 1;
  EXPECT_EQ(service_key::open_sealed(flipped, Network::Testnet, "correct horse").error().kind,
            K::WrongPassword);

  // The second call must fail and leave the first key's bytes as they were.
  const auto again = service_key::create_file(p, "correct horse", Network::Testnet);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), p.string() + " already exists; refusing to overwrite a key");
  EXPECT_EQ(service_key::read_file(p).value(), b);
}

TEST(NodeKeyFile, RefusalsOfMalformedFiles) {
  TempDir dir;
  SecretKey s;
  s.bytes.fill(7);
  // The smallest parameters the bounds allow, to keep the many derivations quick. "regtest" has
  // seven letters like "testnet", so the offsets are the same as above.
  const Bytes good = service_key::seal(s, "12345678", Network::Regtest, {8, 1, 1}).value();
  auto with = [&](std::size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Overwrites one little-endian header parameter: memory is at 16, iterations at 20 and
  // parallelism at 24.
  auto u32_at = [&](std::size_t at, uint32_t v) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    K kind;
  };
  // The cases follow the order of checks in open_sealed. Up to "parallelism 2" they fail in the
  // header or on the parameters; the last three have a good header and fail on the blob.
  const Case table[] = {
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), K::NoKey},
      {"version 2", with(7, 2), K::UnsupportedVersion},
      {"eight bytes", Bytes(good.begin(), good.begin() + 8), K::NoKey},
      {"name longer than 16", with(8, 17), K::NoKey},
      {"header cut short", Bytes(good.begin(), good.begin() + 40), K::NoKey},
      {"memory above the writer's", u32_at(16, 65537), K::NoKey},
      {"memory of 4 GiB", u32_at(16, 0xffffffffu), K::NoKey},
      {"iterations 0", u32_at(20, 0), K::NoKey},
      {"iterations above the writer's", u32_at(20, 4), K::NoKey},
      {"parallelism 2", u32_at(24, 2), K::NoKey},
      {"blob of 24 bytes", Bytes(good.begin(), good.begin() + 44 + 24), K::WrongPassword},
      {"blob too long",
       [&] {
         // One byte more makes the blob 74 bytes, above its fixed 73.
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       K::WrongPassword},
      {"blob version 2", with(44, 2), K::WrongPassword},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    auto r = service_key::open_sealed(c.bytes, Network::Regtest, "12345678");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // The version is checked before anything derived from the password, so any password will do
  // here.
  EXPECT_EQ(service_key::open_sealed(with(7, 9), Network::Regtest, "x").error().text(),
            "node key file version 9 isn't supported by this version");
  // The file's name for its network is shown only when it is one we know:
  // its bytes are the file's, and may be anything.
  const struct {
    std::string name;
    std::string text;
  } names[] = {
      {"testnet", "the node key file is for testnet, but this is regtest"},
      {"\xff"
       "egtest",
       "the node key file is for an unknown network, but this is regtest"},
      {"\x1b[2J\x07"
       "ab",
       "the node key file is for an unknown network, but this is regtest"},
      {"Regtest", "the node key file is for an unknown network, but this is regtest"},
  };
  // Each name is seven bytes long, like "regtest", so it can replace the old one without touching
  // the length byte. "Regtest" shows that the comparison minds upper and lower case.
  for (const auto& n : names) {
    Bytes foreign = good;
    std::copy(n.name.begin(), n.name.end(), foreign.begin() + 9);
    const auto r = service_key::open_sealed(foreign, Network::Regtest, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), n.text);
  }
  // The unchanged file still opens, so the refusals above come from the changed bytes.
  EXPECT_EQ(service_key::open_sealed(good, Network::Regtest, "12345678").value().bytes, s.bytes);
}

// Seven ASCII characters are refused, and eight two-byte characters pass.
TEST(NodeKeyFile, PasswordLengthCountsCharacters) {
  SecretKey s;
  s.bytes.fill(7);
  EXPECT_EQ(service_key::seal(s, "1234567", Network::Regtest, {8, 1, 1}).error().text(),
            "the password must be at least 8 characters");
  EXPECT_TRUE(service_key::seal(s, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                                Network::Regtest, {8, 1, 1}));
}

TEST(NodeKeyFile, PlainFilesAndSizes) {
  TempDir dir;
  const std::string hex64 = "0101010101010101010101010101010101010101010101010101010101010101";
  // White space around the digits and upper-case hex are accepted.
  EXPECT_TRUE(service_key::parse_plain(as_bytes(hex64 + "\n")));
  EXPECT_TRUE(service_key::parse_plain(as_bytes("  " + std::string(64, 'A') + " ")));
  EXPECT_FALSE(service_key::parse_plain(as_bytes(std::string(64, '0'))));  // not a valid secret
  // 63 digits, one too few.
  EXPECT_FALSE(service_key::parse_plain(as_bytes(hex64.substr(1))));
  EXPECT_EQ(service_key::parse_plain(as_bytes("xyz")).error().kind, K::NoKey);
  EXPECT_FALSE(service_key::is_sealed(as_bytes(hex64)));
  const fs::path big = dir.path / "big";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. 257 and 256 bytes are the two sides of the limit.
  std::ofstream(big) << std::string(257, 'a');
  EXPECT_EQ(service_key::read_file(big).error().kind, K::NoKey);
  const fs::path ok = dir.path / "ok";
  std::ofstream(ok) << std::string(256, 'a');
  EXPECT_EQ(service_key::read_file(ok).value().size(), 256u);
  EXPECT_EQ(service_key::read_file(dir.path / "none").error().kind, K::Io);
}

// The second read finds nothing because the first removed the variable. The lone byte FF is not
// valid UTF-8 and must give an error, not an empty result.
TEST(NodeKeyFile, EnvironmentPasswordIsTakenOutOfTheEnvironment) {
  ::setenv(kServiceKeyPasswordVariable, "secret password", 1);
  EXPECT_EQ(service_key::password_from_environment().value(), "secret password");
  EXPECT_EQ(std::getenv(kServiceKeyPasswordVariable), nullptr);
  EXPECT_EQ(service_key::password_from_environment().value(), std::nullopt);
  ::setenv(kServiceKeyPasswordVariable, "\xff", 1);
  EXPECT_EQ(service_key::password_from_environment().error().text(),
            "TLWK_SERVICE_KEY_PASSWORD isn't valid text");
}

// A wanted value of -1 marks a text that must be refused. The rows cover both ends of the range (0
// and 1000 basis points), the digit limits on either side of the dot, and white space outside
// ASCII.
TEST(Commission, TextsInBasisPoints) {
  const std::pair<const char*, int> table[] = {
      {"0", 0},
      {"2.5", 250},
      {"2.50", 250},
      {"0.01", 1},
      {"0.05", 5},
      {"07", 700},
      {"10", 1000},
      {"10.0", 1000},
      {"10.00", 1000},
      {"5.", 500},
      {" 7.25 ", 725},
      {"\t2.5\n", 250},
      {"\u00a02.5\u3000", 250},  // no-break and ideographic spaces are white space too
      {"\u20282.5\u205f", 250},
      {"10.01", -1},
      {"11", -1},
      {"100", -1},
      {"007", -1},
      {".5", -1},
      {"1.2.3", -1},
      {"2.555", -1},
      {"1.234", -1},
      {"+5", -1},
      {"-1", -1},
      {"5%", -1},
      {"2,5", -1},
      {"1e1", -1},
      {"2 .5", -1},
      {"\u0662", -1},   // an Arabic-Indic digit is no ASCII digit
      {"\u200b5", -1},  // a zero-width space is not white space
      {"5\xff", -1},
      {"", -1},
  };
  for (const auto& [text, want] : table) {
    // Names the text in a failure message, since the rows share the same checks.
    SCOPED_TRACE(text);
    auto r = helper::parse_commission(text);
    if (want < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "The commission is a percent from 0 to 10, like 5 or 2.5.");
    } else {
      EXPECT_EQ(r.value(), want);
    }
  }
}

}  // namespace
}  // namespace tallwick::wallet_core::store
