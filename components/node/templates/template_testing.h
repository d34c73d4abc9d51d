// A node chain in memory that mines its own templates, with the miner's
// key to pay from.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <utility>
#include <vector>

#include "components/consensus/pow/pow.h"
#include "components/consensus/stake/stake.h"
#include "components/node/pools/mempool.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"
#include "components/node/templates/template.h"

namespace tallwick::node::chain::testing {

using consensus::Block;
using consensus::OutPoint;
using consensus::Transaction;

// Mines the node's templates and keeps the coins paid to its key.
class TemplateMiner {
 public:
  // Starts on an in-memory regtest chain; pass a chain to the other constructor to begin from
  // blocks already stored.
  explicit TemplateMiner(uint64_t cap = Mempool::kDefaultCapBytes)
      : TemplateMiner(memory_chain(regtest_params()), cap) {}
  // The key is handed to the wallet in the body, once every member has been built, so pay() can
  // sign for coins locked to payout_.
  TemplateMiner(Chain chain, uint64_t cap) : chain_(std::move(chain)), mempool_(cap) { wallet_.add(key_); }

  Chain& chain() { return chain_; }
  Mempool& mempool() { return mempool_; }
  const Hash32& payout() const { return payout_; }
  const Wallet& wallet() const { return wallet_; }
  Hash32 other_lock() const { return lock_of(other_.pub); }
  const consensus::testing::TestKey& other_key() const { return other_; }

  // The next block's clock: a minute after the tip, or the vote wait once
  // voting applies without enough stakes.
  uint64_t next_now() const {
    const uint64_t tip_time = chain_.index_entry(chain_.tip())->header.time;
    // The active list starts at height 0, so its size is the next block's height: with the tip at
    // 7, voting is looked up for height 8.
    const bool voting = consensus::stake::voting_active_at(chain_.active().size(), regtest_params());
    return tip_time + (voting ? regtest_params().vote_wait_cap_secs : 60);
  }

  Result<Block, TemplateError> build(uint64_t now, std::span<const consensus::Vote> votes = {},
                                     uint8_t algo = 0) {
    // The reward is locked to payout_, which is how spendable() recognises it later.
    return build_block_template(chain_, mempool_, payout_, now, votes, algo, {});
  }

  // Grinds, stores and expects the tip to move onto the block.
  ::testing::AssertionResult submit(Block b, uint64_t now) {
    // Grinding rewrites the header, so the block is taken by value and its id is read only after
    // this step.
    if (!consensus::pow::grind_nonce(b.header, regtest_params()))
      return ::testing::AssertionFailure() << "no nonce";
    const uint64_t before = chain_.tip_height();
    auto r = store_block(chain_, b, now);
    if (!r) return ::testing::AssertionFailure() << "height " << before + 1 << ": " << r.error().text();
    // A block can be stored without winning the tip, so a successful store alone does not pass.
    if (chain_.tip() != b.id()) return ::testing::AssertionFailure() << "the tip did not move";
    // The pool must hear which blocks joined and left the chain before the next build() draws on
    // it.
    if (r->change) mempool_.refresh_after_block(r->change->connected, r->change->disconnected, chain_);
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult feed(std::span<const Block> blocks) {
    // Blocks go in as given, each with its own time as the clock. No nonce is ground, the tip is
    // not checked and the pool is not refreshed.
    for (const Block& b : blocks)
      if (auto r = store_block(chain_, b, b.header.time); !r)
        return ::testing::AssertionFailure() << r.error().text();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult mine(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // One clock value serves both the template and its storing. The loop stops at the first
      // failure, leaving the earlier blocks in place.
      const uint64_t now = next_now();
      auto b = build(now);
      if (!b) return ::testing::AssertionFailure() << b.error().text();
      if (auto r = submit(std::move(*b), now); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }

  // The miner's unspent coins that a transaction on the tip may spend.
  std::vector<std::pair<OutPoint, consensus::Coin>> spendable() {
    std::vector<std::pair<OutPoint, consensus::Coin>> out;
    const uint64_t next = chain_.active().size();
    for (uint64_t h = 1; h < chain_.active().size(); ++h) {
      auto b = chain_.load_block(chain_.active()[h]);
      if (!b || !*b) continue;
      for (const Transaction& t : (*b)->transactions) {
        const consensus::Txid id = consensus::tx::txid(t);
        for (uint32_t i = 0; i < t.outputs.size(); ++i) {
          if (t.outputs[i].lock != payout_ || !t.outputs[i].kind.is<consensus::OutputKind::Pay>()) continue;
          // The block only shows that the output was once made; the coin set tells whether it is
          // still unspent.
          auto c = chain_.coin({id, i});
          if (!c || !*c || (*c)->output.amount < 100'000) continue;
          // With a maturity of 100, a coinbase from height 8 is first listed when the next block
          // is 108.
          if ((*c)->coinbase && next - (*c)->height < regtest_params().coinbase_maturity) continue;
          out.emplace_back(OutPoint{id, i}, (*c)->coin());
        }
      }
    }
    return out;
  }

  // Amount plus fee must not exceed the coin, because the change is an unsigned subtraction. A
  // coin of 1,000,000 paying 300,000 with a fee of 1,000 returns 699,000 in output 1.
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
  // Computed from key_, so key_ must stay declared above it.
  Hash32 payout_ = lock_of(key_.pub);
  Wallet wallet_;
};

}  // namespace tallwick::node::chain::testing
