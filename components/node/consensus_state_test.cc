// A block's consensus step: computed over a plan's position without writing,
// it gives what connecting stores, and run on a template it gives the stake
// root the block must carry.
#include "components/node/consensus_state.h"

#include <gtest/gtest.h>

#include "components/consensus/stake_root.h"
#include "components/node/regtest_chain_testing.h"

namespace tallwick::node::chain {
namespace {

namespace sr = consensus::stake_root;
using consensus::Block;
using testing::chain_through;
using testing::main_blocks;

// Height 1 is at index 0; height 0 wraps around and makes at() throw.
const Block& block_at(uint64_t h) { return main_blocks().at(h - 1); }

// Works out each block's change on a chain that ends just before it, then compares it with a
// second chain that has really connected the block. The heights include blocks that start a stake
// period and blocks that do not.
TEST(BlockConsensusChange, APeriodsFirstBlockCommitsToItsStakes) {
  for (uint64_t h : {120u, 121u, 250u, 260u}) {
    Chain c = chain_through(h - 1);
    const auto before = testing::dump(c.store());
    // Asking for the tip the chain is already on gives a plan that moves nothing, which serves as
    // the position to compute over.
    SwitchOutcome at = connect_block(c, c.tip());
    ASSERT_EQ(at.kind, SwitchOutcome::Kind::Planned);
    NodePowReplay pow(c.pow_engines().engines, c.pow_engines().recorded);
    auto change = block_consensus_change(c, *at.plan, block_at(h), h, &pow);
    ASSERT_TRUE(change) << change.error().text();
    // Neither the store nor the plan may have gained anything from the computation.
    EXPECT_TRUE(testing::dump(c.store()) == before);
    EXPECT_TRUE(at.plan->ops.empty() && at.plan->coins.empty());
    EXPECT_EQ(change->effects.stake_root, block_at(h).header.stake_root);
    // created_total is the running total after the block, so the block's own share is the
    // difference from the chain's present total.
    EXPECT_EQ(change->issued, change->effects.created_total);
    EXPECT_EQ(change->minted, change->issued - c.issued());

    // What connecting the block then stores.
    Chain after = chain_through(h);
    EXPECT_EQ(after.issued(), change->issued);
    EXPECT_EQ(after.reserve(), change->reserve);
    EXPECT_EQ(ffg_record_at(after, after.tip()).value()->state.root(), change->ffg->state.root());
    // Away from a period's first block there must be no summary and no snapshot.
    if (h % testing::regtest_params().stake_period != 0) {
      EXPECT_FALSE(change->period);
      EXPECT_FALSE(change->snapshot);
      continue;
    }
    ASSERT_TRUE(change->period && change->snapshot);
    EXPECT_EQ(sr::stake_root(change->period->summary), block_at(h).header.stake_root);
    EXPECT_EQ(after.stake_summary_at(h).value(), change->period->summary);
    EXPECT_EQ(after.load_stakes().value(), change->period->voting);
    // The voter snapshot, the stored stakes and the summary's voting list must be the same entries
    // in the same order.
    EXPECT_EQ(change->snapshot->entries, change->period->voting);
    EXPECT_TRUE(std::is_sorted(change->period->voting.begin(), change->period->voting.end(),
                               [](const auto& a, const auto& b) { return a.outpoint < b.outpoint; }));
    EXPECT_EQ(consensus::delegation::registry_summary(change->period->registry),
              consensus::delegation::registry_summary(after.delegation_registry().value()));
  }
}

TEST(BlockConsensusChange, AFailingRuleComesBackAsTheRulesError) {
  Chain c = chain_through(125);
  Block b = block_at(126);
  // Only the body changes; the header still commits to the old one, so a rule has to fail.
  b.transactions.front().outputs.front().amount += 1;  // no longer the body its header commits to
  SwitchOutcome at = connect_block(c, c.tip());
  ASSERT_EQ(at.kind, SwitchOutcome::Kind::Planned);
  auto change = block_consensus_change(c, *at.plan, b, 126, nullptr);
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().kind, BlockError::Kind::Rule);
}

// Heights up to 255 have a parent below or at the tip's parent, so the root must be worked out at
// an earlier position; 256 builds on the tip itself.
TEST(StakeRootForBlock, ATemplateGetsTheRootConnectingExpects) {
  Chain c = chain_through(255);
  for (uint64_t h : {120u, 121u, 130u, 250u, 253u, 256u}) {
    Block tpl = block_at(h);
    // Cleared so that the expected root cannot simply be read back from the header.
    tpl.header.stake_root = Hash32{};  // a template's header does not have it yet
    auto root = stake_root_for_block(c, tpl);
    ASSERT_TRUE(root) << h << ": " << root.error().text();
    EXPECT_EQ(*root, block_at(h).header.stake_root) << h;
  }
  // Nothing moved.
  EXPECT_EQ(c.tip_height(), 255u);
  Block orphan = block_at(100);
  // One flipped bit gives a parent the chain does not have, which must be reported as such and not
  // as a broken rule.
  orphan.header.prev_id[0] ^= 1;
  auto r = stake_root_for_block(c, orphan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockError::Kind::UnknownParent);
}

}  // namespace
}  // namespace tallwick::node::chain
