// Block templates on the node's own tip: every template, ground and
// submitted, must be accepted by store_block, and each edge of the
// assembly (votes, a cancelling tip, a capped algorithm, seed heights,
// dropped record dependants) must show in the block built.
#include "components/node/templates/template.h"

#include <gtest/gtest.h>

#include "components/common/codec.h"
#include "components/consensus/model/subsidy.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/validate_block.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"
#include "components/node/templates/miner.h"
#include "components/node/templates/template_testing.h"
#include "components/pow-algos/randomx.h"

namespace tallwick::node::chain {
namespace {

using consensus::Block;
using consensus::OutPoint;
using consensus::Transaction;
using testing::lock_of;
using testing::TemplateMiner;

const consensus::Params& params() { return testing::regtest_params(); }

TEST(BlockTemplate, TemplatesOfCoinbaseAndPaymentsAreAcceptedByTheStore) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(105));
  auto coins = m.spendable();
  ASSERT_GE(coins.size(), 3u);

  // Three payments with different fee rates; the best rate goes first.
  std::vector<consensus::Txid> ids;
  const uint64_t fees[] = {2'000, 9'000, 5'000};
  for (std::size_t i = 0; i < 3; ++i) {
    auto id = m.mempool().admit(m.pay(coins[i], 10'000, fees[i]), m.chain());
    ASSERT_TRUE(id) << id.error().text();
    ids.push_back(*id);
  }
  const uint64_t now = m.next_now();
  auto b = m.build(now);
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->transactions.size(), 4u);
  EXPECT_EQ(consensus::tx::txid(b->transactions[1]), ids[1]);
  EXPECT_EQ(consensus::tx::txid(b->transactions[2]), ids[2]);
  EXPECT_EQ(consensus::tx::txid(b->transactions[3]), ids[0]);

  // Coinbase order: dev fund, liquidity pool, then the finder. No stake is
  // old enough to vote, so the block is no voted block: the finder takes the
  // whole finder share beside the fees.
  const uint64_t h = m.chain().active().size();
  const auto& cb = b->transactions.front();
  const auto split =
      consensus::subsidy::split_funds(16'000 + consensus::subsidy::finder_share(h, params()).finder);
  ASSERT_EQ(cb.outputs.size(), 3u);
  EXPECT_EQ(cb.outputs[0].lock, params().dev_fund_lock_id);
  EXPECT_EQ(cb.outputs[0].amount, split.dev_fund);
  EXPECT_EQ(cb.outputs[1].lock, params().lp_fund_lock_id);
  EXPECT_EQ(cb.outputs[1].amount, split.lp_fund);
  EXPECT_EQ(cb.outputs[2].lock, m.payout());
  EXPECT_EQ(cb.outputs[2].amount, split.rest);
  EXPECT_EQ(cb.lock_time, h);

  ASSERT_TRUE(m.submit(std::move(*b), now));
  EXPECT_EQ(m.mempool().size(), 0u);
}

// A branch with four voting stakes, made under every rule, kept for the
// votes its signers can still make on its tip.
testing::BranchMaker& voting_branch() {
  static testing::BranchMaker* m = [] {
    auto* b = new testing::BranchMaker;
    b->grow_to(160);
    return b;
  }();
  return *m;
}

std::vector<consensus::Vote> votes_on_tip(uint64_t after, uint8_t vote_byte) {
  testing::BranchMaker& m = voting_branch();
  return m.chain().make_votes(
      after, [&](const Key33& k, const Hash32& msg) { return m.wallet().sign_vote(k, msg); }, vote_byte);
}

struct VoteCase {
  const char* name;
  std::size_t votes;  // candidate votes handed over, in draw order
  uint8_t vote_byte;
  uint64_t after;            // seconds from the tip's time to the clock
  std::string error;         // empty: a block is built and accepted
  std::size_t carried = 0;   // votes the block carries
  uint64_t block_after = 0;  // its time after the tip's
  bool cancels = false;
};

TEST(BlockTemplate, VotesDecideWhenAndWhatTheTemplateIs) {
  ASSERT_TRUE(voting_branch().failures().empty()) << voting_branch().failures().front();
  const std::vector<VoteCase> cases = {
      {"no votes, tip fresh", 0, 1, 100, "waiting for stake votes on the latest block (0 of 3 so far)"},
      {"two votes, tip fresh", 2, 1, 100, "waiting for stake votes on the latest block (2 of 3 so far)"},
      {"two votes after the vote wait", 2, 1, 3600, "", 2, 3600},
      {"no votes after the vote wait", 0, 1, 3600, "", 0, 3600},
      {"three votes", 3, 1, 100, "", 3, 100},
      {"three votes, timed back into the early window", 3, 1, 700, "", 3, 599},
      {"three cancelling votes", 3, 0, 100, "", 3, 100, true},
  };
  const auto blocks = voting_branch().active_blocks();
  for (const VoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    TemplateMiner m;
    ASSERT_TRUE(m.feed(blocks));
    auto coins = m.spendable();
    ASSERT_FALSE(coins.empty());
    ASSERT_TRUE(m.mempool().admit(m.pay(coins.front(), 10'000, 3'000), m.chain()));
    const uint64_t tip_time = m.chain().index_entry(m.chain().tip())->header.time;
    auto all = votes_on_tip(c.after, c.vote_byte);
    ASSERT_GE(all.size(), c.votes);
    all.resize(c.votes);
    auto b = m.build(tip_time + c.after, all);
    if (!c.error.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->votes.size(), c.carried);
    EXPECT_EQ(b->header.time, tip_time + c.block_after);
    // A block that cancels its parent carries only its coinbase, and no fees.
    EXPECT_EQ(b->transactions.size(), c.cancels ? 1u : 2u);
    const BlockId parent = m.chain().tip();
    ASSERT_TRUE(m.submit(std::move(*b), tip_time + c.after));
    auto undo = m.chain().store().get(cf::kUndo, Bytes(m.chain().tip().begin(), m.chain().tip().end()));
    ASSERT_TRUE(undo && *undo);
    const auto u = BlockUndo::decode(**undo);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->cancels_parent, c.cancels);
    // A voted block, whatever votes it carries.
    ASSERT_TRUE(u->vote_share.has_value());
    EXPECT_EQ(u->vote_share->votes, c.carried);
    EXPECT_EQ(m.chain().index_entry(m.chain().tip())->header.prev_id, parent);
  }
}

// The picker on a synthetic voter set: draw order, banned voters passed
// over, and cancelling votes counted by position in the whole draw.
TEST(TemplateVotes, DrawOrderBannedVotersAndTheRejectingCount) {
  consensus::StakeSet set;
  for (uint8_t i = 0; i < 6; ++i) {
    consensus::StakeEntry e;
    e.outpoint = OutPoint{Hash32{i}, i};
    e.amount = 1'000'000'000;
    e.finality_key[0] = static_cast<uint8_t>(i + 1);
    set.entries.push_back(e);
  }
  set.total = consensus::vote::total_stake(set);
  const Hash32 seed{9};
  const BlockId tip{5};
  const uint64_t tip_time = 1'000;
  const uint64_t block_time = tip_time + params().vote_step_secs;  // six voters drawn
  const auto drawn = consensus::vote::draw_voters(set, seed, 6);
  ASSERT_EQ(drawn.size(), 6u);
  auto vote_of = [&](std::size_t pos, uint8_t byte, BlockId on) {
    consensus::Vote v;
    v.voter = drawn[pos].outpoint;
    v.block_id = on;
    v.vote = byte;
    return v;
  };
  struct Case {
    const char* name;
    std::set<std::size_t> banned, cancelling;
    std::vector<std::size_t> picked;  // draw positions, in order
    uint64_t rejecting;
  };
  const std::vector<Case> cases = {
      {"the first five drawn", {}, {}, {0, 1, 2, 3, 4}, 0},
      {"a banned voter is passed over", {0}, {}, {1, 2, 3, 4, 5}, 0},
      {"cancelling votes count among the first five only", {}, {0, 1, 5}, {0, 1, 2, 3, 4}, 2},
      {"positions count banned voters too", {0}, {1, 4, 5}, {1, 2, 3, 4, 5}, 2},
  };
  for (const Case& c : cases) {
    std::set<BlsKey48> banned;
    for (std::size_t pos : c.banned) banned.insert(drawn[pos].finality_key);
    // Candidates in reverse draw order, with a vote on another block first.
    std::vector<consensus::Vote> candidates = {vote_of(2, 1, BlockId{6})};
    for (std::size_t pos = 6; pos-- > 0;)
      candidates.push_back(vote_of(pos, c.cancelling.contains(pos) ? 0 : 1, tip));
    const auto got =
        miner::pick_template_votes(tip_time, set, params(), seed, banned, candidates, tip, block_time);
    std::vector<consensus::Vote> want;
    for (std::size_t pos : c.picked) want.push_back(vote_of(pos, c.cancelling.contains(pos) ? 0 : 1, tip));
    EXPECT_EQ(got.votes, want) << c.name;
    EXPECT_EQ(got.rejecting, c.rejecting) << c.name;
  }
}

TEST(BlockTemplate, RandomxSeedHeights) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {1, 0}, {2'112, 0}, {2'113, 2'048}, {4'160, 2'048}, {4'161, 4'096}};
  for (const auto& [height, seed] : cases) EXPECT_EQ(randomx_seed_height(height), seed) << height;
}

// A RandomX block names the chain's own seed, the block at the seed height
// (genesis early on); the store checks it against that and no other, and a
// block on the chain's seed changes no merged-seed state.
TEST(BlockTemplate, RandomxBlocksAreMinedOnTheChainsOwnSeed) {
  TemplateMiner m;
  const consensus::BlockId genesis = m.chain().tip();
  const uint256_t target = consensus::pow::target_for(params().pow_limit_bits[2], 2, params()).value();
  auto vm = pow_algos::RandomxLightVm::with_default_flags(ByteView(genesis.data(), genesis.size()));
  ASSERT_TRUE(vm);
  for (int k = 0; k < 2; ++k) {
    const uint64_t now = m.next_now();
    auto b = m.build(now, {}, 2);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->header.extra, genesis);
    Block other = *b;
    other.header.extra = Hash32{};
    auto refused = store_block(m.chain(), other, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid block: a RandomX block names a seed other than the chain's");
    while (!consensus::pow::hash_meets_target(vm->hash(common::codec::to_bytes(b->header)), true, target))
      ++b->header.nonce;
    const consensus::BlockId id = b->id();
    auto r = store_block(m.chain(), *b, now);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(m.chain().tip(), id);
    EXPECT_FALSE(m.chain().index_entry(id)->seed_state_at.has_value());
  }
  auto seeds = m.chain().store().scan(cf::kSeeds);
  ASSERT_TRUE(seeds);
  EXPECT_TRUE(seeds->empty());
  // Genesis's algorithm is never counted: two blocks, two algorithm bytes.
  auto history = pow_history_after(m.chain(), m.chain().tip());
  ASSERT_TRUE(history) << history.error().text();
  EXPECT_EQ((*history)->recent_algos, (std::vector<uint8_t>{2, 2}));
  EXPECT_EQ((*history)->next_height, 3u);
  EXPECT_FALSE((*history)->algos[0].seen);
}

TEST(BlockTemplate, ABlockWithoutVotersPaysTheFinderItsWholeShare) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(25));
  // Voting applies by height, but with no stake the voter set does not
  // vote: the block is no voted block and the finder's share is not scaled.
  const uint64_t now = m.next_now();
  auto b = m.build(now);
  ASSERT_TRUE(b) << b.error().text();
  const auto& cb = b->transactions.front();
  const uint64_t h = m.chain().active().size();
  const auto split = consensus::subsidy::split_funds(consensus::subsidy::finder_share(h, params()).finder);
  ASSERT_EQ(cb.outputs.size(), 3u);
  EXPECT_EQ(cb.outputs[0].lock, params().dev_fund_lock_id);
  EXPECT_EQ(cb.outputs[0].amount, split.dev_fund);
  EXPECT_EQ(cb.outputs[1].lock, params().lp_fund_lock_id);
  EXPECT_EQ(cb.outputs[2].lock, m.payout());
  EXPECT_EQ(cb.outputs[2].amount, split.rest);
  EXPECT_TRUE(m.submit(std::move(*b), now));
}

TEST(BlockTemplate, TheClockBeforeTheMedianTimePastGivesTheMedianPlusOne) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(12));
  std::vector<uint64_t> times;
  for (uint64_t h = m.chain().active().size() - 11; h < m.chain().active().size(); ++h)
    times.push_back(m.chain().index_entry(m.chain().active()[h])->header.time);
  const uint64_t mtp = *consensus::validate::median_time_past(times);
  auto b = m.build(1'000);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->header.time, mtp + 1);
  EXPECT_TRUE(m.submit(std::move(*b), mtp + 1));
}

TEST(BlockTemplate, UnknownAlgorithmsAreRefused) {
  TemplateMiner m;
  auto b = m.build(m.next_now(), {}, 9);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "unsupported proof-of-work algorithm 9");
}

}  // namespace
}  // namespace tallwick::node::chain
