/*
 * Pins integer arithmetic at the edges of its types: where a result no longer fits, the checked
 * functions give nullopt and the saturating ones stop at the bound.
 */
#include "base/checked.h"

#include <gtest/gtest.h>

#include <limits>

namespace tallwick {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Checked, FailsExactlyAtTheBound) {
  EXPECT_EQ(checked::add<uint64_t>(kMax - 1, 1), kMax);
  EXPECT_EQ(checked::add<uint64_t>(kMax, 1), std::nullopt);
  EXPECT_EQ(checked::sub<uint64_t>(1, 1), 0u);
  EXPECT_EQ(checked::sub<uint64_t>(0, 1), std::nullopt);
  // kMax is odd, so kMax / 2 rounds down and doubling it gives kMax - 1; one more gives 2^64,
  // which no longer fits.
  EXPECT_EQ(checked::mul<uint64_t>(kMax / 2, 2), kMax - 1);
  EXPECT_EQ(checked::mul<uint64_t>(kMax / 2 + 1, 2), std::nullopt);
  EXPECT_EQ(checked::add<int64_t>(std::numeric_limits<int64_t>::min(), -1), std::nullopt);
}

TEST(Saturating, StopsAtTheBound) {
  EXPECT_EQ(saturating::add<uint64_t>(kMax, 5), kMax);
  EXPECT_EQ(saturating::add<uint64_t>(2, 3), 5u);
  EXPECT_EQ(saturating::sub<uint64_t>(3, 5), 0u);
  EXPECT_EQ(saturating::sub<uint64_t>(5, 3), 2u);
  EXPECT_EQ(saturating::mul<uint64_t>(kMax / 3, 4), kMax);
  EXPECT_EQ(saturating::mul<uint32_t>(6, 7), 42u);
  EXPECT_EQ(saturating::narrow<uint32_t>(uint64_t{1} << 40), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(saturating::narrow<uint32_t>(uint64_t{7}), 7u);
}

TEST(Uint128, HoldsTheFullProductOfTwoU64) {
  uint128_t p = static_cast<uint128_t>(kMax) * kMax;
  // (2^64 - 1)^2 = 2^128 - 2^65 + 1, so the high half is 2^64 - 2 and the low half 1.
  EXPECT_EQ(static_cast<uint64_t>(p >> 64), kMax - 1);
  EXPECT_EQ(static_cast<uint64_t>(p), 1u);
}

}  // namespace
}  // namespace tallwick
