/*
 * Checks the split hasher against the consensus code: jobs made from one header are tried over
 * several nonce ranges and targets, and each verdict must equal that of the header's own hash.
 */
#include "components/miner/hasher.h"

#include <gtest/gtest.h>

#include "components/consensus/pow/pow.h"

namespace tallwick::miner {
namespace {

// The midstate path agrees with hashing the whole header, hit or miss.
TEST(Sha256dHasher, AgreesWithTheFullDoubleHashAtEveryNonce) {
  consensus::BlockHeader h;
  h.version = 5;
  h.prev_id.fill(0x11);
  h.merkle_root.fill(0x22);
  h.time = 1'700'000'000;
  const uint32_t bits_cases[] = {0x207fffff, 0x2000ffff, 0x1f00ffff};
  for (uint32_t bits : bits_cases) {
    h.bits = bits;
    const auto job = hasher::prepare_sha256d(h);
    ASSERT_TRUE(job);
    const uint256_t target = *consensus::pow::target_from_bits(bits);
    EXPECT_EQ(job->target, uint256_to_be(target));
    int hits = 0;
    // The last range starts at UINT64_MAX, so from k = 1 on the sum wraps to 0, 1 and so forth on
    // both paths alike.
    for (uint64_t nonce : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}, UINT64_MAX}) {
      for (uint64_t k = 0; k < 64; ++k) {
        consensus::BlockHeader t = h;
        t.nonce = nonce + k;
        const bool want = consensus::pow::hash_meets_target(t.hash(), false, target);
        EXPECT_EQ(hasher::sha256d_try(*job, nonce + k), want) << bits << " " << nonce + k;
        hits += want;
      }
    }
    // Only the easiest target must give a hit within its 256 attempts; the harder ones may pass
    // without any.
    if (bits == 0x207fffff) {
      EXPECT_GT(hits, 0);
    }
  }
}

TEST(Sha256dHasher, BitsWithoutATargetGiveNoJob) {
  consensus::BlockHeader h;
  for (uint32_t bits : {0u, 0x01fedcbau, 0xff123456u}) {
    h.bits = bits;
    EXPECT_FALSE(hasher::prepare_sha256d(h)) << bits;
  }
}

}  // namespace
}  // namespace tallwick::miner
