/*
 * Checks the swap note from the outside: the keystream against published vectors, a seal and open
 * round trip, the amount limit, and which plaintexts are refused. The seed and terms are fixed,
 * and sealing has no random part, so each run sees the same notes.
 */
#include "components/wallet-core/keys/swap_note.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tallwick::wallet_core {
namespace {

using common::Network;

Secret<64> seed() {
  Secret<64> s;
  // The cast wraps at 256, so i = 23 gives 254 and i = 24 gives 265 - 256 = 9. As 11 is odd, the
  // 64 bytes all differ, and a swapped or dropped byte changes the seed.
  for (std::size_t i = 0; i < 64; ++i) s.data()[i] = static_cast<uint8_t>(11 * i + 1);
  return s;
}

SwapLockTerms terms() {
  SwapLockTerms t;
  for (std::size_t i = 0; i < 32; ++i) t.hash[i] = static_cast<uint8_t>(i);
  t.amount = 123456789;
  t.timeout = 700;
  // Needs all 32 bits, so a field stored too narrow would fail the round trip.
  t.their_timeout = 0xfffffffe;
  // The secp256k1 generator, compressed.
  t.their_key = *hex::decode_array<33>("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  t.secret_is_theirs = true;
  t.kind = 1;
  return t;
}

// RFC 8439 appendix A.1, test vectors 1 and 2: the all-zero key and nonce,
// blocks 0 and 1.
TEST(SwapNote, KeystreamIsChaCha20FromBlockZero) {
  // Zero input leaves the bare keystream after the XOR. 80 bytes take the whole first 64-byte
  // block and 16 bytes of the second, so the step of the block counter is covered too.
  uint8_t data[80] = {};
  swap_note::apply_keystream(Secret<32>(), data);
  EXPECT_EQ(hex::encode(ByteView(data, 80)),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
            "9f07e7be5551387a98ba977c732d080d");
}

TEST(SwapNote, SealAndOpen) {
  auto note = swap_note::seal_note(terms(), seed(), Network::Testnet, 7);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(swap_note::seal_note(terms(), seed(), Network::Testnet, 7), note);  // no random part
  auto back = swap_note::open_note(*note, seed(), Network::Testnet, 7);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, terms());
  EXPECT_FALSE(swap_note::open_note(*note, seed(), Network::Mainnet, 7));
  // Under the wrong counter a note opens only by chance.
  int opened = 0;
  // A random plaintext passes with about 4/256 for the flag, 2/256 for the key prefix and 1/2 for
  // a point on the curve: 1 in 16,384 per counter.
  for (uint32_t c = 0; c < 64; ++c)
    if (c != 7 && swap_note::open_note(*note, seed(), Network::Testnet, c)) ++opened;
  EXPECT_LE(opened, 1);
  EXPECT_FALSE(swap_note::open_note(ByteView(*note).first(79), seed(), Network::Testnet, 7));
  Bytes longer(note->begin(), note->end());
  longer.push_back(0);
  EXPECT_FALSE(swap_note::open_note(longer, seed(), Network::Testnet, 7));
}

TEST(SwapNote, AmountBound) {
  SwapLockTerms t = terms();
  // The largest amount that fits, six bytes of 0xff.
  t.amount = swap_note::kAmountLimit - 1;
  auto note = swap_note::seal_note(t, seed(), Network::Mainnet, 0);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(swap_note::open_note(*note, seed(), Network::Mainnet, 0)->amount, swap_note::kAmountLimit - 1);
  t.amount = swap_note::kAmountLimit;
  EXPECT_FALSE(swap_note::seal_note(t, seed(), Network::Mainnet, 0));
}

// Plaintexts written by hand: only the flag bytes 0x10 to 0x13 with a valid
// key open.
TEST(SwapNote, FlagAndKeyChecks) {
  auto note = *swap_note::seal_note(terms(), seed(), Network::Regtest, 3);
  Secret<32> key = swap_note::note_key(seed(), Network::Regtest, 3);
  // Applying the keystream once bares the plaintext, and applying it again seals the edited bytes.
  // seal_note can't make these cases, since it writes only flags 0x10 to 0x13.
  auto with = [&](uint8_t flag, uint8_t key_prefix) {
    uint8_t buf[80];
    std::memcpy(buf, note.data(), 80);
    swap_note::apply_keystream(key, buf);
    buf[0] = flag;
    buf[1] = key_prefix;
    swap_note::apply_keystream(key, buf);
    return swap_note::open_note(ByteView(buf, 80), seed(), Network::Regtest, 3);
  };
  for (uint8_t flag : {0x10, 0x11, 0x12, 0x13}) {
    auto t = with(flag, 0x02);
    ASSERT_TRUE(t.has_value()) << int(flag);
    EXPECT_EQ(t->kind, (flag >> 1) & 1);
    EXPECT_EQ(t->secret_is_theirs, (flag & 1) == 1);
  }
  // 0x0f and 0x14 are the direct neighbours of the range. 0x18 to 0x1b and 0x90 carry the low bits
  // of a valid flag with an extra high bit set.
  for (uint8_t flag : {0x00, 0x0f, 0x14, 0x18, 0x19, 0x1a, 0x1b, 0x20, 0x30, 0x90})
    EXPECT_FALSE(with(flag, 0x02)) << int(flag);
  EXPECT_FALSE(with(0x10, 0x04));
  // 0x03 with the generator's x: the other y, also on the curve.
  EXPECT_TRUE(with(0x10, 0x03));
}

}  // namespace
}  // namespace tallwick::wallet_core
