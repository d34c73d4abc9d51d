// Test and benchmark helpers for the block rules: a regtest chain of one
// block (the genesis) and a valid child block paying real signed
// transactions, with the chain store's acceptance order written out.
#pragma once

#include <functional>
#include <limits>
#include <vector>

#include "components/consensus/attestation.h"
#include "components/consensus/block_body.h"
#include "components/consensus/filter.h"
#include "components/consensus/genesis.h"
#include "components/consensus/pow.h"
#include "components/consensus/pow_testing.h"
#include "components/consensus/reward.h"
#include "components/consensus/subsidy.h"
#include "components/consensus/tx_spend.h"
#include "components/consensus/tx_testing.h"
#include "components/consensus/validate_block.h"
#include "components/consensus/validate_tx.h"
#include "components/consensus/vote.h"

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
  CoinView view;        // coins the child's transactions spend
  VoterRewards voters;  // the child's; inactive by default
  StakeSet stakes;      // the voters' snapshot
  bool voting_active = false;
  Hash32 parent_seed = filled32(0x5d);
  uint64_t created_before = 0;  // units the chain created before the child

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

  // A coin of alice's of `amount` at height 0.
  std::pair<OutPoint, TxOutput> fund(uint8_t n, uint64_t amount) {
    OutPoint op{filled32(n), 0};
    TxOutput out = pay_output(amount, key_lock(alice()));
    view[op] = Coin{out, 0, false};
    return {op, out};
  }

  uint64_t finder_share() const {
    return reward::scaled_finder_share(voters, subsidy::finder_share(height(), params).finder);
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

  // The roots of the block's contents, then a nonce that meets the bits.
  void seal(Block& b) const {
    b.header.merkle_root = block::merkle_root(b);
    b.header.filter_root = filter::filter_header(b, parent_filter_header);
    if (!pow::grind_nonce(b.header, params)) std::abort();
  }

  // A fresh nonce over the header as it stands, roots untouched.
  void regrind(Block& b) const {
    if (!pow::grind_nonce(b.header, params)) std::abort();
  }

  // The coinbase paying fees + the finder's share of this block.
  Transaction coinbase(uint64_t fees) const {
    Transaction cb;
    cb.lock_time = static_cast<uint32_t>(height());
    cb.outputs = coinbase_outputs(fees + finder_share(), voters, params, key_lock(bob()));
    return cb;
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

// The whole acceptance of a block as the chain store runs it, up to and
// including the chain store's own last checks (a cancelling block's
// contents, the stake root and the supply cap, stood in for by the fixture's
// expectations). Gives the block's work.
inline Result<uint256_t, BlockRuleError> accept_block(const ChainFixture& f, const Block& b,
                                                      PowCheckContext& pow_context,
                                                      const Hash32& expected_stake_root = Hash32{}) {
  using Kind = BlockRuleError::Kind;
  const uint64_t h = f.height();
  TW_TRY(validate::check_header(b.header, b.proof, f.parent_id, f.context(), f.local_time, pow_context,
                                f.params));
  TW_TRY(ffg::check_block_evidence(b, f.params));
  TW_TRY(validate::check_block_body(b, f.parent_filter_header));
  const uint256_t work = TW_TRY(validate::check_block_timing(b, f.parent.header, h, f.history, f.params));

  CoinView view = f.view;
  uint64_t fees = 0;
  for (std::size_t i = 1; i < b.transactions.size(); ++i) {
    const Transaction& t = b.transactions[i];
    const uint64_t fee = TW_TRY(validate::check_tx_in_block(t, i, view, h, f.params));
    if (__builtin_add_overflow(fees, fee, &fees)) return fail(BlockRuleError::of(Kind::RewardOverflow));
    for (const auto& in : t.inputs) view.erase(in.prev);
    const Txid id = tx::txid(t);
    for (std::size_t o = 0; o < t.outputs.size(); ++o)
      view[OutPoint{id, static_cast<uint32_t>(o)}] = Coin{t.outputs[o], h, false};
  }
  const uint64_t finder = f.finder_share();
  uint64_t reward;
  if (__builtin_add_overflow(fees, finder, &reward)) return fail(BlockRuleError::of(Kind::RewardOverflow));
  TW_TRY(validate::check_coinbase(b.transactions.front(), h, reward, f.params, f.voters));
  const VoteOutcome outcome =
      TW_TRY(vote::check_block_votes(b.votes, f.parent_id, f.parent_seed, f.parent.header.time, b.header.time,
                                     f.stakes, f.voting_active, f.params));
  if (outcome == VoteOutcome::CancelsParent && b.transactions.size() > 1)
    return fail(BlockRuleError::of(Kind::CancellingBlockHasTransactions));
  if (b.header.stake_root != expected_stake_root) return fail(BlockRuleError::of(Kind::BadStakeRoot));
  const uint64_t created = finder + f.voters.per_slot * f.voters.voters.size();
  if (created > kMaxSupply - std::min(f.created_before, kMaxSupply))
    return fail(BlockRuleError::of(Kind::SupplyCapExceeded));
  return work;
}

}  // namespace tallwick::consensus::testing
