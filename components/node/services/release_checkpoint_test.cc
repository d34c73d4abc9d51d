/*
 * Checks how a release checkpoint is picked and filled in. The height rule runs first on plain
 * numbers, with no chain, so each limit can be hit exactly. The computed values are then compared
 * with those of a second chain grown only to the checkpoint's height, which holds as its current
 * state what the longer chain has to work out backwards. The same comparison is used for the
 * issued units around a cancelled block, and a short chain shows the refusal when no height
 * qualifies.
 */
#include "components/node/services/release_checkpoint.h"

#include <gtest/gtest.h>

#include "components/node/services/tip_summaries.h"
#include "components/node/switch/regtest_chain_testing.h"

namespace tallwick::node {
namespace {

using Kind = ReleaseCheckpointError::Kind;

TEST(ReleaseCheckpointChoice, HeightsAndRefusalsForATipAndAFinalHeight) {
  // Worked rows for a period of 144: tip 244 leaves 144 exactly 100 deep, tip 243 only 99. With
  // tip 1000 and final 100 no period start is final, so depth decides: 1000 - 100 = 900, and the
  // highest multiple of 144 up to that is 864.
  struct Case {
    uint64_t tip, final;
    // None lets the rule pick a height; an explicit 0 is a request of its own and is refused.
    std::optional<uint64_t> height;
    uint64_t want_height;  // 0: refused
    bool want_final;
    std::string text;
  };
  // The period of mainnet and testnet.
  const std::vector<Case> cases = {
      {244, 0, std::nullopt, 144, false, ""},
      {243, 0, std::nullopt, 0, false,
       "no voter period's start is final or at least 100 blocks below the tip (243) yet"},
      {99, 0, std::nullopt, 0, false,
       "no voter period's start is final or at least 100 blocks below the tip (99) yet"},
      {300, 300, std::nullopt, 288, true, ""},
      {1000, 150, std::nullopt, 144, true, ""},
      {1000, 100, std::nullopt, 864, false, ""},
      {300, 300, 288, 288, true, ""},
      {387, 200, 288, 0, false,
       "height 288 isn't final and is only 99 blocks below the tip; a checkpoint needs finality or at least "
       "100"},
      {388, 200, 288, 288, false, ""},
      {1000, 1000, 0, 0, false, "height 0 isn't at a voter period's start (a multiple of 144 above 0)"},
      {1000, 1000, 145, 0, false, "height 145 isn't at a voter period's start (a multiple of 144 above 0)"},
      {300, 300, 432, 0, false, "height 432 is beyond the chain tip (300)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tip " << c.tip << " final " << c.final << " height "
                                      << (c.height ? std::to_string(*c.height) : "none"));
    auto r = release_checkpoint::choose(c.tip, c.final, 144, c.height);
    if (c.want_height == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->height, c.want_height);
    EXPECT_EQ(r->final, c.want_final);
  }
}

// The regtest branch: stakes from 103, block 151's votes cancel block 150,
// finality reaches 245.
TEST(ReleaseCheckpoint, ValuesAreThoseTheChainHadAtTheCheckpoint) {
  chain::Chain c = chain::testing::chain_through(chain::testing::kMainTip);
  for (std::optional<uint64_t> asked : {std::optional<uint64_t>{}, std::optional<uint64_t>{160}}) {
    // Finality ends at 245, so with no height asked the highest final period start is 240.
    const uint64_t h = asked.value_or(240);
    SCOPED_TRACE(h);
    auto cp = release_checkpoint::compute(c, asked);
    ASSERT_TRUE(cp) << cp.error().text();
    EXPECT_EQ(cp->network, "regtest");
    EXPECT_EQ(cp->tip_height, chain::testing::kMainTip);
    EXPECT_EQ(cp->final_height, 245u);
    EXPECT_EQ(cp->height, h);
    EXPECT_TRUE(cp->final);
    EXPECT_EQ(cp->block_id, c.active()[h]);
    EXPECT_EQ(cp->chain_work, c.index_entry(c.active()[h])->chain_work);
    const consensus::BlockHeader& start = chain::testing::main_blocks()[h - 11].header;
    // The header commits to the root of the summary that is compared below with the one at h - 10;
    // for 240 that is height 230.
    EXPECT_EQ(consensus::stake_root::stake_root(cp->stake_summary), start.stake_root);

    chain::Chain then = chain::testing::chain_through(h);
    EXPECT_EQ(cp->issued_units, then.issued());
    EXPECT_EQ(cp->stake_summary, *then.stake_summary_at(h - 10).value());
  }
  // 250 lies above the final height 245, so only depth could carry it, and the tip is too near.
  auto shallow = release_checkpoint::compute(c, 250);
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().kind, Kind::TooShallow);
}

TEST(ReleaseCheckpoint, IssuedUnitsWalkBackOverACancelledBlock) {
  chain::Chain c = chain::testing::chain_through(chain::testing::kMainTip);
  // 149 to 152 step across the cancelled block and the one that cancels it.
  for (uint64_t h : {1, 149, 150, 151, 152, 200, 262}) {
    SCOPED_TRACE(h);
    chain::Chain then = chain::testing::chain_through(h);
    auto issued = chain::issued_at(c, c.active()[h]);
    ASSERT_TRUE(issued) << issued.error().text();
    EXPECT_EQ(*issued, then.issued());
  }
  Hash32 unknown{};
  // An id of no block must give an error, not an amount.
  unknown.fill(0x5a);
  EXPECT_FALSE(chain::issued_at(c, unknown));
}

TEST(ReleaseCheckpoint, AChainTooShortHasNoneYet) {
  chain::Chain c = chain::testing::chain_through(60);
  auto cp = release_checkpoint::compute(c, std::nullopt);
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().kind, Kind::NoneYet);
  EXPECT_EQ(cp.error().text(),
            "no voter period's start is final or at least 100 blocks below the tip (60) yet");
}

}  // namespace
}  // namespace tallwick::node
