// A stake that finality burns leaves the coin set and the stakes with the
// block that burns it, and comes back when that block is taken back.
#include <gtest/gtest.h>

#include <algorithm>

#include "components/consensus/model/tx.h"
#include "components/consensus/stake/ffg_testing.h"
#include "components/node/store/chain_testing.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"

namespace tallwick::node::chain {
namespace {

using consensus::Block;
using consensus::OutPoint;

void feed(Chain& c, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    auto r = store_block(c, b, b.header.time);
    ASSERT_TRUE(r) << r.error().text();
  }
}

bool has_coin(Chain& c, const OutPoint& op) {
  auto v = c.store().get(cf::kUtxo, outpoint_key(op));
  return v && v->has_value();
}

bool has_stake(Chain& c, const OutPoint& op) {
  const auto stakes = c.load_stakes().value();
  return std::any_of(stakes.begin(), stakes.end(), [&](const auto& e) { return e.outpoint == op; });
}

// The families a burn changes, and the totals, equal a store that saw only
// the winning branch.
void expect_same_coins(Chain& got, Chain& want) {
  const auto g = testing::dump(got.store());
  const auto w = testing::dump(want.store());
  for (uint8_t f : {cf::kUtxo, cf::kStakes, cf::kUndo, cf::kDelegation})
    EXPECT_TRUE(g[f] == w[f]) << kColumnFamilies[f];
  EXPECT_EQ(got.issued(), want.issued());
  EXPECT_EQ(got.reserve(), want.reserve());
}

TEST(BurnedStakes, EvidenceTakesTheStakeOutOfTheCoinSetUntilItsBlockGoes) {
  const auto& p = testing::regtest_params();
  testing::BranchMaker m;
  m.grow_to(200);
  // The finality key of the stake made at 107 voted for two targets.
  const auto key = consensus::ffg_testing::bls_key(22);
  OutPoint staked{};
  for (const auto& e : m.chain().tip().state.stakes.entries)
    if (e.finality_key == key.pub) staked = e.outpoint;
  ASSERT_NE(staked, OutPoint{});
  const uint64_t epoch = 201 / p.ffg_epoch_length - 1;
  const auto slash = m.grow_with_evidence({consensus::ffg_testing::double_vote({key}, {key}, epoch, epoch)});
  ASSERT_TRUE(slash) << m.failures().front();
  m.grow_to(211);
  ASSERT_TRUE(m.failures().empty()) << m.failures().front();
  const std::vector<Block> slashed = m.active_blocks();

  Chain c = testing::memory_chain(p);
  std::vector<Block> through_200(slashed.begin(), slashed.begin() + 200);
  feed(c, through_200);
  ASSERT_TRUE(has_coin(c, staked) && has_stake(c, staked));
  feed(c, std::vector<Block>(slashed.begin() + 200, slashed.end()));
  ASSERT_EQ(c.tip(), slashed.back().id());
  EXPECT_FALSE(has_coin(c, staked));
  EXPECT_FALSE(has_stake(c, staked));
  auto undo = undo_record(c, PendingOverlay{}, slash->id());
  ASSERT_TRUE(undo) << undo.error().text();
  ASSERT_EQ((*undo)->burned.size(), 1u);
  EXPECT_EQ((*undo)->burned[0].outpoint, staked);
  EXPECT_FALSE((*undo)->burned[0].flag);  // made before the burning block
  // The harness's chain, which follows the same rules, agrees.
  EXPECT_FALSE(m.chain().tip().state.coins.contains(staked));

  // A longer branch from 200 without the evidence: the stake is back, and the
  // store holds what one that only ever saw that branch holds.
  ASSERT_TRUE(m.go_to(m.chain().at(200).id));
  const std::vector<Block> side = m.grow_to(213, 7);
  ASSERT_TRUE(m.failures().empty()) << m.failures().front();
  feed(c, side);
  ASSERT_EQ(c.tip(), side.back().id());
  EXPECT_TRUE(has_coin(c, staked));
  EXPECT_TRUE(has_stake(c, staked));
  Chain w = testing::memory_chain(p);
  feed(w, through_200);
  feed(w, side);
  expect_same_coins(c, w);
  // The losing period start keeps its summary and snapshot, keyed by its id.
  const consensus::BlockId lost = slashed[209].id();
  for (std::string_view prefix : {meta::kStakeRootPrefix, meta::kSnapshotPrefix}) {
    auto v = c.store().get(cf::kMeta, meta::key(prefix, lost));
    EXPECT_TRUE(v && v->has_value()) << prefix;
  }
}

// A parent that unstakes a stake and carries evidence against its key burns
// the new Unbonding output; a child whose votes cancel that parent gives the
// stake back and burns it at once. Taking the child back restores the
// parent: the stake is spent again and its own burned output burned again.
TEST(BurnedStakes, ACancelledParentsSlashedStakeIsBurnedByTheCancellation) {
  const auto& p = testing::regtest_params();
  testing::BranchMaker m;
  m.grow_to(200);
  // Two more voters, so that the cancelling votes do without the slashed one.
  ASSERT_TRUE(m.grow_with_evidence(
      {}, {m.stake_tx(m.staker(3), consensus::ffg_testing::bls_key(24), testing::kStakeAmount)}));
  ASSERT_TRUE(m.grow_with_evidence(
      {}, {m.stake_tx(m.payee(), consensus::ffg_testing::bls_key(26), testing::kStakeAmount)}));
  m.grow_to(233);
  ASSERT_TRUE(m.failures().empty()) << m.failures().front();
  const auto key = consensus::ffg_testing::bls_key(22);
  OutPoint staked{};
  for (const auto& e : m.chain().tip().state.stakes.entries)
    if (e.finality_key == key.pub) staked = e.outpoint;
  ASSERT_NE(staked, OutPoint{});
  const consensus::Transaction unstake = m.unstake_tx(staked);
  const OutPoint unbonding{consensus::tx::txid(unstake), 0};
  const uint64_t epoch = 234 / p.ffg_epoch_length - 1;
  const auto parent =
      m.grow_with_evidence({consensus::ffg_testing::double_vote({key}, {key}, epoch, epoch)}, {unstake});
  ASSERT_TRUE(parent) << m.failures().front();
  const auto child = m.grow_with_evidence({}, {}, true);
  ASSERT_TRUE(child) << m.failures().front();
  m.grow_to(237);
  ASSERT_TRUE(m.failures().empty()) << m.failures().front();
  const std::vector<Block> blocks = m.active_blocks();

  Chain c = testing::memory_chain(p);
  feed(c, blocks);
  ASSERT_EQ(c.tip(), blocks.back().id());
  auto undo = undo_record(c, PendingOverlay{}, child->id());
  ASSERT_TRUE(undo) << undo.error().text();
  ASSERT_TRUE((*undo)->cancels_parent);
  ASSERT_EQ((*undo)->burned.size(), 1u);
  EXPECT_EQ((*undo)->burned[0].outpoint, staked);
  EXPECT_FALSE((*undo)->burned[0].flag);
  auto parent_undo = undo_record(c, PendingOverlay{}, parent->id());
  ASSERT_TRUE(parent_undo);
  ASSERT_EQ((*parent_undo)->burned.size(), 1u);
  EXPECT_EQ((*parent_undo)->burned[0].outpoint, unbonding);
  EXPECT_TRUE((*parent_undo)->burned[0].flag);  // the parent made it
  EXPECT_FALSE(has_coin(c, staked) || has_stake(c, staked) || has_coin(c, unbonding));

  // A longer branch on the parent: the parent's body takes effect again.
  ASSERT_TRUE(m.go_to(parent->id()));
  const std::vector<Block> side = m.grow_to(240, 9);
  ASSERT_TRUE(m.failures().empty()) << m.failures().front();
  feed(c, side);
  ASSERT_EQ(c.tip(), side.back().id());
  EXPECT_FALSE(has_coin(c, staked) || has_stake(c, staked) || has_coin(c, unbonding));
  Chain w = testing::memory_chain(p);
  feed(w, std::vector<Block>(blocks.begin(), blocks.begin() + 234));
  feed(w, side);
  expect_same_coins(c, w);

  // And back onto the cancelling branch once it is the longer one.
  ASSERT_TRUE(m.go_to(blocks.back().id()));
  const std::vector<Block> more = m.grow_to(242);
  ASSERT_TRUE(m.failures().empty()) << m.failures().front();
  feed(c, more);
  ASSERT_EQ(c.tip(), more.back().id());
  EXPECT_FALSE(has_coin(c, staked) || has_stake(c, staked) || has_coin(c, unbonding));
  Chain v = testing::memory_chain(p);
  feed(v, blocks);
  feed(v, more);
  expect_same_coins(c, v);
}

}  // namespace
}  // namespace tallwick::node::chain
