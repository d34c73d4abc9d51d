/*
 * Checks the two promises of the memo: it stays within its capacity by dropping old digests, and
 * the verifier adds a digest only for a signature that passed.
 */
#include "components/consensus/model/signature_memo.h"

#include <gtest/gtest.h>

#include "components/consensus/model/tx_testing.h"

namespace tallwick::consensus {
namespace {

Hash32 digest(uint32_t n) {
  Hash32 h{};
  // Spreads n over four bytes, lowest first, so different n give different signed hashes.
  for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(n >> (8 * i));
  return signature_digest(h, {}, {});
}

TEST(SignatureMemo, KeepsTheNewestWithinItsCapacity) {
  SignatureMemo memo(10);
  // Half of 10 is 5, so the sets rotate after each fifth insert. After 25 inserts the previous set
  // holds 20 to 24 and the current one is empty.
  for (uint32_t n = 0; n < 25; ++n) memo.add(digest(n));
  EXPECT_LE(memo.size(), 10u);
  for (uint32_t n = 20; n < 25; ++n) EXPECT_TRUE(memo.contains(digest(n))) << n;
  for (uint32_t n = 0; n < 10; ++n) EXPECT_FALSE(memo.contains(digest(n))) << n;
}

// Only a signature that verified is remembered, under what it signed.
TEST(SignatureMemo, TheVerifierRemembersWhatPassedOnly) {
  const testing::TestKey k = testing::test_key(3);
  const Hash32 h = testing::filled32(0x42);
  const Sig64 good = testing::sign(k, h);
  Sig64 bad = good;
  // A single flipped bit must fail the check and leave the memo empty.
  bad[40] ^= 1;
  SignatureMemo memo;
  RememberingVerifier v(memo);
  EXPECT_FALSE(v.check(SignatureCheck{k.pub, bad, h, 0, 0, false}));
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_TRUE(v.check(SignatureCheck{k.pub, good, h, 0, 0, false}));
  EXPECT_TRUE(memo.contains(signature_digest(h, k.pub, good)));
  // The same signature over another hash is another check.
  EXPECT_FALSE(memo.contains(signature_digest(testing::filled32(0x43), k.pub, good)));
}

}  // namespace
}  // namespace tallwick::consensus
