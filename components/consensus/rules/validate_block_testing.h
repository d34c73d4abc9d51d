// Test and benchmark helpers for the block rules: a regtest chain of one
// block (the genesis) and a valid child block paying real signed
// transactions, accepted through validate::connect_block.
#pragma once

#include <functional>
#include <limits>
#include <vector>

#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/model/subsidy.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/pow/pow_testing.h"
#include "components/consensus/rules/connect_block.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/consensus/stake/genesis.h"
#include "components/consensus/stake/reward.h"
#include "components/consensus/stake/vote.h"

namespace tallwick::consensus::testing {

inline constexpr uint64_t kCoin = 100'000'000;

inline Hash32 key_lock(const TestKey& k) { return tx::lock_id_v0(tx::single_key_condition(k.pub)); }

// Alice's key signs every spend of the fixture.
inline const TestKey& alice() {
  static const TestKey k = test_key(1);
  return k;
}
inline const TestKey& bob() {
  static const TestKey k = test_key(2);
  return k;
}

// Signs input i of `t`, which spends an output of alice's.
inline void sign_input(Transaction& t, std::size_t i, const TxOutput& spent, const Params& params) {
  const Txid txid = tx::txid(t);
  const Hash32 h = tx::sighash_v1(tx::magic_u32(params.magic), txid, static_cast<uint32_t>(i), spent);
  t.inputs[i].witness = Witness(Witness::Plain{1, {alice().pub}, {{0, sign(alice(), h)}}});
}

// One input of alice's paying `outputs` (amounts to bob), signed.
inline Transaction payment(const OutPoint& prev, const TxOutput& spent, const std::vector<uint64_t>& outputs,
                           const Params& params) {
  Transaction t;
  t.inputs.push_back(TxInput{prev, Witness{}});
  for (uint64_t a : outputs) t.outputs.push_back(pay_output(a, key_lock(bob())));
  sign_input(t, 0, spent, params);
  return t;
}

// The coinbase outputs for a reward T and the block's voter rewards.
inline std::vector<TxOutput> coinbase_outputs(uint64_t reward, const VoterRewards& voters,
                                              const Params& params, const Hash32& finder_lock) {
  const subsidy::FundSplit split = subsidy::split_funds(reward);
  const uint64_t fund = split.dev_fund + voters.slot_fund_cut * voters.voters.size();
  std::vector<TxOutput> outs{pay_output(fund, params.dev_fund_lock_id),
                             pay_output(fund, params.lp_fund_lock_id)};
  for (const auto& p : reward::split_by_commission(voters)) outs.push_back(pay_output(p.amount, p.lock_id));
  if (split.rest) outs.push_back(pay_output(split.rest, finder_lock));
  return outs;
}

// A regtest chain at its genesis and the context its child is checked in.
struct ChainFixture {
  Params params = Params::for_network(Network::Regtest);
  Block parent;
  BlockId parent_id{};
  PowHistory history;
  std::vector<uint64_t> times;
  Hash32 chain_seed = filled32(0x5e);
  Hash32 parent_filter_header{};
  uint64_t local_time = 0;
  CoinView view;    // coins the child's transactions spend
  StakeSet stakes;  // the voters' snapshot
  StakeSet staked;  // the unspent stakes after the parent
  FfgState ffg = FfgState::new_();
  DelegationState registry;
  DelegationWeights weights;
  Hash32 parent_seed = filled32(0x5d);
  uint64_t created_before = 0;  // units the chain created before the child
  CheckPool* pool = nullptr;    // the shared pool when null
  const CheckedSignatures* checked = nullptr;
  const CheckedSignatures* checked_txs = nullptr;  // the process's memo when null

  ChainFixture() {
    parent = genesis::genesis_block(params);
    parent_id = parent.id();
    if (!history.push_header(parent.header, 0, chain_seed)) std::abort();
    times = {parent.header.time};
    parent_filter_header = parent.header.filter_root;
    local_time = parent.header.time + 60;
  }

  uint64_t height() const { return history.next_height; }
  HeaderContext context() const { return HeaderContext{times, history, chain_seed}; }
  ParentBlock parent_block() const {
    return ParentBlock{parent_id, parent.header, parent_seed, parent_filter_header,
                       context(), created_before};
  }

  // Voting from the child's height on, with `voters` as its snapshot.
  void start_voting(StakeSet voters) {
    stakes = std::move(voters);
    stakes.snapshot = true;
    params.voting_start_floor = 0;
    params.voting_start_height = 0;
  }

  // A coin of alice's of `amount` at height 0.
  std::pair<OutPoint, TxOutput> fund(uint8_t n, uint64_t amount) {
    OutPoint op{filled32(n), 0};
    TxOutput out = pay_output(amount, key_lock(alice()));
    view[op] = Coin{out, 0, false};
    return {op, out};
  }

  // The child's header over the parent, ready for its roots and nonce.
  BlockHeader child_header() const {
    BlockHeader h;
    h.version = 5;
    h.prev_id = parent_id;
    h.time = parent.header.time + 60;
    h.bits = params.pow_limit_bits[0];
    h.algo = Algo::Sha256d;
    return h;
  }

  // Every rule on the child; without engines the child is a template.
  Result<BlockEffects, BlockRuleError> connect(const Block& b, PowCheckContext* pow) const;
  // The child's rewards for its votes and `fees`.
  Result<BlockReward, BlockRuleError> reward(std::span<const Vote> votes, uint64_t fees) const;

  // The roots of the block's contents, then a nonce that meets the bits; the
  // stake root is the chain store's to check.
  void seal(Block& b) const {
    b.header.merkle_root = block::merkle_root(b);
    b.header.filter_root = filter::filter_header(b, parent_filter_header);
    regrind(b);
  }

  // A fresh nonce over the header as it stands, roots untouched.
  void regrind(Block& b) const {
    if (!pow::grind_nonce(b.header, params)) std::abort();
  }

  // The coinbase paying `fees` and the rewards of a child carrying `votes`.
  Transaction coinbase(uint64_t fees, std::span<const Vote> votes = {}) const {
    const auto r = reward(votes, fees);
    if (!r) std::abort();
    Transaction cb;
    cb.lock_time = static_cast<uint32_t>(height());
    cb.outputs = coinbase_outputs(r->total, r->voters, params, key_lock(bob()));
    return cb;
  }

  // Pays the block's fees and votes afresh in its coinbase.
  void repay(Block& b) const {
    CoinView coins = view;
    uint64_t fees = 0;
    for (std::size_t i = 1; i < b.transactions.size(); ++i) {
      const Transaction& t = b.transactions[i];
      if (auto fee = validate::check_tx_inputs(t, coins, height(), params)) fees += *fee;
      const Txid id = tx::txid(t);
      for (uint32_t o = 0; o < t.outputs.size(); ++o)
        coins[OutPoint{id, o}] = Coin{t.outputs[o], height(), false};
    }
    b.transactions.front() = coinbase(fees, b.votes);
  }

  // A valid child paying `payments` transactions of 1 coin each (fee 0.001).
  Block child(std::size_t payments = 2) {
    Block b;
    b.header = child_header();
    uint64_t fees = 0;
    for (std::size_t i = 0; i < payments; ++i) {
      auto [op, out] = fund(static_cast<uint8_t>(1 + i), kCoin);
      b.transactions.push_back(payment(op, out, {kCoin / 2, kCoin / 2 - kCoin / 1000}, params));
      fees += kCoin / 1000;
    }
    b.transactions.insert(b.transactions.begin(), coinbase(fees));
    seal(b);
    return b;
  }
};

// The fixture's chain state through the interfaces the rules read.
class FixtureReads final : public StakeSource, public RegistrySource, public FinalitySource {
 public:
  explicit FixtureReads(const ChainFixture& f) : f_(f), coins_(f.view) {}
  ChainReads reads() const { return ChainReads{coins_, *this, *this, *this}; }

  const StakeSet& stakes() const override { return f_.staked; }
  StakeSet voters(uint64_t) const override { return f_.stakes; }
  const StakeSet& governing(uint64_t) const override { return f_.stakes; }

  RegistryMeta registry_counter() const override { return f_.registry.meta(); }
  std::optional<ServiceNodeEntry> service_node(const Key33& key) const override {
    return f_.registry.service_node(key);
  }
  std::optional<uint32_t> tombstone(const Key33& key) const override { return f_.registry.tombstone(key); }
  std::optional<PendingDelegation> pending_entry(const OutPoint& stake) const override {
    return f_.registry.find_pending(stake);
  }
  const DelegationWeights& weights() const override { return f_.weights; }
  std::pair<Hash32, uint32_t> root_after(const RegistryChanges& changes) const override {
    DelegationState after = f_.registry;
    for (const auto& [k, v] : changes.nodes) after.set_entry(k, v);
    for (const auto& [k, v] : changes.pending) after.set_pending(k, v);
    return delegation::registry_root(delegation::registry_summary(after));
  }

  std::optional<BlockId> ancestor_at(uint64_t height) const override {
    return height == 0 ? std::optional<BlockId>(f_.parent_id) : std::nullopt;
  }
  std::optional<Hash32> draw_seed_at(uint64_t height) const override {
    return height == 0 ? std::optional<Hash32>(f_.parent_seed) : std::nullopt;
  }
  const FfgState& state() const override { return f_.ffg; }
  const FfgDiff& parent_diff() const override { return diff_; }
  std::span<const FfgBurn> parent_burns() const override { return {}; }

 private:
  const ChainFixture& f_;
  CoinViewSource coins_;
  FfgDiff diff_;
};

inline Result<BlockEffects, BlockRuleError> ChainFixture::connect(const Block& b,
                                                                  PowCheckContext* pow) const {
  const FixtureReads r(*this);
  return validate::connect_block(b, parent_block(), r.reads(),
                                 ConnectOptions{local_time, pow, pool, checked, checked_txs}, params);
}

inline Result<BlockReward, BlockRuleError> ChainFixture::reward(std::span<const Vote> votes,
                                                                uint64_t fees) const {
  const FixtureReads r(*this);
  return validate::block_reward(parent_block(), votes, fees, r.reads(), params);
}

// The whole acceptance of a block as the chain store runs it. Gives the
// block's work.
inline Result<uint256_t, BlockRuleError> accept_block(const ChainFixture& f, const Block& b,
                                                      PowCheckContext& pow_context) {
  return TW_TRY(f.connect(b, &pow_context)).work;
}

}  // namespace tallwick::consensus::testing
