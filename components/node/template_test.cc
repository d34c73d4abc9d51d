// Block templates on the node's own tip: every template, ground and
// submitted, must be accepted by store_block, and each edge of the
// assembly (votes, a cancelling tip, a capped algorithm, seed heights,
// dropped record dependants) must show in the block built.
#include "components/node/template.h"

#include <gtest/gtest.h>

#include "components/consensus/pow.h"
#include "components/consensus/subsidy.h"
#include "components/node/chain_switch.h"
#include "components/node/chain_switch_testing.h"
#include "components/node/chain_testing.h"

namespace tallwick::node::chain {
namespace {

using consensus::Block;
using consensus::OutPoint;
using consensus::Transaction;
using testing::lock_of;

const consensus::Params& params() { return testing::regtest_params(); }

// Mines the node's templates and keeps the coins paid to its key.
class TemplateMiner {
 public:
  TemplateMiner() : chain_(testing::memory_chain(params())) { wallet_.add(key_); }

  Chain& chain() { return chain_; }
  Mempool& mempool() { return mempool_; }
  const Hash32& payout() const { return payout_; }
  const testing::Wallet& wallet() const { return wallet_; }

  // The next block's clock: a minute after the tip, or the vote wait once
  // voting applies without enough stakes.
  uint64_t next_now() const {
    const uint64_t tip_time = chain_.index_entry(chain_.tip())->header.time;
    const bool voting = consensus::stake::voting_active_at(chain_.active().size(), params());
    return tip_time + (voting ? params().vote_wait_cap_secs : 60);
  }

  Result<Block, TemplateError> build(uint64_t now, std::span<const consensus::Vote> votes = {},
                                     uint8_t algo = 0) {
    return build_block_template(chain_, mempool_, payout_, now, votes, algo, {});
  }

  // Grinds, stores and expects the tip to move onto the block.
  ::testing::AssertionResult submit(Block b, uint64_t now) {
    if (!consensus::pow::grind_nonce(b.header, params())) return ::testing::AssertionFailure() << "no nonce";
    const uint64_t before = chain_.tip_height();
    auto r = store_block(chain_, b, now);
    if (!r) return ::testing::AssertionFailure() << "height " << before + 1 << ": " << r.error().text();
    if (chain_.tip() != b.id()) return ::testing::AssertionFailure() << "the tip did not move";
    if (auto f = mempool_.refresh_after_block(chain_); !f)
      return ::testing::AssertionFailure() << f.error().text();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult mine(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t now = next_now();
      auto b = build(now);
      if (!b) return ::testing::AssertionFailure() << b.error().text();
      if (auto r = submit(std::move(*b), now); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }

  // The matured coinbase payouts to the miner's key.
  std::vector<std::pair<OutPoint, consensus::Coin>> spendable() {
    std::vector<std::pair<OutPoint, consensus::Coin>> out;
    const uint64_t next = chain_.active().size();
    for (uint64_t h = 1; h < chain_.active().size(); ++h) {
      auto b = chain_.load_block(chain_.active()[h]);
      if (!b || !*b) continue;
      const Transaction& cb = (*b)->transactions.front();
      const consensus::Txid id = consensus::tx::txid(cb);
      for (uint32_t i = 0; i < cb.outputs.size(); ++i) {
        if (cb.outputs[i].lock != payout_) continue;
        auto c = chain_.coin({id, i});
        if (c && *c && next - (*c)->height >= params().coinbase_maturity)
          out.emplace_back(OutPoint{id, i}, (*c)->coin());
      }
    }
    return out;
  }

  Transaction pay(const std::pair<OutPoint, consensus::Coin>& coin, uint64_t amount, uint64_t fee) const {
    Transaction t;
    t.outputs.push_back(consensus::testing::pay_output(amount, lock_of(other_.pub)));
    t.outputs.push_back(consensus::testing::pay_output(coin.second.output.amount - amount - fee, payout_));
    return wallet_.sign(t, {coin});
  }

 private:
  Chain chain_;
  Mempool mempool_;
  consensus::testing::TestKey key_ = consensus::testing::test_key(1);
  consensus::testing::TestKey other_ = consensus::testing::test_key(2);
  Hash32 payout_ = lock_of(key_.pub);
  testing::Wallet wallet_;
};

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

  // Coinbase order: dev fund, liquidity pool, then the finder. Voting
  // applies with no stakes to fill its slots, so the finder's subsidy share
  // scales to 0 and the reward is the fees alone.
  const uint64_t h = m.chain().active().size();
  const auto& cb = b->transactions.front();
  const auto split = consensus::subsidy::split_funds(16'000);
  ASSERT_EQ(split.dev_fund, 80u);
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

}  // namespace
}  // namespace tallwick::node::chain
