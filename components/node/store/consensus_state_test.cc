// A block's consensus step: computed over a plan's position without writing,
// it gives what connecting stores, and run on a template it gives the stake
// root the block must carry.
#include "components/node/store/consensus_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "components/consensus/pow/pow.h"
#include "components/consensus/stake/stake_root.h"
#include "components/node/switch/regtest_chain_testing.h"

namespace tallwick::node::chain {
namespace {

namespace sr = consensus::stake_root;
using consensus::Block;
using testing::chain_through;
using testing::main_blocks;

const Block& block_at(uint64_t h) { return main_blocks().at(h - 1); }

bool by_outpoint(const consensus::StakeEntry& a, const consensus::StakeEntry& b) {
  return a.outpoint < b.outpoint;
}

std::set<consensus::OutPoint> outpoints(const std::vector<consensus::StakeEntry>& v) {
  std::set<consensus::OutPoint> out;
  for (const auto& e : v) out.insert(e.outpoint);
  return out;
}

TEST(BlockConsensusChange, APeriodsFirstBlockCommitsToTheStakesBeforeIt) {
  const auto& p = testing::regtest_params();
  for (uint64_t h : {120u, 121u, 130u, 250u, 260u}) {
    Chain c = chain_through(h - 1);
    const auto before = testing::dump(c.store());
    SwitchOutcome at = connect_block(c, c.tip());
    ASSERT_EQ(at.kind, SwitchOutcome::Kind::Planned);
    NodePowReplay pow(c.pow_engines());
    auto change = block_consensus_change(c, *at.plan, block_at(h), h, &pow);
    ASSERT_TRUE(change) << change.error().text();
    EXPECT_TRUE(testing::dump(c.store()) == before);
    EXPECT_TRUE(at.plan->ops.empty() && at.plan->coins.empty());
    EXPECT_EQ(change->stake_root, block_at(h).header.stake_root);
    EXPECT_EQ(change->issued, change->effects.created_total);
    EXPECT_EQ(change->minted, change->issued - c.issued());
    // The voters that finality holds to account for a missed attestation:
    // none on this branch, whose committees attest every slot.
    const auto& fv = change->effects.finality_voters;
    EXPECT_TRUE(fv.empty()) << h;
    for (const auto& op : fv)
      EXPECT_TRUE(std::any_of(block_at(h).votes.begin(), block_at(h).votes.end(),
                              [&](const consensus::Vote& v) { return v.voter == op; }));

    // What connecting the block then stores.
    Chain after = chain_through(h);
    EXPECT_EQ(after.issued(), change->issued);
    EXPECT_EQ(after.reserve(), change->reserve);
    EXPECT_EQ(ffg_record_at(after, after.tip()).value()->state.root(), change->ffg->state.root());
    if (h % p.stake_period != 0) {
      // The rest of a period carries its first block's summary.
      EXPECT_FALSE(change->period);
      EXPECT_FALSE(change->snapshot);
      EXPECT_EQ(sr::stake_root(after.stake_summary_at(h).value().value()), change->stake_root);
      continue;
    }
    ASSERT_TRUE(change->period);
    const PeriodStakes& period = *change->period;
    EXPECT_EQ(sr::stake_root(period.summary), block_at(h).header.stake_root);
    EXPECT_EQ(after.stake_summary_at(h).value(), period.summary);
    // Every stake left after the parent, before the block's own, in one of the lists.
    std::vector<consensus::StakeEntry> all = period.voting;
    all.insert(all.end(), period.remaining.begin(), period.remaining.end());
    EXPECT_EQ(outpoints(all), outpoints(c.load_stakes().value()));
    EXPECT_EQ(all.size(), c.load_stakes().value().size());
    EXPECT_TRUE(std::is_sorted(period.voting.begin(), period.voting.end(), by_outpoint));
    EXPECT_TRUE(std::is_sorted(period.remaining.begin(), period.remaining.end(), by_outpoint));
    // Stakes too young to vote in the next period wait in the rest list.
    for (const auto& e : period.voting) EXPECT_LE(e.created_height + p.stake_age_blocks, h + p.stake_period);
    const auto next = consensus::stake::voting_snapshot_height(h + p.stake_period, p);
    EXPECT_EQ(change->snapshot != nullptr, next.active && next.snapshot_height == h);
    if (change->snapshot) {
      EXPECT_EQ(change->snapshot->entries, period.voting);
    }
    EXPECT_EQ(period.summary.minted, c.issued());  // as the block found it
    EXPECT_EQ(period.summary.ffg, period.ffg.root());
    EXPECT_EQ(
        period.summary.registry,
        consensus::delegation::registry_root(consensus::delegation::registry_summary(period.registry)).first);
  }
}

TEST(BlockConsensusChange, YoungStakesLeaveTheVoterSetUntilTheyAreOldEnough) {
  // Stakes made at 103, 107 and 110 are old enough for the voter set of the
  // period from 130, so the snapshot block 120 takes them all; 110 is not.
  Chain c = chain_through(120);
  const auto at120 = c.stake_summary_at(120).value().value();
  const auto at110 = c.stake_summary_at(110).value().value();
  EXPECT_EQ(at120.count, 3u);
  EXPECT_EQ(at120.rest_count, 0u);
  EXPECT_EQ(at120.active, 1);
  EXPECT_EQ(at110.count, 0u);
  EXPECT_EQ(at110.active, 0);
  EXPECT_EQ(at110.rest_count, 2u);  // 103 and 107; 110's own stake comes after its summary
}

TEST(BlockConsensusChange, AFailingRuleComesBackAsTheRulesError) {
  Chain c = chain_through(125);
  Block b = block_at(126);
  b.transactions.front().outputs.front().amount += 1;  // no longer the body its header commits to
  SwitchOutcome at = connect_block(c, c.tip());
  ASSERT_EQ(at.kind, SwitchOutcome::Kind::Planned);
  auto change = block_consensus_change(c, *at.plan, b, 126, nullptr);
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().kind, BlockError::Kind::Rule);
}

TEST(StakeRootForBlock, ATemplateGetsTheRootConnectingExpects) {
  Chain c = chain_through(255);
  for (uint64_t h : {120u, 121u, 130u, 250u, 253u, 256u}) {
    Block tpl = block_at(h);
    tpl.header.stake_root = Hash32{};  // a template's header does not have it yet
    auto root = stake_root_for_block(c, tpl);
    ASSERT_TRUE(root) << h << ": " << root.error().text();
    EXPECT_EQ(*root, block_at(h).header.stake_root) << h;
  }
  // Nothing moved.
  EXPECT_EQ(c.tip_height(), 255u);
  Block orphan = block_at(100);
  orphan.header.prev_id[0] ^= 1;
  auto r = stake_root_for_block(c, orphan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockError::Kind::UnknownParent);
}

TEST(StakeRootForBlock, ABlockInsideAPeriodNeedsItsFirstBlocksSummary) {
  Chain c = chain_through(130);
  const Bytes key = meta::key(meta::kStakeRootPrefix, c.active()[130]);
  Bytes value = c.store().get(cf::kMeta, key).value().value();
  Block tpl = block_at(131);
  tpl.header.stake_root = Hash32{};
  ASSERT_TRUE(c.store().write({BatchOp::del(cf::kMeta, key)}));
  auto r = stake_root_for_block(c, tpl);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "chain data is corrupt: voter period has no stake root");
  value.push_back(0);
  ASSERT_TRUE(c.store().write({BatchOp::put(cf::kMeta, key, value)}));
  r = stake_root_for_block(c, tpl);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "chain data is corrupt: trailing bytes after value");
  // A block below the first period boundary reads nothing.
  Chain young = chain_through(5);
  ASSERT_TRUE(
      young.store().write({BatchOp::del(cf::kMeta, meta::key(meta::kStakeRootPrefix, young.active()[5]))}));
  EXPECT_EQ(stake_root_for_block(young, block_at(6)).value(), sr::stake_root(sr::empty_summary()));
}

TEST(BlockConsensusChange, ABlockWithAWrongStakeRootIsRefused) {
  for (uint64_t h : {130u, 131u}) {
    Chain c = chain_through(h - 1);
    Block b = block_at(h);
    b.header.stake_root[0] ^= 1;
    ASSERT_TRUE(consensus::pow::grind_nonce(b.header, testing::regtest_params()));
    SwitchOutcome at = connect_block(c, c.tip());
    NodePowReplay pow(c.pow_engines());
    auto change = block_consensus_change(c, *at.plan, b, h, &pow);
    ASSERT_FALSE(change) << h;
    EXPECT_EQ(change.error().kind, BlockError::Kind::Rule) << h;
    EXPECT_EQ(change.error().text(),
              "invalid block: the header's stake root does not match the chain's stake state")
        << h;
  }
}

}  // namespace
}  // namespace tallwick::node::chain
