/*
 * Checks how a branch picks its proof-of-work seed and what a new branch state holds. The seed
 * tests cover the height arithmetic first, then the choice between the branch's own ids and the
 * chain lookup. Ids are built from heights with a different last byte for each source, so an
 * expected id shows both the height asked for and who answered.
 */
#include "components/consensus/branch.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "components/consensus/genesis.h"
#include "components/consensus/pow.h"
#include "components/consensus/pow_testing.h"

namespace tallwick::consensus {
namespace {

using Kind = BlockRuleError::Kind;
using testing::MemoryPowContext;


// The height fills the first eight bytes, lowest byte first, so each height has its own id; the
// last byte marks the id as the chain's.
BlockId chain_id(uint64_t h) {
  BlockId id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(h >> (8 * i));
  id[31] = 0xc0;
  return id;
}

// Differs from chain_id at the same height only in the last byte, so a seed taken from the wrong
// source fails the comparison.
BlockId branch_id(uint64_t h) {
  BlockId id = chain_id(h);
  id[31] = 0xb0;
  return id;
}

// The known chain up to a height.
ChainLookup known_up_to(uint64_t top) {
  return [top](uint64_t h) -> std::optional<BlockId> {
    if (h > top) return std::nullopt;
    return chain_id(h);
  };
}

TEST(SeedSchedule, SeedHeightAroundTheChangePoints) {
  struct Case {
    uint64_t tip;
    uint64_t seed;
  };
  // The seed moves once the tip is 64 past a multiple of 2048: (4159 - 64) / 2048 is 1, giving
  // 2048, while 4160 gives exactly 2 and so 4096. The largest height checks that nothing
  // overflows.
  const Case cases[] = {
      {0, 0},
      {2047, 0},
      {2048, 0},
      {2111, 0},
      {2112, 2048},
      {2113, 2048},
      {4159, 2048},
      {4160, 4096},
      {6207, 4096},
      {6208, 6144},
      {8255, 6144},
      {8256, 8192},
      {std::numeric_limits<uint64_t>::max(), (std::numeric_limits<uint64_t>::max() - 64) / 2048 * 2048},
  };
  for (const Case& c : cases) EXPECT_EQ(branch::seed_height(c.tip), c.seed) << c.tip;
}

TEST(SeedSchedule, SeedComesFromTheBranchAboveItsStartAndTheChainBelow) {
  struct Case {
    const char* name;
    uint64_t base, tip;
    std::map<uint64_t, BlockId> own;
    ChainLookup chain;
    std::optional<BlockId> want;  // nothing: the seed is unknown
  };
  // Tip 6200 needs seed 4096, which lies above base 3000, so the branch must hold it even when the
  // chain could answer. With base 4096 and tip 4160 the seed is the start block itself, and the
  // branch's entry for it must be ignored.
  const Case cases[] = {
      {"genesis seeds the first heights", 0, 2111, {}, known_up_to(0), chain_id(0)},
      {"the branch's own seed block", 0, 2112, {{2048, branch_id(2048)}}, known_up_to(0), branch_id(2048)},
      {"a seed below the start comes from the chain", 3000, 4159, {}, known_up_to(3000), chain_id(2048)},
      {"a seed above the start comes from the branch",
       3000,
       6200,
       {{4096, branch_id(4096)}},
       known_up_to(10'000),
       branch_id(4096)},
      {"a seed at the start height comes from the chain",
       4096,
       4160,
       {{4096, branch_id(4096)}},
       known_up_to(4096),
       chain_id(4096)},
      {"the chain lacks the seed below the fork", 3000, 4159, {}, known_up_to(2047), std::nullopt},
      {"no chain lookup at all", 3000, 4159, {}, ChainLookup(), std::nullopt},
      {"the branch lacks its own seed", 3000, 6200, {}, known_up_to(10'000), std::nullopt},
  };
  for (const Case& c : cases) {
    BranchState s = branch::new_branch_state(BlockHeader{}, chain_id(c.base), c.base, PowHistory{}, {});
    // The tip and seed ids are set directly, so no headers have to be mined to reach these
    // heights.
    s.tip_height = c.tip;
    s.seed_ids = c.own;
    auto got = branch::seed_for(s, c.chain);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), BlockRuleError::pow_engine("a native seed below the fork is unknown")) << c.name;
      EXPECT_EQ(got.error().text(),
                "the proof-of-work engine failed: a native seed below the fork is unknown");
    }
  }
}

TEST(NewBranch, KeepsTheNewestElevenTimes) {
  std::vector<AlgoEntry> times;
  // Fifteen entries timed 1000 to 1014, oldest first; keeping the last eleven drops 1000 to 1003,
  // so the front becomes 1004.
  for (uint64_t i = 0; i < 15; ++i) times.push_back({1000 + i, 0x207fffff, static_cast<uint8_t>(i % 4)});
  PowHistory history;
  history.next_height = 51;
  BlockHeader start;
  start.time = 1014;
  BranchState s = branch::new_branch_state(start, chain_id(50), 50, history, times);
  ASSERT_EQ(s.times.size(), 11u);
  EXPECT_EQ(s.times.front().time, 1004u);
  EXPECT_EQ(s.times.back().time, 1014u);
  EXPECT_EQ(s.base_height, 50u);
  EXPECT_EQ(s.tip_height, 50u);
  EXPECT_EQ(s.tip_id, chain_id(50));
  EXPECT_EQ(s.tip, start);
  EXPECT_EQ(s.history, history);
  EXPECT_TRUE(s.seed_ids.empty());
  EXPECT_EQ(s.work, 0);
  EXPECT_EQ(s.count, 0u);

  // Below the cap the list is kept whole, with no padding.
  BranchState few = branch::new_branch_state(start, chain_id(3), 3, history, std::span(times).first(3));
  EXPECT_EQ(few.times.size(), 3u);
}

}  // namespace
}  // namespace tallwick::consensus
