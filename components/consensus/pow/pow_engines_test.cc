/*
 * Exercises the two engine caches through real KawPow epochs and RandomX machines. The lookups
 * fill the caches and set the order of use, while the has_ queries, counts and machines_built show
 * what a lookup did. Those queries are plain const reads, so asking whether an entry is present
 * does not refresh it and cannot change which one goes next.
 */
#include "components/consensus/pow/pow_engines.h"

#include <gtest/gtest.h>

namespace tallwick::consensus {
namespace {

Hash32 seed(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

TEST(PowEngines, Capacities) {
  const std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> cases[] = {
      {0, 0, 1, 1}, {1, 2, 1, 2}, {7, 3, 7, 3}};
  // A requested capacity of 0 is raised to 1, each cache on its own: {0, 0} gives 1 and 1, while
  // {7, 3} is kept as given.
  for (const auto& [rx, kp, want_rx, want_kp] : cases) {
    PowEngines e = PowEngines::new_(rx, kp);
    EXPECT_EQ(e.randomx_capacity(), want_rx);
    EXPECT_EQ(e.kawpow_capacity(), want_kp);
    EXPECT_EQ(e.machines_built(), 0u);
    EXPECT_EQ(e.randomx_count(), 0u);
    EXPECT_EQ(e.kawpow_count(), 0u);
  }
  PowEngines fixed = PowEngines::with_fixed_capacities();
  EXPECT_EQ(fixed.randomx_capacity(), 5u);
  EXPECT_EQ(fixed.kawpow_capacity(), 2u);
}

TEST(PowEngines, KawpowEvictsTheLeastRecentlyUsed) {
  PowEngines e = PowEngines::new_(1, 2);
  const std::shared_ptr<const pow_algos::KawpowEpoch> four = e.kawpow_context(4).value();
  EXPECT_EQ(four->epoch(), 4u);
  const std::shared_ptr<const pow_algos::KawpowEpoch> five = e.kawpow_context(5).value();
  EXPECT_EQ(five->epoch(), 5u);
  // This hit makes epoch 4 newer than epoch 5, so with room for two the lookup of 6 drops 5
  // although 4 was built first.
  EXPECT_EQ(e.kawpow_context(4).value(), four);  // cached, not rebuilt
  EXPECT_EQ(e.kawpow_context(6).value()->epoch(), 6u);
  EXPECT_TRUE(e.has_kawpow(4));
  EXPECT_FALSE(e.has_kawpow(5));
  // An evicted epoch still hashes for the check that holds it.
  EXPECT_EQ(five->epoch(), 5u);
  // The block number must lie in the epoch being hashed; 5 * kKawpowEpochLength is the first block
  // of epoch 5.
  EXPECT_TRUE(five->hash(5 * pow_algos::kKawpowEpochLength, Hash32{}, 0));
  EXPECT_TRUE(e.has_kawpow(6));
  EXPECT_EQ(e.kawpow_count(), 2u);

  // A refused epoch is reported with the engine's text.
  auto past = e.kawpow_context(32640);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), BlockRuleError::pow_engine(
                              "KawPow: epoch 32640 is past the last one the reference handles (32639)"));
  EXPECT_FALSE(e.has_kawpow(32640));
}

TEST(PowEngines, RandomXCapacityOneKeepsOneMachine) {
  PowEngines e = PowEngines::new_(1, 1);
  const Hash32 a = seed(0xa1), b = seed(0xb2);
  const Bytes input = {'t', 'l', 'w', 'k'};
  pow_algos::RandomxLightVm* vm = e.randomx_machine(a).value();
  // Hash before the next lookup, because the pointer is only promised to stay valid until then.
  Hash32 under_a = vm->hash(input);
  EXPECT_EQ(e.machines_built(), 1u);
  EXPECT_EQ(e.randomx_machine(a).value(), vm);
  EXPECT_EQ(e.machines_built(), 1u);

  // With room for one machine, building b's drops a's, so vm must not be used from here on.
  Hash32 under_b = e.randomx_machine(b).value()->hash(input);
  EXPECT_NE(under_a, under_b);  // the machine is keyed by its seed
  EXPECT_EQ(e.machines_built(), 2u);
  EXPECT_FALSE(e.has_randomx(a));
  EXPECT_TRUE(e.has_randomx(b));
  EXPECT_EQ(e.randomx_count(), 1u);
  ASSERT_TRUE(e.randomx_machine(b).has_value());
  EXPECT_EQ(e.machines_built(), 2u);
}

}  // namespace
}  // namespace tallwick::consensus
