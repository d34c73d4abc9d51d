/*
 * Decides what becomes of a branch that forks below the final height. conflict_rules learns, by
 * replaying finality steps or by a dry run through connect_block, whether the branch finalized a
 * checkpoint above its fork, and keeps a conflict record of it in the store and in memory.
 * choose_final settles such a record: it checks that the given block lies on the branch with the
 * conflicting checkpoint, then commits the switch and adopts that branch's final epoch. Memory
 * follows the store, and the one value choose_final changes beforehand is put back when the commit
 * fails.
 */
#include "components/node/switch/final_checkpoint.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "components/common/codec.h"
#include "components/node/store/chain_results.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_mover.h"

namespace tallwick::node::chain {

namespace codec = common::codec;

// The larger of the recorded final epoch and the one in the tip's finality record, turned into a
// height: with 10-block epochs, 4 recorded and 3 at the tip give 40. A product that doesn't fit
// becomes the highest value, since a wrapped one could put the limit far too low.
ChainResult<uint64_t> final_height(Chain& chain) {
  const FfgRecordPtr tip = TW_TRY(ffg_record_at(chain, chain.tip()));
  const uint64_t epoch = std::max(chain.recorded_final_epoch(), tip->state.finalized.epoch);
  uint64_t h = 0;
  if (__builtin_mul_overflow(epoch, chain.params().ffg_epoch_length, &h))
    return std::numeric_limits<uint64_t>::max();
  return h;
}

namespace {

// Whether the recorded conflict names this checkpoint; then `branch` becomes
// its newest block carrying it.
ChainResult<bool> record_conflict_branch(Chain& chain, const BlockId& branch, uint64_t epoch,
                                         const BlockId& checkpoint) {
  const auto& rec = chain.conflict();
  if (!rec || rec->conflicting_final_epoch != epoch || rec->conflicting_final_id != checkpoint) return false;
  // A record that already names this block needs no write, but still counts as found, so the
  // caller doesn't record the conflict anew.
  if (rec->branch_block != branch) {
    ConflictRecord updated = *rec;
    updated.branch_block = branch;
    TW_TRY(stored(
        chain.store().write({BatchOp::put(cf::kMeta, meta::key(meta::kFfgConflict), updated.encoded())})));
    ChainMover::set_conflict(chain, updated);
  }
  return true;
}

// Saturates on overflow, so a huge epoch still compares as above the fork.
uint64_t epoch_height(uint64_t epoch, uint64_t epoch_len) {
  uint64_t h = 0;
  return __builtin_mul_overflow(epoch, epoch_len, &h) ? UINT64_MAX : h;
}

// Records a conflict of ours with `theirs`, finalized on the branch through
// `b_id` that forks at `fork_height`; a failed write changes nothing.
ChainResult<void> record_new_conflict(Chain& chain, const consensus::FfgCheckpoint& theirs,
                                      const BlockId& b_id, uint64_t fork_height, bool fully_checked,
                                      std::vector<AttestationSigners> evidence) {
  const uint64_t epoch_len = chain.params().ffg_epoch_length;
  const FfgRecordPtr tip = TW_TRY(ffg_record_at(chain, chain.tip()));
  ConflictRecord rec;
  rec.own_final_epoch = std::max(chain.recorded_final_epoch(), tip->state.finalized.epoch);
  const uint64_t own_height = epoch_height(rec.own_final_epoch, epoch_len);
  // active() is indexed by height; when our final height lies past its end, own_final_id keeps its
  // default.
  if (own_height < chain.active().size()) rec.own_final_id = chain.active()[own_height];
  rec.conflicting_final_epoch = theirs.epoch;
  rec.conflicting_final_id = theirs.block;
  rec.branch_block = b_id;
  rec.fork_height = fork_height;
  rec.fully_checked = fully_checked;
  TW_TRY(
      stored(chain.store().write({BatchOp::put(cf::kMeta, meta::key(meta::kFfgConflict), rec.encoded())})));
  ChainMover::set_conflict(chain, rec);
  // The evidence isn't part of the encoded record; it travels in the notice.
  finality_of(chain).notice = ConflictNotice{rec, std::move(evidence)};
  return {};
}

// The dry run of a conflicting branch within the depth limit: it is
// recorded, with its attestations as evidence, when it finalizes a
// checkpoint above the fork.
ChainResult<void> check_conflicting_branch(Chain& chain, const BlockId& b_id, const IndexEntry& f) {
  // The plan is built only to be read: it is dropped on return without commit_plan.
  SwitchOutcome out = connect_block(chain, b_id);
  if (out.kind == SwitchOutcome::Kind::Invalid) return mark_invalid(chain, out.invalid_ids);
  if (out.kind == SwitchOutcome::Kind::Failed) return fail(std::move(*out.error));
  auto it = out.plan->pending.ffg.find(b_id);
  if (it == out.plan->pending.ffg.end())
    return fail(BlockError::corrupt("a planned tip has no finality state"));
  const consensus::FfgCheckpoint theirs = it->second->state.finalized;
  if (epoch_height(theirs.epoch, chain.params().ffg_epoch_length) <= f.height) return {};
  if (TW_TRY(record_conflict_branch(chain, b_id, theirs.epoch, theirs.block))) return {};
  auto evidence = TW_TRY(gather_conflict_evidence(chain, *out.plan));
  return record_new_conflict(chain, theirs, b_id, f.height, true, std::move(evidence));
}

// A branch forking below the final height is never followed; when it has
// finalized a checkpoint of its own above the fork, the conflict is recorded
// for the operator to settle. Beyond the depth limit only its finality
// steps are replayed.
ChainResult<void> conflict_rules(Chain& chain, const BlockId& b_id, const IndexEntry& b, const BlockId& f_id,
                                 const IndexEntry& f) {
  const consensus::Params& p = chain.params();
  const uint64_t epoch_len = p.ffg_epoch_length;
  ConnectCaches& cc = ChainMover::caches(chain);
  // The first look at a fork is a full one; after that only branch blocks at epoch boundaries are
  // examined. With 10-block epochs a tip at 41 returns at once and one at 50 is looked at again.
  if (cc.examined_forks.contains(f_id) && b.height % epoch_len != 0) return {};
  // Keeps the set at 64 forks at most; forgetting them costs no more than a repeated examination.
  if (cc.examined_forks.size() > 63) cc.examined_forks.clear();
  cc.examined_forks.insert(f_id);
  const bool within = b.height - f.height <= p.reorg_depth_limit;
  const auto branch = TW_TRY(branch_ffg_state(chain, b_id));
  if (!branch) return within ? check_conflicting_branch(chain, b_id, f) : ChainResult<void>{};
  const consensus::FfgCheckpoint theirs = (*branch)->state.finalized;
  // With 10-block epochs and a fork at 25, their final epoch 2 lies at 20, on the shared part, and
  // is no conflict; epoch 3 lies at 30, on the branch itself, and is one.
  if (epoch_height(theirs.epoch, epoch_len) <= f.height) return {};
  if (TW_TRY(record_conflict_branch(chain, b_id, theirs.epoch, theirs.block))) return {};
  if (within) return check_conflicting_branch(chain, b_id, f);
  // A replay covers the finality steps alone, so its result doesn't displace a conflict found by a
  // full dry run.
  if (chain.conflict() && chain.conflict()->fully_checked) return {};
  return record_new_conflict(chain, theirs, b_id, f.height, false, {});
}

}  // namespace

ChainResult<void> final_checkpoint_rules(Chain& chain, const BlockId& b_id, const IndexEntry& b,
                                         const BlockId& f_id, const IndexEntry& f) {
  auto r = conflict_rules(chain, b_id, b, f_id, f);
  if (!r && r.error().kind == BlockError::Kind::Corrupt) return r;
  return {};
}

// Needs a recorded conflict and a known block off the active chain that isn't marked invalid. On
// success the node's final epoch becomes the one finalized at x.
ChainResult<TipChange> choose_final(Chain& chain, const BlockId& x) {
  const auto& rec = chain.conflict();
  if (!rec) return fail(BlockError::refused("there is no conflicting final checkpoint to choose"));
  const IndexEntry* e = chain.index_entry(x);
  if (!e) return fail(BlockError::plain(BlockError::Kind::UnknownParent));
  if (e->invalid) return fail(BlockError::plain(BlockError::Kind::KnownInvalid));
  if (chain.is_on_active_chain(x)) return fail(BlockError::refused("that block is on this node's chain"));
  uint64_t target = 0;
  if (__builtin_mul_overflow(rec->conflicting_final_epoch, chain.params().ffg_epoch_length, &target))
    target = UINT64_MAX;
  // Walks the parents down to the checkpoint's height: for epoch 3 of 10-block epochs and x at 42,
  // down to 30, where the id must match. An unknown parent or a start below that height is
  // refused, which also ends the walk for a saturated target.
  for (BlockId at = x;;) {
    const IndexEntry* a = chain.index_entry(at);
    if (!a || a->height < target)
      return fail(
          BlockError::refused("that block isn't on the branch with the conflicting final checkpoint"));
    if (a->height == target) {
      if (at != rec->conflicting_final_id)
        return fail(
            BlockError::refused("that block isn't on the branch with the conflicting final checkpoint"));
      break;
    }
    at = a->parent();
  }
  SwitchOutcome out = connect_block(chain, x);
  if (out.kind == SwitchOutcome::Kind::Failed) return fail(std::move(*out.error));
  if (out.kind == SwitchOutcome::Kind::Invalid) {
    TW_TRY(mark_invalid(chain, out.invalid_ids));
    return fail(std::move(*out.error));
  }
  SwitchPlan& plan = *out.plan;
  uint64_t adopted = 0;
  if (auto it = plan.pending.ffg.find(x); it != plan.pending.ffg.end())
    adopted = it->second->state.finalized.epoch;
  // Both changes join the plan's own ops, so commit_plan gets them together with the switch.
  plan.ops.push_back(BatchOp::del(cf::kMeta, meta::key(meta::kFfgConflict)));
  Bytes v;
  codec::write_u64(v, adopted);
  plan.ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kFfgFinal), std::move(v)));
  const uint64_t old = chain.recorded_final_epoch();
  // The adopted epoch replaces ours, even when it is lower.
  ChainMover::set_final_epoch(chain, UINT64_MAX);
  auto change = commit_plan(chain, std::move(plan));
  if (!change) {
    ChainMover::set_final_epoch(chain, old);
    return fail(std::move(change).error());
  }
  ChainMover::set_final_epoch(chain, adopted);
  ChainMover::set_conflict(chain, std::nullopt);
  finality_of(chain).notice.reset();
  // The remembered forks were found against the chain just left, so they must not hold back
  // examination on the new one.
  ChainMover::caches(chain).examined_forks.clear();
  return change;
}

}  // namespace tallwick::node::chain
