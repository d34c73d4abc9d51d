/*
 * Checks phrases, entropy and seeds against published vectors, then malformed phrases, the word
 * list and passphrase normalisation against inputs written here. The vector test also feeds each
 * seed to the BIP-32 code, so it covers the whole way from phrase to master key.
 */
#include "platform/bitcoin/bip39.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/bitcoin/bip32.h"

namespace tallwick::platform::bitcoin::bip39 {
namespace {

using nlohmann::json;

// The BIP-39 reference vectors (English); see "source" in the file.
const json& vectors() {
  // The file is read and parsed once, on first use.
  static const json j = [] {
    std::ifstream f(std::string(TW_TESTDATA) + "/bip39.json");
    return json::parse(f);
  }();
  return j;
}

TEST(Bip39, PublishedPhrasesSeedsAndMasterKeys) {
  ASSERT_GE(vectors()["cases"].size(), 10u);
  for (const auto& c : vectors()["cases"]) {
    const auto phrase = c["mnemonic"].get<std::string>();
    SCOPED_TRACE(phrase);
    auto entropy = hex::decode(c["entropy"].get<std::string>());
    // Both directions are checked, since a matching phrase alone would not show that decoding
    // works.
    EXPECT_EQ(entropy_to_phrase(*entropy), phrase);
    EXPECT_EQ(phrase_to_entropy(phrase), entropy);
    auto seed = phrase_to_seed(phrase, c["passphrase"].get<std::string>());
    ASSERT_TRUE(seed);
    EXPECT_EQ(hex::encode(*seed), c["seed"].get<std::string>());
    auto master = bip32::master_from_seed(*seed);
    EXPECT_EQ(bip32::encode(*master), c["bip32_xprv"].get<std::string>());
  }
}

TEST(Bip39, RefusesMalformedPhrases) {
  const std::string good =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  // The unchanged phrase must pass first, so that each refusal below comes from its one
  // alteration.
  ASSERT_TRUE(valid_phrase(good));
  // "about" is word 3: its low four bits are the checksum of sixteen zero bytes. "abandon" is word
  // 0 and carries checksum 0 instead.
  const char* bad[] = {
      // checksum off by the last word
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
      // eleven words
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
      // a word outside the list, upper case, double and edge spaces
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abouts",
      "Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
      "abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
      " abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about ",
      "",
  };
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(valid_phrase(p));
  }
  // 15 is too short, 17 is no multiple of four, and 36 is one but exceeds 32.
  EXPECT_FALSE(entropy_to_phrase(Bytes(15, 0)));
  EXPECT_FALSE(entropy_to_phrase(Bytes(17, 0)));
  EXPECT_FALSE(entropy_to_phrase(Bytes(36, 0)));
}

TEST(Bip39, WordListIsTheStandardOne) {
  EXPECT_EQ(word(0), "abandon");
  EXPECT_EQ(word(2047), "zoo");
  // The round trip holds when the binary search lands on each word's own position, which needs a
  // sorted list without repeats.
  for (uint16_t i = 0; i < 2048; ++i) ASSERT_EQ(find_word(word(i)), i);
}

TEST(Bip39, PassphraseIsNormalised) {
  // U+00E9 and e + U+0301 are the same passphrase after NFKD.
  const std::string p =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  EXPECT_EQ(phrase_to_seed(p, "caf\xC3\xA9"), phrase_to_seed(p, "cafe\xCC\x81"));
  // Normalising must keep the accent, not drop it.
  EXPECT_NE(phrase_to_seed(p, "cafe"), phrase_to_seed(p, "caf\xC3\xA9"));
  // A lone lead byte is ill-formed UTF-8.
  EXPECT_FALSE(phrase_to_seed(p, "\xC3"));
}

}  // namespace
}  // namespace tallwick::platform::bitcoin::bip39
