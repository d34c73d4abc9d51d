/*
 * Checks the stamp functions against digests built by hand, an input assembled byte by byte and a
 * plain search over smaller nonces. The inputs are fixed, so a run gives the same nonces each
 * time, and the difficulties that are really mined stay at 12 bits or below to keep the hashing
 * short.
 */
#include "components/wire/stamp.h"

#include <gtest/gtest.h>

#include "components/common/hash.h"
#include "components/wire/mailbox.h"

namespace tallwick::wire::room {
namespace {

Hash32 digest(std::initializer_list<uint8_t> head) {
  Hash32 h{};
  std::copy(head.begin(), head.end(), h.begin());
  return h;
}

TEST(Stamp, LeadingZeroBits) {
  struct Case {
    Hash32 d;
    uint32_t bits;
  } cases[] = {
      {digest({0x00, 0x1f, 0xff}), 11}, {Hash32{}, 256},     {digest({0x80}), 0}, {digest({0x01}), 7},
      {digest({0x00, 0x00, 0x01}), 23}, {digest({0x7f}), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_zero_bits(c.d), c.bits) << hex::encode(c.d);
  Hash32 last{};
  // 31 zero bytes and seven zero bits: 31 * 8 + 7 = 255, one short of the all-zero case.
  last[31] = 1;
  EXPECT_EQ(leading_zero_bits(last), 255u);
}

TEST(Stamp, BitsAreThoseOfTheNinetyByteDigest) {
  Hash32 mailbox{}, item_hash{};
  mailbox.fill(0x5a);
  item_hash.fill(0xa5);
  // Eight different bytes, so a nonce written in the wrong byte order would change the digest.
  uint64_t nonce = 0x0102030405060708;
  Bytes in = concat({as_bytes("TLWK/chat-stamp/v1"), mailbox, item_hash});
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<uint8_t>(nonce >> (8 * i)));
  ASSERT_EQ(in.size(), 90u);
  EXPECT_EQ(stamp_bits(mailbox, item_hash, nonce), leading_zero_bits(common::hash::sha256(in)));
  Bytes item = {1, 2, 3};
  EXPECT_EQ(stamp_work(mailbox, item, nonce), stamp_bits(mailbox, hash(item), nonce));
}

TEST(Stamp, MintsTheSmallestNonceAndChecksIt) {
  Hash32 mailbox{};
  mailbox.fill(0x77);
  Bytes item = {'p', 'o', 's', 't'};
  EXPECT_EQ(mint_stamp(mailbox, item, 0), 0u);
  for (uint32_t bits : {1u, 4u, 8u, 12u}) {
    auto nonce = mint_stamp(mailbox, item, bits);
    ASSERT_TRUE(nonce) << bits;
    EXPECT_GE(stamp_work(mailbox, item, *nonce), bits);
    // Proves that nothing smaller would do: 12 bits take about 4,096 tries on average, each redone
    // here.
    for (uint64_t n = 0; n < *nonce; ++n) ASSERT_LT(stamp_work(mailbox, item, n), bits) << bits << " " << n;
    EXPECT_EQ(mint_stamp(mailbox, item, bits), nonce);  // deterministic
  }
  // The same stamp is worth nothing for another mailbox or another item.
  auto nonce = *mint_stamp(mailbox, item, 12);
  Hash32 other = mailbox;
  other[0] ^= 1;
  Bytes other_item = item;
  other_item[0] ^= 1;
  EXPECT_NE(mint_stamp(other, item, 12), nonce);
  EXPECT_NE(mint_stamp(mailbox, other_item, 12), nonce);
}

TEST(Stamp, StampOneBitShortIsRefused) {
  Hash32 mailbox{};
  mailbox.fill(0x12);
  // Find an item whose minted stamp has exactly the bits asked, so that a
  // relay asking one bit more must refuse it.
  const uint32_t bits = 10;
  for (uint8_t i = 0;; ++i) {
    // About half of the minted stamps carry more bits than asked, so several items may be needed;
    // the limit also stops the loop before `i` wraps from 255 to 0.
    ASSERT_LT(i, 200) << "no exact stamp found";
    Bytes item = {i, 0x42};
    auto nonce = mint_stamp(mailbox, item, bits);
    ASSERT_TRUE(nonce);
    uint32_t work = stamp_work(mailbox, item, *nonce);
    if (work != bits) continue;
    EXPECT_TRUE(work >= bits);
    EXPECT_FALSE(work >= bits + 1);
    // This nonce yields 10 bits, so a search for 11 must pass over it.
    EXPECT_NE(mint_stamp(mailbox, item, bits + 1), nonce);
    break;
  }
}

TEST(Stamp, RefusesMoreThanTwentyFourBits) {
  Hash32 mailbox{};
  EXPECT_FALSE(mint_stamp(mailbox, Bytes{1}, 25));
  // No 256-bit digest could reach this count, so without the early refusal the search would not
  // end.
  EXPECT_FALSE(mint_stamp(mailbox, Bytes{1}, UINT32_MAX));
}

TEST(Stamp, RequiredBits) {
  struct Case {
    uint32_t base;
    Bytes item;
    uint32_t payload, raised;
  } cases[] = {
      {10, {1, 0, 9}, 12, 14},
      {10, {1, 1}, 10, 14},
      {10, {1}, 10, 14},
      {10, {}, 10, 14},
      {10, {0, 1}, 10, 14},
      {23, {1, 0}, 24, 24},
      {23, {1, 1}, 23, 24},
      {22, {1, 0}, 24, 24},
      {24, {5}, 24, 24},
      {30, {5}, 24, 24},
      {0, {1, 0}, 2, 4},
      {4'294'967'294u, {1, 0}, 24, 24},
      {UINT32_MAX, {1, 0}, 24, 24},
  };
  // Near the top of 32 bits a plain sum would wrap: 4,294,967,294 + 2 is 0, which would ask for no
  // work; saturating and then capping gives 24.
  for (const auto& c : cases) {
    EXPECT_EQ(stamp_bits_for_payload(c.base, c.item), c.payload) << c.base << " " << hex::encode(c.item);
    EXPECT_EQ(stamp_bits_raised(c.base), c.raised) << c.base;
  }
}

}  // namespace
}  // namespace tallwick::wire::room
