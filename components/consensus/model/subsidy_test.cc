/*
 * Checks the subsidy functions against worked numbers and against each other. The per-height
 * subsidy is pinned first; the finder's share, the running sum and the supply cap are then
 * compared with it. Copies of the mainnet record with another subsidy or interval reach the
 * extremes, such as full-width amounts and an interval of 0.
 */
#include "components/consensus/model/subsidy.h"

#include <gtest/gtest.h>

#include <limits>

namespace tallwick::consensus {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

const Params& mainnet() { return Params::for_network(Network::Mainnet); }
const Params& regtest() { return Params::for_network(Network::Regtest); }

// Changes a copy, so the shared mainnet record stays as it is for the other tests.
Params with_schedule(uint64_t initial, uint64_t interval) {
  Params p = mainnet();
  p.initial_subsidy = initial;
  p.halving_interval = interval;
  return p;
}

struct HeightCase {
  const char* name;
  // Not owned: a local record such as huge must be declared before the table and outlive it.
  const Params* params;
  uint64_t height;
  uint64_t expected;
};

// The era is height / interval, and the subsidy is shifted right by it. Mainnet's interval is
// 2,102,400, so height 60,969,599 is in era 28, where 499,429,223 >> 28 is 1; one block later era
// 29 gives 0. With an interval of 1 the height is the era itself, which reaches the cut-off at era
// 64, where a 64-bit shift would be undefined.
TEST(BlockSubsidy, HalvesAtEachEraBoundary) {
  const Params huge = with_schedule(kMax, 1);
  const HeightCase cases[] = {
      {"genesis", &mainnet(), 0, 0},
      {"first block", &mainnet(), 1, 499'429'223},
      {"last of era 0", &mainnet(), 2'102'399, 499'429'223},
      {"first of era 1", &mainnet(), 2'102'400, 249'714'611},
      {"last of era 1", &mainnet(), 4'204'799, 249'714'611},
      {"first of era 2", &mainnet(), 4'204'800, 124'857'305},
      {"last paying block", &mainnet(), 60'969'599, 1},
      {"era 29", &mainnet(), 60'969'600, 0},
      {"far beyond", &mainnet(), kMax, 0},
      {"regtest last of era 0", &regtest(), 149, 499'429'223},
      {"regtest era 1", &regtest(), 150, 249'714'611},
      {"regtest era 2", &regtest(), 300, 124'857'305},
      {"era 63 of a full-width subsidy", &huge, 63, 1},
      {"era 64 pays nothing", &huge, 64, 0},
      {"era 65 pays nothing", &huge, 65, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(subsidy::block_subsidy(c.height, *c.params), c.expected) << c.name;
}

// The finder's part is rounded down and the stakers get the rest, so no unit is lost: 70 % of
// 499,429,223 is 349,600,456.1, leaving 149,828,767. A subsidy of 1 therefore goes wholly to the
// stakers.
TEST(FinderShare, SplitsSeventyThirtyRoundingTheFinderDown) {
  const Params huge = with_schedule(kMax, 1'000);
  struct Case {
    const char* name;
    const Params* params;
    uint64_t height;
    subsidy::FinderShare expected;
  } cases[] = {
      {"height 0", &mainnet(), 0, {0, 0}},
      {"first block", &mainnet(), 1, {349'600'456, 149'828'767}},
      {"regtest era 1", &regtest(), 150, {174'800'227, 74'914'384}},
      {"subsidy of 1", &mainnet(), 60'969'599, {0, 1}},
      {"no subsidy", &mainnet(), 60'969'600, {0, 0}},
      {"product past 64 bits", &huge, 1, {12'912'720'851'596'686'130ULL, 5'534'023'222'112'865'485ULL}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subsidy::finder_share(c.height, *c.params), c.expected) << c.name;
    auto got = subsidy::finder_share(c.height, *c.params);
    EXPECT_EQ(got.finder + got.stakers, subsidy::block_subsidy(c.height, *c.params)) << c.name;
  }
}

// Era 0 pays for one block fewer than the interval, because height 0 pays nothing: 2,102,399 *
// 499,429,223 = 1,049,999,499,005,977.
TEST(IssuedThrough, MatchesTheWorkedTotals) {
  const HeightCase cases[] = {
      {"nothing before block 1", &mainnet(), 0, 0},
      {"first block", &mainnet(), 1, 499'429'223},
      {"whole of era 0", &mainnet(), 2'102'399, 1'049'999'499'005'977},
      {"first of era 1", &mainnet(), 2'102'400, 1'049'999'499'005'977 + 249'714'611},
      {"whole schedule", &mainnet(), kMax, 2'099'999'459'597'977},
      {"just past the last paying block", &mainnet(), 60'969'600, 2'099'999'459'597'977},
      {"regtest whole schedule", &regtest(), kMax, 149'329'334'977},
  };
  for (const auto& c : cases) EXPECT_EQ(subsidy::issued_through(c.height, *c.params), c.expected) << c.name;
}

// Running the schedule block by block must give the closed form at every
// height, across every era boundary and the end of the schedule.
TEST(IssuedThrough, EqualsTheRunningSumOfSubsidiesOnRegtest) {
  const Params& p = regtest();
  uint64_t sum = 0;
  // Runs ten blocks past the last of the 64 eras, so the loop's end in the closed form is crossed
  // too.
  for (uint64_t h = 0; h <= 64 * p.halving_interval + 10; ++h) {
    sum += subsidy::block_subsidy(h, p);
    ASSERT_EQ(subsidy::issued_through(h, p), sum) << "height " << h;
  }
}

TEST(IssuedThrough, StepsBySubsidyAroundMainnetBoundaries) {
  const Params& p = mainnet();
  // Era 29 is the first that pays nothing on mainnet, so going to 30 also covers the end of the
  // schedule.
  for (uint64_t era = 0; era <= 30; ++era) {
    for (uint64_t h : {era * p.halving_interval, era * p.halving_interval + 1}) {
      // At height 0 the h - 1 below would wrap to the largest u64.
      if (h == 0) continue;
      EXPECT_EQ(subsidy::issued_through(h, p) - subsidy::issued_through(h - 1, p),
                subsidy::block_subsidy(h, p))
          << "height " << h;
    }
  }
}

TEST(IssuedThrough, SaturatesAtTheLargestU64) {
  // An interval of 2^62 fits four eras into 64-bit heights, and era 0 alone sums to nearly 2^126,
  // so the total needs the 128-bit sum before it is capped. Height 1 gives exactly kMax without
  // any capping.
  const Params huge = with_schedule(kMax, uint64_t{1} << 62);
  EXPECT_EQ(subsidy::issued_through(kMax, huge), kMax);
  EXPECT_EQ(subsidy::issued_through(1, huge), kMax);
  EXPECT_EQ(subsidy::issued_through(0, huge), 0u);
}

TEST(IssuedThrough, ReadsAZeroIntervalAsOne) {
  const Params zero = with_schedule(499'429'223, 0);
  const Params one = with_schedule(499'429'223, 1);
  for (uint64_t h : {0ULL, 1ULL, 2ULL, 63ULL, 64ULL, 1000ULL}) {
    EXPECT_EQ(subsidy::issued_through(h, zero), subsidy::issued_through(h, one)) << h;
    EXPECT_EQ(subsidy::block_subsidy(h, zero), subsidy::block_subsidy(h, one)) << h;
  }
  // With an interval of 1, era 0 holds only the unpaid height 0, so height 1 is already in era 1
  // and gets half.
  EXPECT_EQ(subsidy::block_subsidy(1, zero), 249'714'611u);
}

// Era by era, the subsidy every network will ever issue stays under the cap.
TEST(SupplyCap, NoScheduleIssuesMoreThanTheCap) {
  for (Network n : {Network::Mainnet, Network::Testnet, Network::Regtest}) {
    const Params& p = Params::for_network(n);
    uint64_t total = 0;
    for (uint64_t era = 0; era < subsidy::kEras; ++era) {
      // Era 0 starts at height 1, so regtest's 150-block interval counts 149 blocks there. One
      // subsidy lookup at the first height stands for the era, as the amount is the same
      // throughout.
      uint64_t first = std::max<uint64_t>(era * p.halving_interval, 1);
      uint64_t blocks = (era + 1) * p.halving_interval - first;
      uint64_t issued = 0;
      // Overflow must stop the test, since a wrapped total could slip under the cap.
      ASSERT_FALSE(__builtin_mul_overflow(blocks, subsidy::block_subsidy(first, p), &issued));
      ASSERT_FALSE(__builtin_add_overflow(total, issued, &total));
      ASSERT_LE(total, subsidy::kMaxSupply) << "era " << era;
    }
    EXPECT_EQ(total, subsidy::issued_through(kMax, p));
  }
  EXPECT_EQ(subsidy::kMaxSupply, 2'100'000'000'000'000u);
}

// Each cut is amount * 5 / 1000 rounded down, and the remainder stays in rest, so the three parts
// add up to the amount. 199 gives 995 / 1000 = 0 for each fund; 200 is the smallest amount that
// pays them 1 each. For kMax the product passes 64 bits before the division.
TEST(SplitFunds, TakesHalfAPercentForEachFund) {
  struct Case {
    uint64_t amount;
    subsidy::FundSplit expected;
  } cases[] = {
      {1'000'000'000, {990'000'000, 5'000'000, 5'000'000}},
      {199, {199, 0, 0}},
      {200, {198, 1, 1}},
      {0, {0, 0, 0}},
      {kMax, {18'262'276'632'972'456'099ULL, 92'233'720'368'547'758ULL, 92'233'720'368'547'758ULL}},
  };
  for (const auto& c : cases) EXPECT_EQ(subsidy::split_funds(c.amount), c.expected) << c.amount;
}

}  // namespace
}  // namespace tallwick::consensus
