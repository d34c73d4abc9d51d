// The network figures from a walk of blocks: the per-lane estimates with
// their step bounds, the cap over the newest 100 blocks, the supply shares.
#include "apps/wallet/app-core/lane_figures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tallwick::app_core::lanes {
namespace {

// 0x1d00ffff is work 4,295,032,833 per block.
constexpr uint32_t kBits = 0x1d00ffff;
// Six of these intervals bound a step at 1,440 s.
constexpr uint64_t kInterval = 240;

// Makes n blocks of one lane, oldest first, step seconds apart and all of the same work. A step of
// 0 gives them all the same time.
std::vector<WalkedBlock> run(uint8_t lane, std::size_t n, uint64_t step, uint64_t from = 1'700'000'000) {
  std::vector<WalkedBlock> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({from + i * step, kBits, lane});
  return out;
}

// Appends b after a without sorting by time, so a case can place a block with an earlier time
// later in the walk.
std::vector<WalkedBlock> join(std::vector<WalkedBlock> a, const std::vector<WalkedBlock>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case states the rows wanted for lanes 0 and 1; the other two lanes have no blocks in these
// walks.
TEST(LaneRates, EstimatesOverTheLanesOwnBlocksWithBoundedSteps) {
  struct Want {
    std::string rate;
    uint32_t samples;
    uint32_t recent;
  };
  struct Case {
    const char* name;
    std::vector<WalkedBlock> walk;
    Want sha, scrypt;
  };
  // The rates are whole divisions of the work by the bounded seconds. One 240 s step gives
  // 4,295,032,833 / 240 = 17,895,970; a day is cut to 1,440 s and gives 2,982,661. Sixty equal
  // steps multiply work and time alike, so the rate matches that of one step.
  const Case cases[] = {
      {"one block: no interval", run(0, 1, 240), {"0", 0, 1}, {"0", 0, 0}},
      {"the same time counts one second", run(0, 2, 0), {"4295032833", 1, 2}, {"0", 0, 0}},
      {"a day counts six intervals", run(0, 2, 86'400), {"2982661", 1, 2}, {"0", 0, 0}},
      {"one interval", run(0, 2, 240), {"17895970", 1, 2}, {"0", 0, 0}},
      // Lane 0's 70 blocks are all older than the newest 100: no rate, though
      // its 60 newest intervals were measured.
      {"sixty intervals at most; nothing among the newest 100 gives 0",
       join(run(0, 70, 240), run(1, 100, 240, 1'800'000'000)),
       {"0", 60, 0},
       {"17895970", 60, 100}},
      {"a block of another lane between two of ours is skipped",
       join(join(run(0, 1, 240), run(1, 1, 240, 1'700'000'100)), run(0, 1, 240, 1'700'000'240)),
       {"17895970", 1, 2},
       {"0", 0, 1}},
      {"an earlier time steps one second",
       join(run(0, 1, 0, 2'000), run(0, 1, 0, 1'000)),
       {"4295032833", 1, 2},
       {"0", 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LaneRate> rates = lane_rates(c.walk, kInterval);
    // A lane without blocks still gets a row. This stops the test on a wrong count, because the
    // checks below index all four rows.
    ASSERT_EQ(rates.size(), 4u);
    EXPECT_EQ(rates[0].algo, "sha256d");
    EXPECT_EQ(rates[1].algo, "scrypt");
    EXPECT_EQ(rates[2].algo, "randomx");
    EXPECT_EQ(rates[3].algo, "kawpow");
    EXPECT_EQ(rates[0].hashes_per_second, c.sha.rate);
    EXPECT_EQ(rates[0].sample_blocks, c.sha.samples);
    EXPECT_EQ(rates[0].blocks_of_last_100, c.sha.recent);
    EXPECT_EQ(rates[1].hashes_per_second, c.scrypt.rate);
    EXPECT_EQ(rates[1].sample_blocks, c.scrypt.samples);
    EXPECT_EQ(rates[1].blocks_of_last_100, c.scrypt.recent);
    // The counts are unsigned, so a zero sum means both are zero.
    EXPECT_EQ(rates[2].blocks_of_last_100 + rates[3].blocks_of_last_100, 0u);
  }
  // 4 is the first number past the last lane.
  EXPECT_STREQ(lane_name(4), "unknown");
  // A zero interval bounds a step at one second.
  EXPECT_EQ(lane_rates(run(0, 2, 86'400), 0)[0].hashes_per_second, "4295032833");
}

TEST(LaneFigures, TheCapAndTheSupplySharesFromTheSummary) {
  // Only the recent count varies, as it is the one field of a row that figures reads; the others
  // are fillers.
  auto rows = [](std::vector<uint32_t> recent) {
    std::vector<LaneRate> out;
    for (uint32_t r : recent) out.push_back({"x", "0", 0, r});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> recent;
    std::optional<SupplyShares> shares;
    bool cap;
    std::optional<uint32_t> staked, voting;
    FiguresSource from;
  };
  // The last lane counts towards the cap too: {10, 10, 9, 71} has three lanes with at least 10
  // blocks and puts it in force, while {10, 9, 9, 72} has two and does not. UINT64_MAX is odd, so
  // its halved value falls just short of half and rounds down to 4,999; the quarter gives 2,499
  // likewise.
  const Case cases[] = {
      {"three lanes of ten",
       {10, 10, 10, 70},
       std::nullopt,
       true,
       std::nullopt,
       std::nullopt,
       FiguresSource::Unavailable},
      {"one lane of nine",
       {10, 10, 9, 71},
       SupplyShares{10'000, 2'500, 1'000, true},
       true,
       2'500,
       1'000,
       FiguresSource::Verified},
      {"two lanes of ten",
       {10, 9, 9, 72},
       SupplyShares{0, 5, 5, true},
       false,
       std::nullopt,
       std::nullopt,
       FiguresSource::Verified},
      {"more staked than issued",
       {100, 0, 0, 0},
       SupplyShares{100, 300, 100, false},
       false,
       10'000,
       10'000,
       FiguresSource::Nodes},
      {"no overflow at the top",
       {0, 0, 0, 0},
       SupplyShares{UINT64_MAX, UINT64_MAX / 2, UINT64_MAX / 4, true},
       false,
       4'999,
       2'499,
       FiguresSource::Verified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetworkFigures f = figures(rows(c.recent), c.shares);
    EXPECT_EQ(f.lanes.size(), 4u);
    EXPECT_EQ(f.cap_in_force, c.cap);
    // The cap's settings are reported whether or not it is in force.
    EXPECT_EQ(f.cap_limit, 40u);
    EXPECT_EQ(f.cap_active_algos, 3u);
    EXPECT_EQ(f.cap_active_blocks, 10u);
    // Compares optionals, so a share that should be unset fails the check if it comes back as 0.
    EXPECT_EQ(f.staked_share_bp, c.staked);
    EXPECT_EQ(f.voting_share_bp, c.voting);
    EXPECT_EQ(f.shares_from, c.from);
  }
}

}  // namespace
}  // namespace tallwick::app_core::lanes
