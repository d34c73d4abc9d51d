// The full node's ChainSource against the consensus rules' own chain built
// from the same blocks, and the coin and vote answers the wallet relies on.
#include "components/node/services/node_chain_source.h"

#include <gtest/gtest.h>

#include "components/consensus/model/filter.h"
#include "components/node/services/node_testing.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node {
namespace {

using chain_source::CoinState;
using consensus::OutPoint;

// The source keeps a reference to the node, so `node` must be declared, and thus built, first; the
// constructor body then stores blocks 1 to 160.
struct FedNode {
  std::shared_ptr<Node> node = testing::empty_node();
  NodeChainSource source{*node};
  FedNode() { testing::feed(*node, 1, testing::kMadeHeight); }
};

TEST(NodeChainSource, AnswersAsTheReplayedChainHoldsIt) {
  ASSERT_TRUE(testing::made().failures().empty());
  FedNode f;
  const auto& made = testing::made_chain();
  const auto tip = f.source.tip().value();
  EXPECT_EQ(tip, (chain_source::Tip{testing::kMadeHeight, made.tip().id}));
  // Height 161 is one past the tip and gives no value rather than an error.
  EXPECT_EQ(f.source.id_at(testing::kMadeHeight + 1).value(), std::nullopt);
  uint256_t last_work = 0;
  for (uint64_t h = 0; h <= testing::kMadeHeight; ++h) {
    const auto& s = made.at(h);
    ASSERT_EQ(f.source.id_at(h).value(), s.id) << h;
    const auto info = f.source.header_info(s.id).value();
    ASSERT_TRUE(info) << h;
    EXPECT_EQ(info->header, s.block.header);
    EXPECT_EQ(info->height, h);
    EXPECT_EQ(info->proof_hash, s.block.proof.hash());
    // Work may stay level from one block to the next but must not fall, hence GE.
    EXPECT_GE(info->chain_work, last_work);
    last_work = info->chain_work;
    EXPECT_EQ(f.source.block(s.id).value(), s.block) << h;
    EXPECT_EQ(f.source.block_filter(s.id).value(), consensus::filter::block_filter(s.block)) << h;
    EXPECT_EQ(f.source.block_part(s.id).value(), s.block.evidence) << h;
  }
  consensus::BlockId unknown{};
  unknown.fill(0x77);
  // For an id the chain does not know, block_part answers with an empty list, while the other
  // calls here give no value.
  EXPECT_EQ(f.source.header_info(unknown).value(), std::nullopt);
  EXPECT_EQ(f.source.block(unknown).value(), std::nullopt);
  EXPECT_EQ(f.source.block_filter(unknown).value(), std::nullopt);
  EXPECT_TRUE(f.source.block_part(unknown).value().empty());
  EXPECT_EQ(f.source.period_state(unknown).value(), std::nullopt);
  // The tip is active and nobody is banned, so the optional holds an empty list, unlike the
  // missing value above.
  EXPECT_EQ(f.source.period_state(made.tip().id).value(), std::vector<BlsKey48>{});
}

TEST(NodeChainSource, BlockVotesTellWhichBlocksTheirChildCancels) {
  FedNode f;
  const auto& made = testing::made_chain();
  int cancelled = 0;
  // The verdict on block h is kept with its child h + 1, so the loop ends at 159, whose child is
  // the tip at 160.
  for (uint64_t h = 1; h < testing::kMadeHeight; ++h) {
    const bool want = made.at(h + 1).outcome == consensus::VoteOutcome::CancelsParent;
    const auto got = f.source.block_votes(made.at(h).id);
    ASSERT_TRUE(got) << h << ": " << got.error().text();
    EXPECT_EQ(*got, want) << h;
    cancelled += want;
  }
  // Exactly one cancelled block shows that both true and false answers were compared.
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(f.source.block_votes(made.tip().id).value());
}

TEST(NodeChainSource, ChildVotesThatBreakARuleComeBackAsTheirText) {
  FedNode f;
  const auto& made = testing::made_chain();
  uint64_t h = 0;
  // Zero stands for not found, so the search starts at 1 and stops at the first block whose child
  // carries votes.
  for (uint64_t i = 1; i < testing::kMadeHeight && !h; ++i)
    if (!made.at(i + 1).block.votes.empty()) h = i;
  ASSERT_GT(h, 0u);
  consensus::Block child = made.at(h + 1).block;
  // One flipped bit spoils the signature, while the id, taken from the untouched block, still
  // names the child in the index.
  child.votes[0].signature[5] ^= 1;
  const consensus::BlockId id = made.at(h + 1).id;
  // Written straight to the store, to replace the child's body without going through store_block.
  ASSERT_TRUE(f.node->chain.with_lock([&](chain::Chain& c) {
    return c.store().write({chain::BatchOp::put(chain::cf::kBlocks, Bytes(id.begin(), id.end()),
                                                common::codec::to_bytes(child))});
  }));
  const auto r = f.source.block_votes(made.at(h).id);
  ASSERT_FALSE(r);
  // rfind with start 0 can match only at the front, so this checks the prefix.
  EXPECT_EQ(r.error().text().rfind("invalid block: ", 0), 0u) << r.error().text();
}

TEST(NodeChainSource, SpentAndUnspentCoins) {
  FedNode f;
  const auto& made = testing::made_chain();
  const auto& [unspent, coin] = *made.tip().state.coins.begin();
  EXPECT_EQ(f.source.coin(unspent).value(), CoinState::free());
  // An output spent in block 104 is gone from the replayed coins, which the assertion confirms
  // before the node is asked.
  const OutPoint spent = made.at(104).block.transactions.at(1).inputs.at(0).prev;
  ASSERT_FALSE(made.tip().state.coins.contains(spent));
  EXPECT_EQ(f.source.coin(spent).value(), CoinState::gone());
}

TEST(NodeChainSource, UnbondingCoinsAnswerTheirWithdrawalEpoch) {
  auto node = testing::empty_node();
  auto op = [](uint8_t n) {
    OutPoint o;
    o.txid.fill(n);
    return o;
  };
  {
    Guarded<chain::Chain>::Lock c(node->chain);
    chain::testing::grow(*c, 5);  // the finality record of an epoch start is stored
    // Stored under the tip's key, because coin() asks for the finality record at the tip.
    chain::FfgRecord rec;
    rec.state.unbonding.set(op(2), consensus::FfgUnbonding{op(2), {}, {}, 5, 7});
    rec.state.unbonding.set(op(3), consensus::FfgUnbonding{op(3), {}, {}, 5, consensus::kFfgUnset});
    std::vector<chain::BatchOp> ops{chain::BatchOp::put(
        chain::cf::kMeta, chain::meta::key(chain::meta::kFfgPrefix, c->tip()), rec.encoded())};
    // Coins 1 to 3 exist and 4 does not. Coin 1 is an Unbonding output without an unbonding entry,
    // so it answers free: the finality record decides, not the kind of output.
    for (uint8_t n : {1, 2, 3}) {
      const consensus::CoinEntry e{
          consensus::TxOutput{5, Hash32{}, consensus::OutputKind{consensus::OutputKind::Unbonding{}}}, 1,
          false};
      ops.push_back(chain::BatchOp::put(chain::cf::kUtxo, chain::outpoint_key(op(n)), e.encoded()));
    }
    ASSERT_TRUE(c->store().write(std::move(ops)));
  }
  NodeChainSource source(*node);
  const std::vector<std::pair<uint8_t, CoinState>> cases = {
      {1, CoinState::free()},
      {2, CoinState::at_epoch(7)},
      {3, CoinState::pending()},
      {4, CoinState::gone()},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(source.coin(op(n)).value(), want) << int(n);
}

TEST(NodeChainSource, SideBranchesHaveNoPeriodStateAndFailuresAreText) {
  auto node = testing::empty_node();
  BlockId tip;
  consensus::Block side;
  {
    Guarded<chain::Chain>::Lock c(node->chain);
    chain::testing::grow(*c, 3);
    // The side block's parent is at height 1, so it competes with the active block at height 2.
    side = chain::testing::child_block(c->index_entry(c->active()[1])->header, 9);
    ASSERT_TRUE(chain::testing::store_side(*c, side));
    tip = c->tip();
  }
  NodeChainSource source(*node);
  EXPECT_EQ(source.period_state(side.id()).value(), std::nullopt);
  EXPECT_FALSE(source.block_votes(side.id()).value());
  // The tip's finality state is replayed from blocks without undo records in this hand-made store.
  const auto r = source.period_state(tip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "chain data is corrupt: active block has no undo record");
}

}  // namespace
}  // namespace tallwick::node
