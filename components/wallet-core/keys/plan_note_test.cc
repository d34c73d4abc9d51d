/*
 * Checks that a note survives sealing and opening under one network's key, and that the other
 * network's key, a wrong length, or an authentic note with an unknown version or kind is refused.
 * One test goes through keys derived from a seed phrase; the other builds sealed bytes by hand, so
 * that open() meets contents seal() would not produce.
 */
#include "components/wallet-core/keys/plan_note.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "components/wallet-core/keys/hd.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core {
namespace {

PlanNote sample() {
  PlanNote n;
  n.kind = NoteKind::Start;
  // Four different bytes make the byte order visible in the layout test.
  n.terms.number = 0x01020304;
  n.terms.heir_key.fill(0x02);
  n.terms.heir_key_index = 7;
  n.terms.wait_blocks = 52'560;
  n.terms.made_at_height = 0xFFFFFFFF;
  return n;
}

TEST(PlanNote, SealedInSeventyNineBytesOpenedOnlyByItsNetworksKey) {
  const Secret<64> seed(*platform::bitcoin::bip39::phrase_to_seed(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"));
  const auto main_key = hd::plan_note_key(seed, common::Network::Mainnet);
  const auto test_key = hd::plan_note_key(seed, common::Network::Testnet);
  const Bytes sealed = *plan_note::seal(sample(), test_key);
  ASSERT_EQ(sealed.size(), 79u);
  auto opened = plan_note::open(sealed, test_key);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->terms.same_terms(sample().terms));
  EXPECT_EQ(opened->kind, NoteKind::Start);
  EXPECT_FALSE(plan_note::open(sealed, main_key));
  // One byte short and one byte long both fail the length check, before any decryption.
  EXPECT_FALSE(plan_note::open(ByteView(sealed.data(), 78), test_key));
  Bytes longer = sealed;
  longer.push_back(0);
  EXPECT_FALSE(plan_note::open(longer, test_key));
  // Two seals of one note differ by their random nonce.
  EXPECT_NE(*plan_note::seal(sample(), test_key), sealed);
}

TEST(PlanNote, PlaintextLayoutAndRefusedKinds) {
  const Bytes plain = plan_note::plaintext(sample());
  ASSERT_EQ(plain.size(), 51u);
  EXPECT_EQ(plain[0], 1);
  EXPECT_EQ(plain[1], 1);
  // 0x01020304 is laid out lowest byte first.
  EXPECT_EQ(Bytes(plain.begin() + 2, plain.begin() + 6), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(Bytes(plain.begin() + 47, plain.end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

  // A note of kind 2 (or version 2) that authenticates is still no plan note.
  Secret<32> key;
  key.data()[0] = 9;
  for (auto [at, value] : {std::pair{1, 2}, std::pair{0, 2}}) {
    Bytes bad = plain;
    bad[at] = static_cast<uint8_t>(value);
    ByteArray<12> nonce{};
    // The first 12 bytes stay zero, which matches the all-zero nonce used below.
    Bytes sealed(79);
    unsigned long long len = 0;
    const std::string_view ad = "tallwick/plan-note/v1";
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + 12, &len, bad.data(), bad.size(),
                                              reinterpret_cast<const uint8_t*>(ad.data()), ad.size(), nullptr,
                                              nonce.data(), key.data());
    EXPECT_FALSE(plan_note::open(sealed, key));
    // The control: an unchanged note under the same key and nonce opens, so the refusal above
    // comes from the changed byte.
    EXPECT_TRUE(plan_note::open(plan_note::seal_with_nonce(sample(), key, nonce), key));
  }
}

}  // namespace
}  // namespace tallwick::wallet_core
