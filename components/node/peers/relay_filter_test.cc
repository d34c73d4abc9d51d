#include "components/node/peers/relay_filter.h"

#include <gtest/gtest.h>

namespace tallwick::node {
namespace {

Hash32 wtxid(uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  h[0] = 0x77;
  return h;
}

const consensus::BlockId tip_a = wtxid(0xa0000000), tip_b = wtxid(0xb0000000);

TEST(RejectFilter, RemembersOnlyUnderTheTipOfTheRejection) {
  RejectFilter f;
  f.insert(tip_a, wtxid(1));
  EXPECT_TRUE(f.contains(tip_a, wtxid(1)));
  EXPECT_FALSE(f.contains(tip_a, wtxid(2)));
  EXPECT_FALSE(f.contains(tip_b, wtxid(1)));
  // Asking under B emptied it: A's rejection is gone for good.
  EXPECT_FALSE(f.contains(tip_a, wtxid(1)));
  EXPECT_EQ(f.size(), 0u);

  f.insert(tip_a, wtxid(3));
  f.insert(tip_b, wtxid(4));  // inserting under a new tip forgets too
  EXPECT_FALSE(f.contains(tip_b, wtxid(3)));
  EXPECT_TRUE(f.contains(tip_b, wtxid(4)));
}

TEST(RejectFilter, PastFiftyThousandTheOldestIsForgotten) {
  RejectFilter f;
  ASSERT_EQ(RejectFilter::kLimit, 50'000u);
  for (uint32_t i = 0; i <= 50'000; ++i) f.insert(tip_a, wtxid(i));
  EXPECT_EQ(f.size(), 50'000u);
  EXPECT_FALSE(f.contains(tip_a, wtxid(0)));
  for (uint32_t i = 1; i <= 50'000; ++i) ASSERT_TRUE(f.contains(tip_a, wtxid(i))) << i;
}

TEST(RejectFilter, ARememberedIdKeepsItsPlaceInTheOrderOfForgetting) {
  RejectFilter f(3);
  f.insert(tip_a, wtxid(1));
  f.insert(tip_a, wtxid(2));
  f.insert(tip_a, wtxid(3));
  f.insert(tip_a, wtxid(1));  // again: not moved to the back
  EXPECT_EQ(f.size(), 3u);
  f.insert(tip_a, wtxid(4));
  EXPECT_FALSE(f.contains(tip_a, wtxid(1)));
  EXPECT_TRUE(f.contains(tip_a, wtxid(2)));
  EXPECT_TRUE(f.contains(tip_a, wtxid(3)));
  EXPECT_TRUE(f.contains(tip_a, wtxid(4)));
}

}  // namespace
}  // namespace tallwick::node
