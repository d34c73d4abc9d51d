/*
 * Checks finality votes at a block height and, at the start of an epoch, turns the recorded ones
 * into justified and finalized checkpoints. During an epoch apply_attestation validates a vote and
 * flags the validators behind it. begin_epoch then weighs those flags, updates liveness, moves
 * stake in and out and shifts the flags along by one epoch. Because of that shift, begin_epoch has
 * to run once per epoch, in order, before votes at the new epoch's heights are applied.
 */
#include "components/consensus/stake/ffg_epoch.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/checked.h"
#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/stake/ffg_signing.h"

namespace tallwick::consensus {

namespace {

using V = FfgValidator;

BlockRuleError bad(const char* reason) {
  return BlockRuleError::with_reason(BlockRuleError::Kind::BadFinalityData, reason);
}

// Stops on zero, since callers divide heights by the result.
uint64_t epoch_length(const Params& p) {
  if (p.ffg_epoch_length == 0) TW_FATAL("epoch length is zero");
  return p.ffg_epoch_length;
}

// Holds at 255, because a wrap to 0 would restart a long count of missed or waiting epochs.
uint8_t sat_inc(uint8_t v) { return v == 255 ? v : static_cast<uint8_t>(v + 1); }

bool same_checkpoint(uint64_t epoch, const BlockId& id, const FfgCheckpoint& c) {
  return epoch == c.epoch && id == c.block;
}

// The finalization rules, in order; a later rule that holds wins.
std::optional<FfgCheckpoint> finalized_by(uint8_t bits, uint64_t s, const FfgCheckpoint& prev,
                                          const FfgCheckpoint& cur) {
  struct Rule {
    uint8_t mask;
    const FfgCheckpoint* cp;
    uint64_t gap;
  };
  // Bit 0 stands for epoch s - 1, bit 1 for s - 2, and so on; gap requires the checkpoint to be
  // the oldest epoch in the mask. With s = 9, bits 0x07, prev at 6 and cur at 7, the second rule
  // picks 6 (6 + 3 = 9), then the fourth replaces it with 7 (7 + 2 = 9).
  const Rule rules[] = {{0x0E, &prev, 4}, {0x06, &prev, 3}, {0x07, &cur, 3}, {0x03, &cur, 2}};
  std::optional<FfgCheckpoint> out;
  for (const Rule& r : rules)
    if ((bits & r.mask) == r.mask && uint128_t(r.cp->epoch) + r.gap == s)
      out = FfgCheckpoint{r.cp->block, r.cp->epoch, 0};
  return out;
}

// The score moves only while finality is active, but missed epochs and jail flags are tracked
// either way. With a bias of 4 and a recovery of 16, a miss takes a score of 20 to 24, and then to
// 8 when there is no leak.
void update_liveness(FfgValidator& v, const Params& params, bool finality_active, bool leak) {
  const bool attested = v.flags & V::ATTESTED_PREVIOUS;
  if (finality_active) {
    if (attested)
      v.inactivity_score = saturating::sub<uint64_t>(v.inactivity_score, 1);
    else
      v.inactivity_score = saturating::add<uint64_t>(v.inactivity_score, params.ffg_inactivity_bias);
    if (!leak)
      v.inactivity_score = saturating::sub<uint64_t>(v.inactivity_score, params.ffg_inactivity_recovery);
  }
  if (attested) {
    v.missed_epochs = 0;
    v.flags = static_cast<uint8_t>(v.flags & ~V::JAIL_PENDING);
    if (v.flags & V::JAILED) v.flags |= V::UNJAIL_PENDING;
  } else {
    // A miss cancels a pending unjail, just as a vote cancels a pending jail, so only the latest
    // run of epochs counts.
    v.flags = static_cast<uint8_t>(v.flags & ~V::UNJAIL_PENDING);
    v.missed_epochs = sat_inc(v.missed_epochs);
    if (!(v.flags & V::JAILED) && v.missed_epochs >= params.ffg_jail_missed_epochs)
      v.flags |= V::JAIL_PENDING;
  }
}

// Finality flips only after ffg_switch_epochs consecutive epochs that disagree with the present
// setting; one that agrees resets the count. With a limit of 3, the count goes 1, 2 and the third
// epoch flips it.
void switch_finality(FfgState& s, const Params& params, uint64_t epoch) {
  uint64_t n = 0, sum = 0;
  for (uint64_t st : s.epoch_stakes(epoch)) {
    if (st == 0) continue;
    ++n;
    sum = saturating::add<uint64_t>(sum, st);
  }
  if (n < params.ffg_min_validators) {
    if (!s.finality_active) {
      s.finality_switch_count = 0;
      return;
    }
    s.finality_switch_count = sat_inc(s.finality_switch_count);
    if (s.finality_switch_count >= params.ffg_switch_epochs) {
      s.finality_active = 0;
      s.finality_switch_count = 0;
    }
    return;
  }
  const bool want = sum >= params.ffg_min_total_stake;
  if (want == (s.finality_active != 0)) {
    s.finality_switch_count = 0;
    return;
  }
  s.finality_switch_count = sat_inc(s.finality_switch_count);
  if (s.finality_switch_count >= params.ffg_switch_epochs) {
    s.finality_active = want ? 1 : 0;
    // Kept from the first activation; later switches off and on don't move it.
    if (want && !s.finality_since) s.finality_since = epoch;
    s.finality_switch_count = 0;
  }
}

void prune(FfgState& s, uint64_t epoch) {
  // Taken before unbonding entries are erased below, so a stake is judged by the entries as they
  // stood on entry.
  const std::set<Txid> waiting = ffg_state::waiting_unstake_txids(s.unbonding);
  std::vector<OutPoint> gone;
  // An exit at epoch 10 can go from epoch 12 on. Keys are collected first because erasing inside
  // the loop would invalidate its iterator.
  for (const auto& [op, st] : s.stakes)
    if (st.status == StakeStatus::Exited && saturating::add<uint64_t>(st.exit_epoch, 2) <= epoch &&
        !waiting.contains(st.unstake_txid))
      gone.push_back(op);
  for (const OutPoint& op : gone) s.stakes.erase(op);
  gone.clear();
  for (const auto& [op, u] : s.unbonding)
    if (u.withdrawable_epoch <= epoch) gone.push_back(op);
  for (const OutPoint& op : gone) s.unbonding.erase(op);
}

void run_epoch_step(FfgState& s, const Params& params, uint64_t epoch, const FfgChainView& view) {
  const uint64_t len = epoch_length(params);
  // Read once here because switch_finality may change it at the end, and the whole step must use
  // one setting.
  const bool active = s.finality_active != 0;

  std::vector<bool> was_jailed;
  was_jailed.reserve(s.validators.size());
  for (const FfgValidator& v : s.validators) was_jailed.push_back(v.flags & V::JAILED);

  // Finalization needs the checkpoints as they were before this step's justification replaces
  // them.
  const FfgCheckpoint old_previous = s.previous_justified;
  const FfgCheckpoint old_current = s.current_justified;
  const Justification j = ffg_state::justify(s, params, epoch, view);
  s.previous_justified = old_current;
  s.current_justified = j.checkpoint;
  s.justification_bits = j.bits;

  if (active && epoch > 2)
    if (auto f = finalized_by(j.bits, epoch, old_previous, old_current)) s.finalized = *f;

  // epoch - 2 can't wrap, as begin_epoch returns early below 2.
  const bool leak =
      active && saturating::sub<uint64_t>(epoch - 2, s.finalized.epoch) > params.ffg_leak_after_epochs;

  // Votes for epoch - 2 can no longer be included, so its ATTESTED_PREVIOUS flags are complete.
  // Validators without stake in that epoch are not charged with a miss.
  const std::vector<uint64_t> lived = s.epoch_stakes(epoch - 2);
  for (std::size_t i = 0; i < lived.size(); ++i) {
    if (lived[i] == 0) continue;
    s.validators.update(i, [&](FfgValidator& v) { update_liveness(v, params, active, leak); });
  }

  const uint64_t settle_floor =
      saturating::sub<uint64_t>(saturating::mul<uint64_t>(epoch, len), params.ffg_settle_depth);
  // A finalized epoch of 0 counts as none yet; using it would hold settled_to at height 0.
  const bool bounded = active && s.finalized.epoch != 0;
  const uint64_t settled_to =
      bounded ? saturating::sub<uint64_t>(saturating::mul<uint64_t>(s.finalized.epoch, len), 1)
              : settle_floor;
  // In a leak, exits follow the depth rule instead of waiting for finality. With epoch 10, length
  // 32, depth 64 and epoch 5 finalized, activations settle to 159 and exits to 256.
  const uint64_t exits_to = leak ? settle_floor : settled_to;

  uint64_t total = 0;
  for (uint64_t st : s.epoch_stakes(epoch)) total = saturating::add<uint64_t>(total, st);
  const uint64_t churn = params.churn_limit(total);
  s.process_activations(params, epoch, settled_to, churn);
  s.process_exits(params, epoch, exits_to, churn);

  // Counts the epochs a jail or unjail has been pending; a banned key, or one with nothing
  // pending, goes back to 0.
  for (std::size_t i = 0; i < s.validators.size(); ++i) {
    const FfgValidator& v = s.validators[i];
    const bool pending = v.flags & (V::JAIL_PENDING | V::UNJAIL_PENDING);
    const uint8_t waiting = pending && !s.banned.contains(v.key) ? sat_inc(v.waiting_epochs) : 0;
    if (waiting != v.waiting_epochs)
      s.validators.update(i, [&](FfgValidator& x) { x.waiting_epochs = waiting; });
  }

  const uint64_t u = std::min<uint64_t>(std::max(settled_to, exits_to), std::numeric_limits<uint32_t>::max());
  s.settled_height = std::max<uint32_t>(s.settled_height, static_cast<uint32_t>(u));
  // Rotated after justify has run, so each checkpoint it makes carries the settled height recorded
  // when that checkpoint's epoch began.
  s.settled_height_previous = s.settled_height_current;
  s.settled_height_current = s.settled_height;

  switch_finality(s, params, epoch);

  // Untouched entries stay shared with the parent state.
  for (std::size_t i = 0; i < s.validators.size(); ++i) {
    const uint8_t old = s.validators[i].flags;
    // Moves bit 1 to 0, bit 7 to 6 and bit 0 to 2, keeps bits 3 to 5 and drops the rest: 0x83
    // becomes 0x45. The masks depend on the flag layout, so renumbering a flag means changing them
    // too.
    uint8_t f = static_cast<uint8_t>(((old >> 1) & 0x41) | ((old << 2) & 0x04) | (old & 0x38));
    if (i < was_jailed.size() && was_jailed[i]) f |= V::WAS_JAILED;
    if (f != old) s.validators.update(i, [&](FfgValidator& x) { x.flags = f; });
  }

  prune(s, epoch);
}

}  // namespace

namespace ffg_state {

// Draws from the first height of the epoch before: epoch 5 with length 32 reads height 128. Epoch
// 0 has no earlier epoch, hence no seed.
std::optional<Hash32> epoch_seed(const Params& params, uint64_t epoch, const FfgChainView& view) {
  if (epoch == 0) return std::nullopt;
  uint64_t height;
  if (__builtin_mul_overflow(epoch - 1, epoch_length(params), &height)) return std::nullopt;
  const std::optional<Hash32> draw = view.draw_seed_at(height);
  if (!draw) return std::nullopt;
  Bytes buf(draw->begin(), draw->end());
  common::codec::write_u64(buf, epoch);
  return common::hash::tagged_hash(common::tags::kFfgSeed, buf);
}

Result<std::vector<uint32_t>, BlockRuleError> check_attestation(const FfgState& state, const Params& params,
                                                                uint64_t height, const Attestation& att,
                                                                const FfgChainView& view,
                                                                const CommitteeSource& committees,
                                                                bool verify_signature) {
  const uint64_t len = epoch_length(params);
  const uint64_t current = height / len;
  const uint64_t e = att.data.target_epoch;
  const bool is_current = e == current;
  // The height >= len test keeps current - 1 from wrapping in epoch 0.
  if (!is_current && !(height >= len && e == current - 1)) return fail(bad("attestation for another epoch"));

  // One committee per slot after the skipped ones. With length 32 and skip 2, committee 3 of epoch
  // 5 has slot 165 and may be included at heights 166 to 197.
  const uint64_t per_epoch = saturating::sub<uint64_t>(len, params.ffg_committee_skip);
  const uint64_t c = att.committee;
  if (c >= per_epoch) return fail(bad("attestation slot isn't its committee's"));
  // e <= height / len, so e * len fits; the sums are taken wide all the same.
  const uint128_t slot = uint128_t(e) * len + params.ffg_committee_skip + c;
  if (uint128_t(att.data.slot) != slot) return fail(bad("attestation slot isn't its committee's"));
  if (!(slot < height && uint128_t(height) <= slot + len))
    return fail(bad("attestation outside its inclusion window"));

  const std::optional<BlockId> target = view.ancestor_at(e * len);
  if (!target || *target != att.data.target_id)
    return fail(bad("attestation target isn't this chain's checkpoint"));

  // A vote for the previous epoch was cast before the last rotation, so its source is what was
  // current then.
  const FfgCheckpoint& source = is_current ? state.current_justified : state.previous_justified;
  if (!same_checkpoint(att.data.source_epoch, att.data.source_id, source))
    return fail(bad("attestation source isn't the justified checkpoint"));

  const std::optional<std::vector<uint32_t>> members = committees.committee(e, c);
  if (!members) return fail(bad("no committees for the target"));
  const std::size_t b = members->size();
  if (b == 0 || att.bits.size() != (b + 7) / 8) return fail(bad("attestation bits the wrong length"));
  // Unused high bits must be zero, so a set of voters has just one encoding. Ten members take two
  // bytes, with the top six bits of the second clear.
  if (b % 8 != 0 && (att.bits.back() >> (b % 8)) != 0) return fail(bad("attestation bits padded with ones"));

  std::vector<uint32_t> positions;
  for (std::size_t i = 0; i < b; ++i)
    if ((att.bits[i / 8] >> (i % 8)) & 1) positions.push_back((*members)[i]);
  if (positions.empty()) return fail(bad("attestation with no bit set"));

  const std::optional<std::vector<BlsKey48>> keys = member_keys(positions, state);
  if (!keys) return fail(bad("a committee names an unknown validator"));

  if (verify_signature) {
    // Only the vote data is signed, not the bits, so all members sign the same message and one
    // aggregate covers them.
    const Hash32 msg = ffg_signing_hash(params, "vote", att.data.to_bytes());
    if (!ffg::verify_aggregate(*keys, msg, att.signature)) return fail(bad("attestation signature"));
  }
  return positions;
}

Result<void, BlockRuleError> apply_attestation(FfgState& state, const Params& params, uint64_t height,
                                               const Attestation& att, const FfgChainView& view,
                                               const CommitteeSource& committees, bool verify_signature) {
  const std::vector<uint32_t> positions =
      TW_TRY(check_attestation(state, params, height, att, view, committees, verify_signature));
  mark_attested(state, params, height, att, positions);
  return {};
}

// Does no checks of its own, so positions should come from check_attestation for the same height.
// Flags already set are left alone, which makes repeated votes harmless.
void mark_attested(FfgState& state, const Params& params, uint64_t height, const Attestation& att,
                   std::span<const uint32_t> positions) {
  const uint8_t flag =
      att.data.target_epoch == height / params.ffg_epoch_length ? V::ATTESTED_CURRENT : V::ATTESTED_PREVIOUS;
  for (uint32_t p : positions) {
    const FfgValidator* v = state.validators.get(p);
    if (v && !(v->flags & flag)) state.validators.update(p, [&](FfgValidator& x) { x.flags |= flag; });
  }
}

Justification justify(const FfgState& state, const Params& params, uint64_t epoch, const FfgChainView& view) {
  const uint64_t len = epoch_length(params);
  // Last step's bits age by one epoch even when nothing is justified or finality is off; bit 0
  // starts clear.
  Justification j{state.current_justified, static_cast<uint8_t>((state.justification_bits << 1) & 0x0E)};
  if (!(epoch > 2 && state.finality_active)) return j;

  struct Step {
    uint64_t epoch;
    uint8_t mask;
    uint32_t settled;
    uint8_t bit;
  };
  // The earlier epoch first, so a just-ended epoch that passes as well wins.
  const Step steps[] = {
      {epoch - 2, V::ATTESTED_PREVIOUS, state.settled_height_previous, 0x02},
      {epoch - 1, V::ATTESTED_CURRENT, state.settled_height_current, 0x01},
  };
  for (const Step& st : steps) {
    // Exactly two thirds passes: 2 of 3 gives 6 >= 6. A zero total is skipped, since 0 >= 0 would
    // justify an epoch without stake.
    const auto [attested, total] = state.epoch_weights(params, st.epoch, st.mask);
    // Both below 2^96 (u32 positions of u64 stakes), so the products are exact.
    if (total == 0 || uint128_t(3) * attested < uint128_t(2) * total) continue;
    const std::optional<BlockId> id = view.ancestor_at(saturating::mul<uint64_t>(st.epoch, len));
    if (!id) continue;
    j.checkpoint = FfgCheckpoint{*id, st.epoch, st.settled};
    j.bits |= st.bit;
  }
  return j;
}

// Tells what the next epoch's start would justify from the votes so far, without changing the
// state. Height 70 with length 32 asks for epoch 3.
Justification next_justification(const FfgState& state, const Params& params, uint64_t height,
                                 const FfgChainView& view) {
  return justify(state, params, saturating::add<uint64_t>(height / epoch_length(params), 1), view);
}

void begin_epoch(FfgState& state, const Params& params, uint64_t epoch, const FfgChainView& view) {
  if (epoch < 2) return;
  // Works on a copy, so the caller's state is replaced only once the whole step has finished.
  FfgState next = state;
  run_epoch_step(next, params, epoch, view);
  state = std::move(next);
}

}  // namespace ffg_state
}  // namespace tallwick::consensus
