/*
 * Checks key derivation, the xprv and xpub text forms and path parsing. Two tests read published
 * vectors from a JSON file through one loader that filters by kind; they first require a minimum
 * number of cases, so an empty list cannot pass unnoticed. The path and refusal tests carry their
 * own inputs.
 */
#include "platform/bitcoin/bip32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace tallwick::platform::bitcoin::bip32 {
namespace {

using nlohmann::json;

// BIP-32 test vectors 1 to 5; see "source" in the file.
std::vector<json> cases(const std::string& kind) {
  // Parsed on the first call and kept for later ones; each call then copies out the matching
  // cases.
  static const json j = [] {
    std::ifstream f(std::string(TW_TESTDATA) + "/bip32.json");
    return json::parse(f);
  }();
  std::vector<json> out;
  for (const auto& c : j["cases"])
    if (c["kind"] == kind) out.push_back(c);
  return out;
}

TEST(Bip32, DerivesThePublishedKeys) {
  auto all = cases("derive");
  ASSERT_GE(all.size(), 10u);
  for (const auto& c : all) {
    SCOPED_TRACE(c["path"].get<std::string>());
    auto seed = hex::decode(c["seed"].get<std::string>());
    auto master = master_from_seed(*seed);
    ASSERT_TRUE(master);
    auto path = parse_path(c["path"].get<std::string>());
    ASSERT_TRUE(path);
    auto key = derive_path(*master, *path);
    ASSERT_TRUE(key);
    EXPECT_EQ(encode(*key), c["ext_prv"].get<std::string>());
    EXPECT_EQ(encode(key->neutered()), c["ext_pub"].get<std::string>());

    // Normal steps from the public parent give the same public child.
    if (!path->empty() && !(path->back() & kHardened)) {
      // The parent is the same path without its last step. Hardened last steps are skipped because
      // a public parent cannot derive them.
      auto parent = derive_path(*master, std::span(*path).first(path->size() - 1));
      auto pub_child = derive_child(parent->neutered(), path->back());
      ASSERT_TRUE(pub_child);
      EXPECT_EQ(encode(*pub_child), c["ext_pub"].get<std::string>());
    }
    // Decoding and encoding again must give the same text, so neither direction may lose a field.
    auto back = decode(c["ext_prv"].get<std::string>());
    ASSERT_TRUE(back);
    EXPECT_EQ(encode(*back), c["ext_prv"].get<std::string>());
  }
}

TEST(Bip32, RefusesTheInvalidExtendedKeys) {
  auto all = cases("invalid_extended_key");
  ASSERT_GE(all.size(), 5u);
  for (const auto& c : all) {
    SCOPED_TRACE(c["reason"].get<std::string>());
    EXPECT_FALSE(decode(c["key"].get<std::string>()));
  }
}

TEST(Bip32, PathTexts) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint32_t>> steps;
  };
  // 2147483647 is 2^31 - 1, the largest step number, and with the mark it becomes 0xffffffff.
  // 4294967296 is 2^32, which would wrap to 0 in 32 bits if overflow went unnoticed.
  const Case table[] = {
      {"m", std::vector<uint32_t>{}},
      {"m/44'/1'/0'/0/7", std::vector<uint32_t>{44 | kHardened, 1 | kHardened, kHardened, 0, 7}},
      {"m/0H/2147483647h", std::vector<uint32_t>{kHardened, 0xffffffffu}},
      {"m/2147483648", std::nullopt},
      {"m/2147483648'", std::nullopt},
      {"m/4294967296", std::nullopt},
      {"m/", std::nullopt},
      {"m//1", std::nullopt},
      {"m/01", std::nullopt},
      {"m/-1", std::nullopt},
      {"m/+1", std::nullopt},
      {"m/1''", std::nullopt},
      {"m/1 ", std::nullopt},
      {"M/1", std::nullopt},
      {"", std::nullopt},
      {"1/2", std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_path(c.text), c.steps);
  }
}

TEST(Bip32, PublicParentCannotDeriveHardenedChild) {
  auto master = master_from_seed(*hex::decode("000102030405060708090a0b0c0d0e0f"));
  EXPECT_FALSE(derive_child(master->neutered(), kHardened));
  // 15 and 65 bytes lie just outside the accepted 16 to 64.
  EXPECT_FALSE(master_from_seed(Bytes(15, 1)));
  EXPECT_FALSE(master_from_seed(Bytes(65, 1)));
}

}  // namespace
}  // namespace tallwick::platform::bitcoin::bip32
