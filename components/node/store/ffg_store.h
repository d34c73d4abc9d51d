// The finality state of any indexed block without a record per block: the
// replay from the nearest start record (a plan's, the tracker's, an epoch
// start's stored snapshot, or genesis), the one-block step, the states of
// blocks on other branches, the attestations side-branch blocks carry, and
// the readers of the undo records and voter snapshots the replay needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "components/consensus/model/attestation.h"
#include "components/consensus/stake/ffg_committees.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/node/store/chain.h"
#include "components/node/store/finality_tracker.h"
#include "components/node/store/overlays.h"

namespace tallwick::node::chain {

// One accepted attestation in plain form.
struct AttestationSigners {
  std::vector<BlsKey48> keys;  // sorted, without repeats
  consensus::AttestationData data;
  BlsSig96 signature{};
  bool operator==(const AttestationSigners&) const = default;
};

// What the node is told when a branch finalized a checkpoint that conflicts
// with ours: the record and, when the branch was checked fully, the
// attestations on it whose signers are validators of our tip.
struct ConflictNotice {
  ConflictRecord record;
  std::vector<AttestationSigners> evidence;  // at most 4,096
};
inline constexpr std::size_t kMaxConflictEvidence = 4'096;

// A shared ordered set of finality keys.
using KeySetPtr = std::shared_ptr<const std::set<BlsKey48>>;

// The finality caches of a chain.
struct ChainFinality {
  FinalityTracker finality;         // records of the active chain and of plans
  FinalityTracker branch_finality;  // records of other branches
  std::optional<ConflictNotice> notice;
  std::map<BlockId, std::shared_ptr<const consensus::StakeSet>> snapshots;  // at most 12
  std::optional<std::pair<BlockId, std::shared_ptr<const consensus::FfgState>>> tip_ffg;
  // The key sets of the next block's epoch, kept for the tip like tip_ffg.
  std::optional<std::pair<BlockId, KeySetPtr>> tip_validators;
  std::optional<std::pair<BlockId, KeySetPtr>> tip_duties;
};
ChainFinality& finality_of(Chain& chain);

// The node's block handler takes the notice; it is then empty.
std::optional<ConflictNotice> take_conflict_notice(Chain& chain);

// The branch ending at (id, height) as the finality rules read it.
class BranchFfgView final : public consensus::FfgChainView {
 public:
  BranchFfgView(const Chain& chain, const BlockId& id, uint64_t height)
      : chain_(chain), view_(chain.branch(id, height)) {}
  std::optional<BlockId> ancestor_at(uint64_t h) const override { return view_.ancestor_at(h); }
  std::optional<Hash32> draw_seed_at(uint64_t h) const override;

 private:
  const Chain& chain_;
  BranchView view_;
};

// An epoch start's snapshot: "ffg:" and the block id.
Bytes ffg_key(const BlockId& id);
// Whether connect keeps the snapshot of the block at `height`.
bool has_ffg_snapshot(uint64_t height, const consensus::Params& params);
// The epoch start whose snapshot connecting an epoch start at `height` drops,
// if any: the one 64 epochs below, unless its epoch is a multiple of 64.
std::optional<uint64_t> dropped_ffg_snapshot(uint64_t height, const consensus::Params& params);

ChainResult<std::shared_ptr<const BlockUndo>> undo_record(Chain& chain, const PendingOverlay& overlay,
                                                          const BlockId& id);

// The record after an indexed block of the active chain or of the overlay's plan.
ChainResult<FfgRecordPtr> ffg_record_at(Chain& chain, const BlockId& id, const PendingOverlay& overlay);

// One block's finality step from its parent's record, at height h >= 1.
Result<FfgRecord, consensus::BlockRuleError> apply_block_ffg(Chain& chain, const FfgRecord& parent,
                                                             const consensus::Block& block, uint64_t height,
                                                             bool cancels_parent, bool verify);

// The committees attestations at `height` are checked against: the previous
// and the current epoch, those with a seed on the view.
consensus::MemoryCommitteeSource epoch_committees(Chain& chain, const consensus::FfgState& state,
                                                  uint64_t height, const consensus::FfgChainView& view);

// The record after a block of any branch; none when a block on the way
// cancels its parent or breaks a finality rule.
ChainResult<std::optional<FfgRecordPtr>> branch_ffg_state(Chain& chain, const BlockId& id);

// The checked signers of the attestations a side-branch block carries, each
// a validator of our tip; attestations that fail are left out.
ChainResult<std::vector<AttestationSigners>> branch_attestation_signers(Chain& chain, const BlockId& id);

// The state the attestations of a block at `height` are checked against:
// its parent's, less the parent's stakes when it cancels the parent, past
// the epoch step when it opens an epoch.
Result<consensus::FfgState, consensus::BlockRuleError> attestation_state(Chain& chain,
                                                                         const FfgRecord& parent,
                                                                         bool cancels, uint64_t height,
                                                                         const consensus::FfgChainView& view);

// The keys of the validators of a state.
std::set<BlsKey48> validator_keys(const consensus::FfgState& state);

// The voter snapshot of the period through block (id, height); empty
// without one.
ChainResult<std::shared_ptr<const consensus::StakeSet>> voter_snapshot(Chain& chain, const BlockId& id,
                                                                       uint64_t height, bool has_snapshot,
                                                                       uint64_t snapshot_height,
                                                                       const PendingOverlay& overlay);

// The voter set that governs a block at `height` on `parent`: the snapshot
// its height picks, empty while voting is off there. The concentration cap
// of the block's records divides its stake.
ChainResult<std::shared_ptr<const consensus::StakeSet>> governing_voters(Chain& chain, const BlockId& parent,
                                                                         uint64_t height,
                                                                         const PendingOverlay& overlay);

// One validator's attestation duty in the tip's epoch.
struct AttestationDuty {
  uint64_t position = 0;  // in its committee
  uint64_t committee_size = 0;
  consensus::FfgCheckpoint source;  // the justified checkpoint
  consensus::FfgCheckpoint target;  // the epoch's first block
  uint64_t height = 0;              // where the attestation is due
  uint32_t committee = 0;
  bool operator==(const AttestationDuty&) const = default;
};

// The tip's state as the next block starts from it: past the epoch step
// when that block opens an epoch. Kept for the tip until it moves.
ChainResult<std::shared_ptr<const consensus::FfgState>> tip_ffg_state(Chain& chain);
// The state after the tip itself, and after a given block.
ChainResult<consensus::FfgState> tip_ffg_state_owned(Chain& chain);
ChainResult<consensus::FfgState> ffg_state_at(Chain& chain, const BlockId& id);
ChainResult<uint64_t> justified_epoch(Chain& chain);
ChainResult<std::set<BlsKey48>> banned_keys_at(Chain& chain, const BlockId& id);
ChainResult<bool> is_key_banned(Chain& chain, const BlsKey48& key);
ChainResult<bool> is_withdrawable_at_tip(Chain& chain, const OutPoint& outpoint);
// None when the key is no validator, has no committee seat in the tip's
// epoch, or its seat is not due yet.
ChainResult<std::optional<AttestationDuty>> attestation_duty(Chain& chain, const BlsKey48& key);

// The keys the next block's epoch may still burn (ffg_state::epoch_summary of
// the tip's state as the next block starts from it). Kept for the tip.
ChainResult<KeySetPtr> tip_epoch_validators(Chain& chain);
// Whether the key is among those keys once finality has first switched on:
// evidence under it is worth carrying. The set is kept for the tip.
ChainResult<bool> epoch_duty_of(Chain& chain, const BlsKey48& key);
// The stake counting in the tip's own epoch, summed over the validators
// (saturating).
ChainResult<uint64_t> tip_epoch_weight(Chain& chain);

}  // namespace tallwick::node::chain
