// ChainSources for tests and benchmarks: a stub whose answers are all
// harmless (nothing known, nothing pending, nothing relayed), a source over
// the consensus regtest chain harness that answers from its active chain and
// keeps its own pending list, and one that passes every call on.
#pragma once

#include <string>
#include <utility>

#include "components/chain-source/chain_source.h"
#include "components/consensus/rules/chain_testing.h"
#include "components/consensus/rules/validate_tx.h"

namespace tallwick::chain_source::testing {

// Knows no block, no coin and nothing pending, and relays nothing; a
// test's source overrides the answers it gives.
class StubSource : public ChainSource {
 public:
  SourceResult<Tip> tip() override { return Tip{}; }
  SourceResult<std::optional<BlockId>> id_at(uint64_t) override { return std::optional<BlockId>(); }
  SourceResult<std::optional<HeaderInfo>> header_info(const BlockId&) override {
    return std::optional<HeaderInfo>();
  }
  SourceResult<std::optional<BlockFilter>> block_filter(const BlockId&) override {
    return std::optional<BlockFilter>();
  }
  SourceResult<std::optional<Block>> block(const BlockId&) override { return std::optional<Block>(); }
  SourceResult<bool> block_votes(const BlockId&) override { return false; }
  SourceResult<std::vector<Transaction>> pending() override { return std::vector<Transaction>{}; }
  SourceResult<Txid> submit_tx(const Transaction&) override {
    return fail(SourceError{SourceError::Kind::Failed, "read only"});
  }
  SourceResult<CoinState> coin(const OutPoint&) override { return CoinState::cannot_tell(); }
  SourceResult<std::vector<Evidence>> block_part(const BlockId&) override { return std::vector<Evidence>{}; }
  SourceResult<std::optional<std::vector<BlsKey48>>> period_state(const BlockId&) override {
    return std::optional<std::vector<BlsKey48>>();
  }
};

// Mines one block on the harness's tip paying the finder's share to `finder`
// and holding `txs`; with no stakes to vote it waits out the vote cap. The
// refusal text, if the chain refuses it.
inline std::optional<std::string> mine_block(consensus::chain_testing::Chain& chain, const Hash32& finder,
                                             std::vector<Transaction> txs = {}) {
  consensus::chain_testing::BlockPlan plan;
  plan.finder_lock = finder;
  plan.transactions = std::move(txs);
  if (consensus::stake::voting_active_at(chain.height() + 1, chain.params()))
    plan.time_step = chain.params().vote_wait_cap_secs;
  auto r = chain.store_and_connect(chain.make_block(plan));
  if (!r) return r.error().text();
  return std::nullopt;
}

class MemoryChainSource final : public StubSource {
 public:
  explicit MemoryChainSource(consensus::chain_testing::Chain& chain) : chain_(chain) {}

  // While set, every call fails with this text (an unreachable network).
  void fail_with(std::optional<std::string> text) { failure_ = std::move(text); }
  // Drops pending transactions that the chain now holds or that no longer fit its coins.
  void forget_pending() { pending_.clear(); }

  SourceResult<Tip> tip() override {
    if (failure_) return down();
    return Tip{chain_.height(), chain_.tip().id};
  }

  SourceResult<std::optional<BlockId>> id_at(uint64_t height) override {
    if (failure_) return down();
    if (height > chain_.height()) return std::optional<BlockId>();
    return std::optional<BlockId>(chain_.at(height).id);
  }

  SourceResult<std::optional<HeaderInfo>> header_info(const BlockId& id) override {
    if (failure_) return down();
    const auto* s = chain_.find(id);
    if (!s) return std::optional<HeaderInfo>();
    HeaderInfo info{s->block.header, s->height, 0, s->block.proof.hash()};
    for (const auto* p = s;; p = chain_.find(p->block.header.prev_id)) {
      info.chain_work += consensus::pow::work_from_bits(p->block.header.bits);
      if (p->height == 0) break;
    }
    return std::optional<HeaderInfo>(std::move(info));
  }

  SourceResult<std::optional<BlockFilter>> block_filter(const BlockId& id) override {
    if (failure_) return down();
    const auto* s = chain_.find(id);
    if (!s) return std::optional<BlockFilter>();
    return std::optional<BlockFilter>(consensus::filter::block_filter(s->block));
  }

  SourceResult<std::optional<Block>> block(const BlockId& id) override {
    if (failure_) return down();
    const auto* s = chain_.find(id);
    if (!s) return std::optional<Block>();
    return std::optional<Block>(s->block);
  }

  SourceResult<bool> block_votes(const BlockId& id) override {
    if (failure_) return down();
    const auto* s = on_active(id);
    if (!s || s->height == chain_.height()) return false;
    return chain_.at(s->height + 1).outcome == consensus::VoteOutcome::CancelsParent;
  }

  SourceResult<std::vector<Transaction>> pending() override {
    if (failure_) return down();
    return pending_;
  }

  // Admits what the next block could hold: the chain's own input checks at
  // the tip's coins.
  SourceResult<Txid> submit_tx(const Transaction& tx) override {
    if (failure_) return down();
    if (auto r = consensus::validate::check_tx_sanity(tx); !r) return refused(r.error().text());
    const auto& coins = chain_.tip().state.coins;
    if (auto r = consensus::validate::check_tx_inputs(tx, coins, chain_.height() + 1, chain_.params()); !r)
      return refused(r.error().text());
    pending_.push_back(tx);
    return consensus::tx::txid(tx);
  }

  SourceResult<CoinState> coin(const OutPoint& outpoint) override {
    if (failure_) return down();
    const auto& state = chain_.tip().state;
    if (!consensus::validate::coin_view_lookup(state.coins, outpoint)) return CoinState::gone();
    const auto* u = state.ffg.unbonding.find(outpoint);
    if (!u) return CoinState::free();
    if (u->withdrawable_epoch == consensus::kFfgUnset) return CoinState::pending();
    return CoinState::at_epoch(u->withdrawable_epoch);
  }

  SourceResult<std::vector<Evidence>> block_part(const BlockId& id) override {
    if (failure_) return down();
    const auto* s = chain_.find(id);
    if (!s) return std::vector<Evidence>();
    return s->block.evidence;
  }

  SourceResult<std::optional<std::vector<BlsKey48>>> period_state(const BlockId& id) override {
    if (failure_) return down();
    const auto* s = on_active(id);
    if (!s) return std::optional<std::vector<BlsKey48>>();
    std::vector<BlsKey48> keys(s->state.ffg.banned.begin(), s->state.ffg.banned.end());
    return std::optional<std::vector<BlsKey48>>(std::move(keys));
  }

 private:
  Unexpected<SourceError> down() const { return fail(SourceError{SourceError::Kind::Failed, *failure_}); }
  static Unexpected<SourceError> refused(std::string text) {
    return fail(SourceError{SourceError::Kind::Failed, "not relayed: " + std::move(text)});
  }
  const consensus::chain_testing::Stored* on_active(const BlockId& id) const {
    const auto* s = chain_.find(id);
    if (!s || s->height > chain_.height() || chain_.at(s->height).id != id) return nullptr;
    return s;
  }

  consensus::chain_testing::Chain& chain_;
  std::vector<Transaction> pending_;
  std::optional<std::string> failure_;
};

// Passes every call on to `inner`; a test overrides only the answers it changes.
class ForwardingSource : public StubSource {
 public:
  explicit ForwardingSource(ChainSource& inner) : inner(inner) {}

  SourceResult<Tip> tip() override { return inner.tip(); }
  SourceResult<std::optional<BlockId>> id_at(uint64_t height) override { return inner.id_at(height); }
  SourceResult<std::optional<HeaderInfo>> header_info(const BlockId& id) override {
    return inner.header_info(id);
  }
  SourceResult<std::optional<BlockFilter>> block_filter(const BlockId& id) override {
    return inner.block_filter(id);
  }
  SourceResult<std::optional<Block>> block(const BlockId& id) override { return inner.block(id); }
  SourceResult<bool> block_votes(const BlockId& id) override { return inner.block_votes(id); }
  SourceResult<std::vector<Transaction>> pending() override { return inner.pending(); }
  SourceResult<Txid> submit_tx(const Transaction& tx) override { return inner.submit_tx(tx); }
  SourceResult<CoinState> coin(const OutPoint& outpoint) override { return inner.coin(outpoint); }
  SourceResult<std::vector<Evidence>> block_part(const BlockId& id) override { return inner.block_part(id); }
  SourceResult<std::optional<std::vector<BlsKey48>>> period_state(const BlockId& id) override {
    return inner.period_state(id);
  }

  ChainSource& inner;
};

}  // namespace tallwick::chain_source::testing
