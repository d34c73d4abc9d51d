/*
 * Checks signature verification, compressed-key parsing and the per-thread cache of parsed keys.
 * Keys and signatures come from the testing helpers, and good ones are altered in one place to
 * make several of the refused inputs. The cache belongs to the thread and outlives a single test,
 * so an answer must not depend on which keys were parsed before.
 */
#include "components/consensus/model/ecdsa.h"

#include <gtest/gtest.h>

#include <cstring>

#include "components/common/hash.h"
#include "components/consensus/model/tx_testing.h"

namespace tallwick::consensus {
namespace {

using testing::high_s_twin;
using testing::sign;
using testing::test_key;

TEST(Ecdsa, LowerSOnly) {
  const auto k = test_key(7);
  const Hash32 h = common::hash::sha256(as_bytes("message"));
  const Sig64 sig = sign(k, h);
  auto pk = ecdsa::parse_key(k.pub);
  ASSERT_TRUE(pk);
  EXPECT_TRUE(ecdsa::verify(*pk, sig, h));
  // The high-S twin is the same signature mathematically and is still refused.
  const Sig64 twin = high_s_twin(sig);
  ASSERT_NE(twin, sig);
  EXPECT_FALSE(ecdsa::verify(*pk, twin, h));
  // The twin parses, and normalize returns 1 only when its input had a high S. Together they show
  // that verify refused it for the S rule and not for a malformed encoding.
  secp256k1_ecdsa_signature parsed, normal;
  ASSERT_TRUE(secp256k1_ecdsa_signature_parse_compact(ecdsa::context(), &parsed, twin.data()));
  EXPECT_EQ(secp256k1_ecdsa_signature_normalize(ecdsa::context(), &normal, &parsed), 1);
  // Other message, other key.
  EXPECT_FALSE(ecdsa::verify(*pk, sig, common::hash::sha256(as_bytes("other"))));
  EXPECT_FALSE(ecdsa::verify(*ecdsa::parse_key(test_key(8).pub), sig, h));
}

TEST(Ecdsa, SignaturesThatDoNotParse) {
  const auto k = test_key(7);
  const Hash32 h = common::hash::sha256(as_bytes("message"));
  auto pk = *ecdsa::parse_key(k.pub);
  Sig64 r_overflow = sign(k, h);
  std::fill(r_overflow.begin(), r_overflow.begin() + 32, 0xFF);  // r above the group order
  // Zero is within the range the encoding allows for r and s, so this one gets through parsing and
  // is refused by the verification itself.
  Sig64 zero{};
  EXPECT_FALSE(ecdsa::verify(pk, r_overflow, h));
  EXPECT_FALSE(ecdsa::verify(pk, zero, h));
}

TEST(Ecdsa, KeyParsing) {
  struct Case {
    const char* name;
    Key33 key;
    bool ok;
  };
  Key33 flipped = test_key(3).pub;
  flipped[0] ^= 1;  // the other y of the same x is also a valid point
  Key33 x_too_big;
  x_too_big.fill(0xFF);
  x_too_big[0] = 0x02;
  Key33 prefix4 = test_key(3).pub;
  // Prefix 4 announces the 65-byte form with both coordinates, which 33 bytes cannot hold.
  prefix4[0] = 0x04;
  Key33 prefix0 = test_key(3).pub;
  prefix0[0] = 0x00;
  const Case cases[] = {
      {"generated", test_key(3).pub, true}, {"other parity", flipped, true},
      {"x not below p", x_too_big, false},  {"uncompressed prefix", prefix4, false},
      {"zero prefix", prefix0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ecdsa::valid_key(c.key), c.ok) << c.name;
}

TEST(Ecdsa, ParsedKeyCacheGivesTheSameKeysAndNeverValidatesABadOne) {
  const auto k = test_key(11);
  const Hash32 h = common::hash::sha256(as_bytes("cached"));
  const Sig64 sig = sign(k, h);
  Key33 bad = k.pub;
  bad[0] = 0x05;
  for (int round = 0; round < 2; ++round) {
    auto cold = ecdsa::parse_key(k.pub);
    auto warm = ecdsa::parse_key(k.pub);
    ASSERT_TRUE(cold && warm);
    EXPECT_EQ(0, std::memcmp(cold->data, warm->data, sizeof cold->data));
    EXPECT_TRUE(ecdsa::verify(*warm, sig, h));
    // A failed parse returns before anything is stored, so the second call must parse and refuse
    // anew.
    EXPECT_FALSE(ecdsa::valid_key(bad));
    EXPECT_FALSE(ecdsa::valid_key(bad));
    // Past the cache's bound it starts again and still answers alike.
    for (uint32_t i = 0; i < 9000; ++i) {
      Key33 other = k.pub;
      other[1 + i % 31] ^= static_cast<uint8_t>(1 + i / 31);
      (void)ecdsa::valid_key(other);
    }
  }
  // With the cache emptied the key is parsed from its bytes again.
  ecdsa::forget_parsed_keys();
  EXPECT_TRUE(ecdsa::valid_key(k.pub));
}

}  // namespace
}  // namespace tallwick::consensus
