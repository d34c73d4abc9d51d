/*
 * Compares the answers of MemoryChainSource with the records of the regtest chain it reads. The
 * source keeps a reference to the fixture's chain, so a block mined by a test shows in the next
 * answer without a refresh. The spend test follows one coin from unspent, through a submitted
 * transaction, to spent once that transaction is mined. The last test swaps the answers for a
 * failure text and back.
 */
#include "components/chain-source/chain_source.h"

#include <gtest/gtest.h>

#include "components/chain-source/chain_source_testing.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/model/tx_testing.h"

namespace tallwick::chain_source {
namespace {

using consensus::Coin;
using consensus::KeySignature;
using consensus::OutputKind;
using consensus::Params;
using consensus::TxInput;
using consensus::TxOutput;
using consensus::Witness;
using consensus::chain_testing::Chain;
namespace tx = consensus::tx;

const Params& regtest() { return Params::for_network(consensus::Network::Regtest); }

Hash32 lock_of(const Key33& pub) { return tx::lock_id_v0(tx::single_key_condition(pub)); }

struct Fixture : ::testing::Test {
  // Must stay above source, whose constructor binds a reference to it: members are built in
  // declaration order and destroyed in reverse.
  Chain chain{regtest()};
  testing::MemoryChainSource source{chain};
  consensus::testing::TestKey miner = consensus::testing::test_key(7);

  void mine(std::vector<Transaction> txs = {}) {
    // A fatal assertion in a helper leaves just the helper, so after a refused block the test body
    // carries on with a shorter chain.
    ASSERT_EQ(testing::mine_block(chain, lock_of(miner.pub), std::move(txs)), std::nullopt);
  }

  // The miner's coinbase output of block 1.
  std::pair<OutPoint, Coin> first_reward() const {
    const auto& cb = chain.at(1).block.transactions.at(0);
    const uint32_t vout = static_cast<uint32_t>(cb.outputs.size() - 1);
    OutPoint op{tx::txid(cb), vout};
    return {op, Coin{cb.outputs[vout], 1, true}};
  }

  // Pays the whole coin back to the miner minus the fee, which is simply what the output leaves
  // out. The fee must not exceed the coin's amount, or the unsigned subtraction wraps.
  Transaction spend(const std::pair<OutPoint, Coin>& c, uint64_t fee) const {
    Transaction t;
    t.version = 2;
    t.inputs.push_back(TxInput{c.first, Witness{}});
    t.outputs.push_back(TxOutput{c.second.output.amount - fee, lock_of(miner.pub), OutputKind{}});
    // The signature commits to the txid taken while the witness is still empty. Filling in the
    // witness afterwards must not change that txid, or the signature would no longer match.
    const Sig64 sig = consensus::testing::sign(
        miner, tx::sighash_v1(tx::magic_u32(regtest().magic), tx::txid(t), 0, c.second.output));
    t.inputs[0].witness = Witness::Plain{1, {miner.pub}, {KeySignature{0, sig}}};
    return t;
  }
};

TEST_F(Fixture, AnswersFromTheActiveChain) {
  for (int i = 0; i < 100; ++i) mine();
  EXPECT_EQ(source.tip().value(), (Tip{100, chain.tip().id}));
  EXPECT_EQ(source.id_at(0).value(), chain.at(0).id);
  // A height above the tip is a successful call with an empty answer, not an error; value()
  // unwraps the call and leaves the inner optional.
  EXPECT_EQ(source.id_at(101).value(), std::nullopt);
  auto info = source.header_info(chain.at(40).id).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->height, 40u);
  EXPECT_EQ(info->header.prev_id, chain.at(39).id);
  // Work is summed from the block back to height 0, so block 40 has block 39's total plus its own.
  EXPECT_GT(info->chain_work, source.header_info(chain.at(39).id).value()->chain_work);
  EXPECT_EQ(source.header_info(Hash32{}).value(), std::nullopt);
  EXPECT_EQ(source.block_filter(chain.tip().id).value(), consensus::filter::block_filter(chain.tip().block));
  EXPECT_EQ(source.block(Hash32{}).value(), std::nullopt);
  EXPECT_EQ(source.block(chain.at(3).id).value()->header.prev_id, chain.at(2).id);
  // The outcome is read from the following block, and the tip has none yet.
  EXPECT_FALSE(source.block_votes(chain.tip().id).value());
  EXPECT_TRUE(source.block_part(Hash32{}).value().empty());
  EXPECT_EQ(source.period_state(Hash32{}).value(), std::nullopt);
  // An unknown block gives no list at all, while a known block with nothing banned gives an empty
  // one.
  EXPECT_TRUE(source.period_state(chain.tip().id).value()->empty());
}

TEST_F(Fixture, SubmittedSpendIsPendingThenTheCoinIsGone) {
  // With the tip at 100, submit_tx checks inputs for height 101, which is 100 blocks after the
  // reward's block 1.
  for (int i = 0; i < 100; ++i) mine();
  const auto reward = first_reward();
  EXPECT_EQ(source.coin(reward.first).value(), CoinState::free());
  const Transaction t = spend(reward, 1'000);
  ASSERT_EQ(source.submit_tx(t).value(), tx::txid(t));
  ASSERT_EQ(source.pending().value().size(), 1u);
  mine({t});
  EXPECT_EQ(source.coin(reward.first).value(), CoinState::gone());
  EXPECT_EQ(source.coin(OutPoint{tx::txid(t), 0}).value(), CoinState::free());

  // The chain's own rules refuse a second spend of the same coin.
  auto again = source.submit_tx(spend(reward, 2'000));
  ASSERT_FALSE(again);
  // A search limited to position 0 can match just at the front, so this tests the prefix put
  // before the chain's own reason.
  EXPECT_EQ(again.error().text().rfind("not relayed: ", 0), 0u);
}

TEST_F(Fixture, AnUnreachableSourceFailsEveryCallWithItsText) {
  source.fail_with("connection refused");
  EXPECT_EQ(source.tip().error().text(), "connection refused");
  // Height 0 has an answer whenever the source is up, so this refusal comes from the failure text
  // alone.
  EXPECT_FALSE(source.id_at(0));
  EXPECT_FALSE(source.coin(OutPoint{}));
  EXPECT_FALSE(source.pending());
  source.fail_with(std::nullopt);
  EXPECT_TRUE(source.tip());
}

}  // namespace
}  // namespace tallwick::chain_source
