/*
 * Applies a block's stake changes and slashing evidence to the finality state, and takes the stake
 * changes back when a child cancels the block. ffg_stake_changes turns transactions into a list,
 * apply_block_stakes plays that list and records an FfgDiff, and apply_evidence reads that diff to
 * flag burns of things the same block created. cancel_parent_stakes later consumes the diff and
 * the parent's burns. These three operations build their result in a copy named `next` and move it
 * into the caller's state as the last step, which is what keeps a refused block from leaving
 * traces.
 */
#include "components/consensus/stake/ffg_changes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "components/consensus/model/bls.h"
#include "components/consensus/stake/ffg_signing.h"

namespace tallwick::consensus {

namespace {

BlockRuleError bad(const char* reason) {
  return BlockRuleError::with_reason(BlockRuleError::Kind::BadFinalityData, reason);
}

// Height 23 with an epoch length of 5 is epoch 4. A zero length is fatal here, ahead of the
// division.
uint64_t epoch_of(const Params& params, uint64_t height) {
  if (params.ffg_epoch_length == 0) TW_FATAL("epoch length is zero");
  return height / params.ffg_epoch_length;
}

uint32_t clamp_height(uint64_t h) {
  return h > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(h);
}

// Saturates at kFfgUnset instead of wrapping; epoch 12 gives 14.
uint64_t plus_two(uint64_t e) { return e > kFfgUnset - 2 ? kFfgUnset : e + 2; }

// Statuses whose amount can still be burned. Unstaking is left out because the unstake has put its
// value into Unbonding entries, which are burned on their own; counting both would burn it twice.
bool live(StakeStatus s) {
  return s == StakeStatus::Pending || s == StakeStatus::ActivationQueued || s == StakeStatus::Active;
}

// Marks a stake exited no later than `exit_by`; the amount counts as burned
// when the stake was still live.
bool exit_stake(FfgState& state, const OutPoint& op, uint64_t exit_by) {
  bool was_live = false;
  state.stakes.update(op, [&](FfgStake& s) {
    // Read before the status is overwritten, so a second call on the same stake returns false and
    // its amount is not counted again.
    was_live = live(s.status);
    // min keeps an earlier exit: with exit_by 6, a stake leaving at 5 stays at 5 and an unset one
    // becomes 6.
    s.exit_epoch = std::min(s.exit_epoch, exit_by);
    s.status = StakeStatus::Exited;
  });
  return was_live;
}

Result<void, BlockRuleError> add_burned(FfgState& state, uint64_t amount) {
  // The builtin stores the wrapped sum even when it reports overflow, so callers pass the working
  // copy, which they drop on failure.
  if (__builtin_add_overflow(state.burned_total, amount, &state.burned_total))
    return fail(bad("burned total overflows"));
  return {};
}

Result<void, BlockRuleError> apply_change(FfgState& s, const FfgStakeChange::NewStake& c, uint32_t height,
                                          std::set<std::pair<Txid, BlsKey48>>& seen, FfgDiff& diff) {
  if (s.banned.contains(c.key)) return fail(bad("a stake with a burned key"));
  FfgStake st;
  st.outpoint = c.outpoint;
  st.key = c.key;
  st.amount = c.amount;
  st.status = StakeStatus::Pending;
  st.created_height = height;
  s.stakes.set(c.outpoint, st);
  // One raise per transaction, however many of its outputs name the key.
  if (seen.emplace(c.outpoint.txid, c.key).second) {
    const uint32_t* count = s.proven.find(c.key);
    const uint32_t next = !count ? 1 : *count == std::numeric_limits<uint32_t>::max() ? *count : *count + 1;
    s.proven.set(c.key, next);
    // One entry per raise, so undo lowers the count once for each; a key staked by two
    // transactions is listed twice.
    diff.proven_keys.push_back(c.key);
  }
  diff.added_stakes.push_back(c.outpoint);
  return {};
}

Result<void, BlockRuleError> apply_change(FfgState& s, const FfgStakeChange::Unstake& c, uint32_t height,
                                          FfgDiff& diff) {
  if (c.inputs.empty()) return fail(bad("an unstake of nothing"));
  // Taken from the first input and given to the Unbonding entries, which is why the inputs must
  // share one key and may not be empty.
  BlsKey48 common_key{};
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    const FfgStake* st = s.stakes.find(c.inputs[i]);
    if (!st) return fail(bad("an unknown stake spent"));
    if (i == 0)
      common_key = st->key;
    else if (st->key != common_key)
      return fail(bad("an unstake spends stakes of several keys"));
    // The whole old stake is saved before the update. If an input is listed twice, the second copy
    // already says Unstaking, and undoing newest first ends on the original.
    diff.replaced_stakes.push_back(*st);
    s.stakes.update(c.inputs[i], [&](FfgStake& x) {
      x.status = StakeStatus::Unstaking;
      x.unstake_height = height;
      x.unstake_txid = c.txid;
    });
  }
  for (const auto& [op, amount] : c.unbonding) {
    // With kFfgUnset as its withdrawable epoch the output cannot be spent until a real epoch is
    // set.
    s.unbonding.set(op, FfgUnbonding{op, c.txid, common_key, amount, kFfgUnset});
    diff.added_unbonding.push_back(op);
  }
  return {};
}

Result<void, BlockRuleError> apply_change(FfgState& s, const FfgStakeChange::UnbondingSpend& c,
                                          uint64_t epoch, FfgDiff& diff) {
  const FfgUnbonding* u = s.unbonding.find(c.outpoint);
  // ffg_stake_changes emits a spend for every input, so an outpoint with no entry is an ordinary
  // input or a stake and needs no change here.
  if (!u) return {};
  if (u->withdrawable_epoch > epoch)
    return fail(bad("an Unbonding output spent before its withdrawable epoch"));
  diff.removed_unbonding.push_back(*u);
  s.unbonding.erase(c.outpoint);
  return {};
}

// A key needs either a count in `proven` or an inline proof, not both. Possession is settled
// before the aggregate signatures are checked, because an aggregate says little about a key whose
// owner has not shown its secret: such a key can be built to cancel out the others.
Result<void, BlockRuleError> verify_evidence(const FfgState& s, const Params& params, const Evidence& ev) {
  std::set<BlsKey48> named(ev.first.keys.begin(), ev.first.keys.end());
  named.insert(ev.second.keys.begin(), ev.second.keys.end());
  for (const BlsKey48& k : named)
    if (!ffg::valid_bls_key(k)) return fail(bad("evidence names an invalid key"));
  for (const InlineProof& p : ev.proofs)
    if (s.proven.contains(p.key)) return fail(bad("an inline proof for a proven key"));
  for (const BlsKey48& k : named) {
    if (s.proven.contains(k)) continue;
    const bool has_proof =
        std::any_of(ev.proofs.begin(), ev.proofs.end(), [&](const InlineProof& p) { return p.key == k; });
    if (!has_proof) return fail(bad("evidence names a key with no proof of possession"));
  }
  for (const InlineProof& p : ev.proofs)
    if (!ffg::valid_bls_key(p.key) || !ffg::valid_bls_signature(p.signature) ||
        !ffg::verify_pop(p.key, p.signature))
      return fail(bad("evidence inline proof"));
  for (const EvidenceVote* v : {&ev.first, &ev.second}) {
    // The same "vote" message that apply_attestations verifies, so a signature made for an
    // attestation serves as evidence unchanged.
    const Hash32 msg = ffg_signing_hash(params, "vote", v->data.to_bytes());
    if (!ffg::verify_aggregate(v->keys, msg, v->signature)) return fail(bad("evidence signature"));
  }
  return {};
}

// What each key holds in one pass over the stakes and the Unbonding outputs:
// its stakes (any status) and its outputs not yet withdrawable, in map order.
struct Holdings {
  std::vector<std::pair<OutPoint, uint64_t>> stakes;
  std::vector<std::pair<OutPoint, uint64_t>> unbonding;
  // Set by a live stake or a listed Unbonding output; without it there is nothing to burn for the
  // key.
  bool slashable = false;
};

std::map<BlsKey48, Holdings> holdings_of(const FfgState& s, const std::vector<BlsKey48>& keys,
                                         uint64_t epoch) {
  std::map<BlsKey48, Holdings> out;
  // Banned keys get no entry, so evidence against them alone is refused as burning nothing.
  for (const BlsKey48& k : keys)
    if (!s.banned.contains(k)) out.emplace(k, Holdings{});
  if (out.empty()) return out;
  for (const auto& [op, st] : s.stakes) {
    auto it = out.find(st.key);
    if (it == out.end()) continue;
    // Stakes that are not live are listed too, because apply_evidence still has to mark them
    // Exited.
    it->second.stakes.emplace_back(op, st.amount);
    if (live(st.status)) it->second.slashable = true;
  }
  for (const auto& [op, u] : s.unbonding) {
    if (u.withdrawable_epoch <= epoch) continue;
    auto it = out.find(u.key);
    if (it == out.end()) continue;
    it->second.unbonding.emplace_back(op, u.amount);
    it->second.slashable = true;
  }
  return out;
}

}  // namespace

namespace ffg_state {

Result<FfgDiff, BlockRuleError> apply_block_stakes(FfgState& state, const Params& params, uint64_t height,
                                                   std::span<const FfgStakeChange> changes) {
  const uint64_t epoch = epoch_of(params, height);
  const uint32_t h = clamp_height(height);
  FfgState next = state;
  FfgDiff diff;
  std::set<std::pair<Txid, BlsKey48>> seen;
  for (const FfgStakeChange& change : changes) {
    if (const auto* c = std::get_if<FfgStakeChange::NewStake>(&change.value)) {
      TW_TRY(apply_change(next, *c, h, seen, diff));
    } else if (const auto* u = std::get_if<FfgStakeChange::Unstake>(&change.value)) {
      TW_TRY(apply_change(next, *u, h, diff));
    } else {
      TW_TRY(apply_change(next, std::get<FfgStakeChange::UnbondingSpend>(change.value), epoch, diff));
    }
  }
  state = std::move(next);
  return diff;
}

void undo_block_stakes(FfgState& state, FfgDiff&& diff) {
  // The lists are undone in this order so that entries found in two of them come out right: a
  // stake created and unstaked in the same block is first set back from replaced_stakes and then
  // erased through added_stakes. The other way round it would survive.
  for (auto it = diff.removed_unbonding.rbegin(); it != diff.removed_unbonding.rend(); ++it)
    state.unbonding.set(it->outpoint, *it);
  for (auto it = diff.added_unbonding.rbegin(); it != diff.added_unbonding.rend(); ++it)
    state.unbonding.erase(*it);
  for (auto it = diff.replaced_stakes.rbegin(); it != diff.replaced_stakes.rend(); ++it)
    state.stakes.set(it->outpoint, *it);
  for (auto it = diff.added_stakes.rbegin(); it != diff.added_stakes.rend(); ++it) state.stakes.erase(*it);
  for (auto it = diff.proven_keys.rbegin(); it != diff.proven_keys.rend(); ++it) {
    const uint32_t* count = state.proven.find(*it);
    if (!count) continue;
    // The last raise erases the key instead of storing 0, since verify_evidence treats presence
    // alone as proven.
    if (*count <= 1)
      state.proven.erase(*it);
    else
      state.proven.set(*it, *count - 1);
  }
  diff = FfgDiff{};
}

Result<std::vector<FfgBurn>, BlockRuleError> cancel_parent_stakes(FfgState& state, const Params& params,
                                                                  uint64_t height, FfgDiff&& parent_diff,
                                                                  std::span<const FfgBurn> parent_burns) {
  const uint64_t exit_by = plus_two(epoch_of(params, height));
  // Collected first, because the undo below consumes the diff.
  std::vector<OutPoint> unstaked;
  unstaked.reserve(parent_diff.replaced_stakes.size());
  for (const FfgStake& s : parent_diff.replaced_stakes) unstaked.push_back(s.outpoint);

  FfgState next = state;
  undo_block_stakes(next, std::move(parent_diff));
  for (const FfgBurn& b : parent_burns) {
    // The undo has removed what the parent created, so burns of it leave the total; 500 burned
    // less a same-block 300 gives 200. Burns of older stakes stay.
    if (b.same_block != 1) continue;
    if (next.burned_total < b.amount) return fail(bad("burned total underflows"));
    next.burned_total -= b.amount;
  }
  std::vector<FfgBurn> burns;
  for (const OutPoint& op : unstaked) {
    const FfgStake* s = next.stakes.find(op);
    // The parent's evidence may have banned a key whose stake was Unstaking; the undo can make
    // that stake live again, so it must be burned now.
    if (!s || !next.banned.contains(s->key)) continue;
    const uint64_t amount = s->amount;
    if (exit_stake(next, op, exit_by)) {
      TW_TRY(add_burned(next, amount));
      burns.push_back(FfgBurn{amount, op, 0});
    }
  }
  state = std::move(next);
  return burns;
}

Result<std::vector<FfgBurn>, BlockRuleError> apply_evidence(FfgState& state, const Params& params,
                                                            uint64_t height, const Evidence& evidence,
                                                            const FfgDiff& block_diff, bool verify) {
  const uint64_t epoch = epoch_of(params, height);
  if (!state.finality_since) return fail(bad("evidence before finality has switched on"));
  // With finality_since 10 the floor is 9; 0 stays 0 because subtracting would wrap.
  const uint64_t floor_epoch = *state.finality_since == 0 ? 0 : *state.finality_since - 1;
  if (std::min(evidence.first.data.target_epoch, evidence.second.data.target_epoch) < floor_epoch)
    return fail(bad("evidence for votes finality never counted"));
  if (verify) TW_TRY(verify_evidence(state, params, evidence));

  const std::set<BlsKey48> second(evidence.second.keys.begin(), evidence.second.keys.end());
  std::vector<BlsKey48> offenders;
  for (const BlsKey48& k : evidence.first.keys)
    if (second.contains(k)) offenders.push_back(k);

  const std::map<BlsKey48, Holdings> held = holdings_of(state, offenders, epoch);
  const bool effective =
      std::any_of(held.begin(), held.end(), [](const auto& e) { return e.second.slashable; });
  if (!effective) return fail(bad("evidence burns nothing"));

  const std::set<OutPoint> new_stakes(block_diff.added_stakes.begin(), block_diff.added_stakes.end());
  const std::set<OutPoint> new_unbonding(block_diff.added_unbonding.begin(),
                                         block_diff.added_unbonding.end());
  const uint64_t exit_by = plus_two(epoch);
  FfgState next = state;
  std::vector<FfgBurn> burns;
  for (const BlsKey48& key : offenders) {
    if (next.banned.contains(key)) continue;  // banned before, or named twice by the first vote
    next.banned.insert(key);
    // The lookup cannot miss: `next.banned` began as `state.banned`, and holdings_of leaves out
    // just the keys in the latter.
    const Holdings& h = held.at(key);
    const std::size_t first_burn = burns.size();
    for (const auto& [op, amount] : h.stakes)
      if (exit_stake(next, op, exit_by))
        burns.push_back(FfgBurn{amount, op, uint8_t(new_stakes.contains(op))});
    for (const auto& [op, amount] : h.unbonding) {
      next.unbonding.erase(op);
      burns.push_back(FfgBurn{amount, op, uint8_t(new_unbonding.contains(op))});
    }
    for (std::size_t i = first_burn; i < burns.size(); ++i) TW_TRY(add_burned(next, burns[i].amount));
  }
  state = std::move(next);
  return burns;
}

}  // namespace ffg_state

namespace chain {
namespace {

// Only an Unbonding or Stake output names its transaction.
bool names_its_txid(const Transaction& t) {
  return std::any_of(t.outputs.begin(), t.outputs.end(), [](const TxOutput& o) {
    return o.kind.is<OutputKind::Unbonding>() || o.kind.is<OutputKind::Stake>();
  });
}

}  // namespace

std::vector<FfgStakeChange> ffg_stake_changes(std::span<const Transaction> transactions) {
  std::vector<FfgStakeChange> out;
  std::size_t inputs = 0;
  for (const Transaction& t : transactions) inputs += t.inputs.size();
  out.reserve(inputs);
  for (const Transaction& t : transactions) {
    // A transaction without inputs yields nothing, even if it has a stake output.
    if (t.inputs.empty()) continue;
    for (const TxInput& in : t.inputs) out.push_back({FfgStakeChange::UnbondingSpend{in.prev}});
    if (!names_its_txid(t)) continue;
    const Txid id = tx::txid(t);
    FfgStakeChange::Unstake unstake;
    unstake.txid = id;
    for (uint32_t i = 0; i < t.outputs.size(); ++i)
      if (t.outputs[i].kind.is<OutputKind::Unbonding>())
        unstake.unbonding.emplace_back(OutPoint{id, i}, t.outputs[i].amount);
    if (!unstake.unbonding.empty()) {
      // All inputs are named, so a transaction making Unbonding outputs is refused at apply time
      // if one of its inputs is not a known stake.
      for (const TxInput& in : t.inputs) unstake.inputs.push_back(in.prev);
      out.push_back({std::move(unstake)});
    }
    for (uint32_t i = 0; i < t.outputs.size(); ++i)
      if (const auto* st = t.outputs[i].kind.get<OutputKind::Stake>())
        out.push_back({FfgStakeChange::NewStake{OutPoint{id, i}, t.outputs[i].amount, st->finality_key}});
  }
  return out;
}

std::vector<FfgStakeChange> ffg_stake_changes(const Block& block) {
  return ffg_stake_changes(block.transactions);
}

}  // namespace chain
}  // namespace tallwick::consensus
