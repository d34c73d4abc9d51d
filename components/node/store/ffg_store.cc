/*
 * Works out the finality record after a block and answers questions about validators, committees,
 * bans and voters from it. A record is found by walking back through the parents to the nearest
 * one at hand, then replaying the blocks forward through apply_block_ffg, each on its parent's
 * record. Blocks off the active chain are replayed the same way but kept in a tracker of their
 * own. Answers for the tip are cached under the tip's id, so a moved tip makes them stale by
 * itself. The store is only read here; results are kept in the chain's finality caches.
 */
#include "components/node/store/ffg_store.h"

#include <algorithm>
#include <utility>

#include "components/consensus/model/bls.h"
#include "components/consensus/stake/ffg_block.h"
#include "components/consensus/stake/ffg_committees.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"
#include "components/node/store/chain_results.h"

namespace tallwick::node::chain {

namespace {

// Snapshots below the last 64 epoch starts are kept for every 64th epoch.
constexpr uint64_t kKeptEpochs = 64;
// When the cache holds this many snapshots it is emptied whole before the next one goes in.
constexpr std::size_t kMaxSnapshots = 12;
// Attestations with more signers than this are passed over before their signature is checked.
constexpr std::size_t kMaxBranchSigners = 64;

// Three votes of 0 or more cancel the parent. This reads the block alone, for branch blocks that
// need have no undo record; ffg_record_at takes the answer from the undo record instead.
bool cancels_its_parent(const consensus::Block& block) {
  return std::count_if(block.votes.begin(), block.votes.end(),
                       [](const consensus::Vote& v) { return v.vote == 0; }) > 2;
}

}  // namespace

// Hands the notice out once: the exchange empties the slot, so a second call gets nothing until a
// new notice is set.
std::optional<ConflictNotice> take_conflict_notice(Chain& chain) {
  return std::exchange(finality_of(chain).notice, std::nullopt);
}

std::optional<Hash32> BranchFfgView::draw_seed_at(uint64_t h) const {
  auto id = view_.ancestor_at(h);
  if (!id) return std::nullopt;
  const IndexEntry* e = chain_.index_entry(*id);
  if (!e) return std::nullopt;
  // Genesis gives the zero hash whatever its entry holds; no value at all means the height or its
  // entry was not found on this view.
  return e->height == 0 ? Hash32{} : e->work_hash;
}

// The state a block's attestations are checked against, before the block's own changes. A
// cancelled parent's stakes are taken back first, then the epoch step runs if the height opens an
// epoch. With epochs of 10 blocks, height 120 begins epoch 12 and height 121 begins none.
Result<consensus::FfgState, consensus::BlockRuleError> attestation_state(
    Chain& chain, const FfgRecord& parent, bool cancels, uint64_t height,
    const consensus::FfgChainView& view) {
  const consensus::Params& p = chain.params();
  consensus::FfgState state = parent.state;
  if (cancels) {
    // Copied because the call takes the diff over, while the parent's record is shared and must
    // stay whole.
    consensus::FfgDiff diff = parent.diff;
    TW_TRY(consensus::ffg_state::cancel_parent_stakes(state, p, height, std::move(diff), parent.burns));
  }
  if (p.ffg_epoch_length != 0 && height % p.ffg_epoch_length == 0)
    consensus::ffg_state::begin_epoch(state, p, height / p.ffg_epoch_length, view);
  return state;
}

Bytes ffg_key(const BlockId& id) { return meta::key(meta::kFfgPrefix, id); }

// An epoch length of 0 means no epochs, and testing it first also avoids a division by zero.
bool has_ffg_snapshot(uint64_t height, const consensus::Params& params) {
  return params.ffg_epoch_length != 0 && height % params.ffg_epoch_length == 0;
}

// The height whose snapshot is due to go when this one is taken. With epochs of 10 blocks, height
// 700 is epoch 70 and drops epoch 6, at height 60. Height 1280 is epoch 128 and would drop epoch
// 64, but multiples of 64 stay, so the result is empty.
std::optional<uint64_t> dropped_ffg_snapshot(uint64_t height, const consensus::Params& params) {
  const uint64_t len = params.ffg_epoch_length;
  if (!has_ffg_snapshot(height, params) || height / len <= kKeptEpochs) return std::nullopt;
  const uint64_t epoch = height / len - kKeptEpochs;
  if (epoch % kKeptEpochs == 0) return std::nullopt;
  return epoch * len;
}

ChainResult<std::shared_ptr<const BlockUndo>> undo_record(Chain& chain, const PendingOverlay& overlay,
                                                          const BlockId& id) {
  // Blocks of a plan may not be stored yet, so the overlay is asked before the store.
  if (auto it = overlay.undo.find(id); it != overlay.undo.end()) return it->second;
  auto v = TW_TRY(stored(chain.store().get(cf::kUndo, Bytes(id.begin(), id.end()))));
  if (!v) return fail(BlockError::corrupt("active block has no undo record"));
  return std::make_shared<const BlockUndo>(TW_TRY(decoded(BlockUndo::decode(*v))));
}

// Finds the record after a block by walking back to the nearest known one and replaying from
// there. With epochs of 10 blocks and empty caches, block 123 collects 123, 122 and 121, loads the
// snapshot of 120 and replays 121 to 123.
ChainResult<FfgRecordPtr> ffg_record_at(Chain& chain, const BlockId& id, const PendingOverlay& overlay) {
  FinalityTracker& tracker = finality_of(chain).finality;
  std::vector<std::pair<BlockId, uint64_t>> path;
  FfgRecordPtr rec;
  for (BlockId at = id; !rec;) {
    if (auto it = overlay.ffg.find(at); it != overlay.ffg.end()) {
      rec = it->second;
      break;
    }
    if ((rec = tracker.find(at))) break;
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return fail(BlockError::corrupt(std::string(kGap)));
    // The walk always ends here at the latest: genesis has an empty record that needs no stored
    // value.
    if (e->height == 0) {
      rec = std::make_shared<const FfgRecord>();
      break;
    }
    if (has_ffg_snapshot(e->height, chain.params())) {
      auto v = TW_TRY(stored(chain.store().get(cf::kMeta, ffg_key(at))));
      // A missing snapshot is no error; the walk goes on to an older record, and only the replay
      // gets longer.
      if (v) {
        rec = std::make_shared<const FfgRecord>(TW_TRY(decoded(FfgRecord::decode(*v))));
        break;
      }
    }
    path.emplace_back(at, e->height);
    at = e->parent();
  }
  // The path was collected newest first, so it is replayed backwards: each block needs the record
  // of its parent.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const consensus::Block block = TW_TRY(load_indexed(chain, it->first));
    const auto undo = TW_TRY(undo_record(chain, overlay, it->first));
    auto next = apply_block_ffg(chain, *rec, block, it->second, undo->cancels_parent, false);
    if (!next) return fail(BlockError::of(std::move(next).error()));
    rec = std::make_shared<const FfgRecord>(std::move(*next));
    // Recording each step lets a later walk stop at any of these blocks.
    tracker.record(it->first, rec);
  }
  return rec;
}

// Turns the parent's record into the block's, leaving the parent's untouched. The height must be
// at least 1, since the view ends at height - 1. The burns and the diff are stored beside the
// state because a child that cancels this block needs both to take it back.
Result<FfgRecord, consensus::BlockRuleError> apply_block_ffg(Chain& chain, const FfgRecord& parent,
                                                             const consensus::Block& block, uint64_t height,
                                                             bool cancels_parent, bool verify) {
  const consensus::Params& p = chain.params();
  // The view ends at the parent, so the block cannot see itself as an ancestor.
  const BranchFfgView view(chain, block.header.prev_id, height - 1);
  FfgRecord rec;
  rec.state = parent.state;
  const consensus::ffg_state::CancelledParent cancelled{parent.diff, parent.burns};
  // enter_block must run first: the burns it returns are an input of finish_block, and both work
  // on the same state. It asks for committees through the callback, with the state it passes at
  // that moment.
  rec.burns = TW_TRY(consensus::ffg_state::enter_block(
      rec.state, p, height, block, view, cancels_parent ? &cancelled : nullptr, verify,
      [&](const consensus::FfgState& s, uint64_t h, const consensus::FfgChainView& v) {
        return epoch_committees(chain, s, h, v);
      }));
  rec.diff = TW_TRY(consensus::ffg_state::finish_block(rec.state, p, height, block, rec.burns, verify));
  return rec;
}

namespace {

// The committees of one epoch; none without its seed on the view.
CommitteeListPtr committee_list(Chain& chain, const consensus::FfgState& state, uint64_t epoch,
                                const consensus::FfgChainView& view) {
  const consensus::Params& p = chain.params();
  const auto seed = consensus::ffg_state::epoch_seed(p, epoch, view);
  if (!seed) return nullptr;
  FinalityTracker& tracker = finality_of(chain).finality;
  // Lists are shared by epoch and seed, so branches with different seeds for one epoch get
  // separate lists. The state is read only on a miss.
  CommitteeListPtr list = tracker.committees(epoch, *seed);
  if (!list) {
    list = std::make_shared<const CommitteeList>(state.committees(p, epoch, *seed));
    tracker.insert_committees(epoch, *seed, list);
  }
  return list;
}

}  // namespace

// Committees for the epoch of the height and the one before it. With epochs of 10 blocks, height
// 125 gives epochs 11 and 12, and height 5 gives epoch 0 alone. An epoch without a seed is left
// out of the source.
consensus::MemoryCommitteeSource epoch_committees(Chain& chain, const consensus::FfgState& state,
                                                  uint64_t height, const consensus::FfgChainView& view) {
  const consensus::Params& p = chain.params();
  consensus::MemoryCommitteeSource out;
  if (p.ffg_epoch_length == 0) return out;
  const uint64_t e = height / p.ffg_epoch_length;
  for (uint64_t epoch : {e - 1, e}) {
    // In epoch 0 the unsigned e - 1 wraps round to the largest value; this test skips it.
    if (epoch == e - 1 && height < p.ffg_epoch_length) continue;
    if (CommitteeListPtr list = committee_list(chain, state, epoch, view)) out.set(epoch, *list);
  }
  return out;
}

// The tip's state as the next block finds it. With epochs of 10 blocks and the tip at 119, the
// step into epoch 12 is already applied, which ffg_state_at for the same tip does not do.
ChainResult<std::shared_ptr<const consensus::FfgState>> tip_ffg_state(Chain& chain) {
  auto& cached = finality_of(chain).tip_ffg;
  if (cached && cached->first == chain.tip()) return cached->second;
  const FfgRecordPtr rec = TW_TRY(ffg_record_at(chain, chain.tip(), PendingOverlay{}));
  // A copy, because the epoch step below changes it and the record is shared with the tracker.
  consensus::FfgState state = rec->state;
  const consensus::Params& p = chain.params();
  const uint64_t next = chain.tip_height() + 1;
  if (p.ffg_epoch_length != 0 && next % p.ffg_epoch_length == 0)
    consensus::ffg_state::begin_epoch(state, p, next / p.ffg_epoch_length,
                                      BranchFfgView(chain, chain.tip(), chain.tip_height()));
  auto shared = std::make_shared<const consensus::FfgState>(std::move(state));
  cached = std::make_pair(chain.tip(), shared);
  return shared;
}

ChainResult<consensus::FfgState> ffg_state_at(Chain& chain, const BlockId& id) {
  return TW_TRY(ffg_record_at(chain, id, PendingOverlay{}))->state;
}

// The state just after the tip, without the next block's epoch step, so it can differ from
// tip_ffg_state at the end of an epoch.
ChainResult<consensus::FfgState> tip_ffg_state_owned(Chain& chain) {
  return ffg_state_at(chain, chain.tip());
}

ChainResult<uint64_t> justified_epoch(Chain& chain) {
  return TW_TRY(ffg_record_at(chain, chain.tip(), PendingOverlay{}))->state.current_justified.epoch;
}

ChainResult<std::set<BlsKey48>> banned_keys_at(Chain& chain, const BlockId& id) {
  const FfgRecordPtr rec = TW_TRY(ffg_record_at(chain, id, PendingOverlay{}));
  std::set<BlsKey48> out;
  for (const BlsKey48& k : rec->state.banned) out.insert(k);
  return out;
}

ChainResult<bool> is_key_banned(Chain& chain, const BlsKey48& key) {
  return TW_TRY(ffg_record_at(chain, chain.tip(), PendingOverlay{}))->state.banned.contains(key);
}

ChainResult<bool> is_withdrawable_at_tip(Chain& chain, const OutPoint& outpoint) {
  const FfgRecordPtr rec = TW_TRY(ffg_record_at(chain, chain.tip(), PendingOverlay{}));
  const uint64_t len = chain.params().ffg_epoch_length;
  // Asks for the epoch of the next block, the earliest that could withdraw: with epochs of 10
  // blocks and the tip at 119, that is epoch 12.
  return rec->state.is_withdrawable(outpoint, len == 0 ? 0 : (chain.tip_height() + 1) / len);
}

// The attestation a key owes in the tip's epoch, once its height is reached. An empty result
// covers a key that is no validator, an epoch without a seed, a key in no committee and a duty
// still ahead; an error means the chain data could not be read.
ChainResult<std::optional<AttestationDuty>> attestation_duty(Chain& chain, const BlsKey48& key) {
  using None = std::optional<AttestationDuty>;
  const consensus::Params& p = chain.params();
  const uint64_t len = p.ffg_epoch_length;
  const FfgRecordPtr rec = TW_TRY(ffg_record_at(chain, chain.tip(), PendingOverlay{}));
  if (len == 0) return None();
  const uint64_t tip_h = chain.tip_height(), e = tip_h / len;
  const auto index = rec->state.validator_position(key);
  if (!index) return None();
  const BranchFfgView view(chain, chain.tip(), tip_h);
  const CommitteeListPtr list = committee_list(chain, rec->state, e, view);
  if (!list) return None();
  for (uint32_t k = 0; k < list->size(); ++k) {
    const auto& members = (*list)[k];
    auto it = std::find(members.begin(), members.end(), *index);
    if (it == members.end()) continue;
    // Committees take consecutive heights after the skipped ones. With epochs of 10 blocks, a skip
    // of 2 and epoch 12, committee 3 is due at 120 + 2 + 3 = 125.
    const uint64_t due = e * len + p.ffg_committee_skip + k;
    const auto first = view.ancestor_at(e * len);
    // Nothing is owed while the due height is above the tip.
    if (due > tip_h || !first) return None();
    AttestationDuty duty;
    duty.position = static_cast<uint64_t>(it - members.begin());
    duty.committee_size = members.size();
    duty.source = rec->state.current_justified;
    duty.target = consensus::FfgCheckpoint{*first, e, 0};
    duty.height = due;
    duty.committee = k;
    return None(duty);
  }
  return None();
}

// The record after a block that may lie off the active chain. An error means missing or damaged
// data, while an empty optional means the branch cannot be followed: a block on it cancels its
// parent or breaks a finality rule.
ChainResult<std::optional<FfgRecordPtr>> branch_ffg_state(Chain& chain, const BlockId& id) {
  FinalityTracker& branch = finality_of(chain).branch_finality;
  std::vector<std::pair<BlockId, uint64_t>> path;
  FfgRecordPtr rec;
  for (BlockId at = id;;) {
    if ((rec = branch.find(at))) break;
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return fail(BlockError::corrupt(std::string(kGap)));
    // Where the branch meets the active chain, the ordinary record serves as the base for the
    // replay.
    if (chain.is_on_active_chain(at)) {
      rec = TW_TRY(ffg_record_at(chain, at, PendingOverlay{}));
      break;
    }
    path.emplace_back(at, e->height);
    at = e->parent();
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const consensus::Block block = TW_TRY(load_indexed(chain, it->first));
    // No cancellation is replayed here, which is why the call below can pass false for it.
    if (cancels_its_parent(block)) return std::optional<FfgRecordPtr>();
    auto next = apply_block_ffg(chain, *rec, block, it->second, false, false);
    if (!next) return std::optional<FfgRecordPtr>();
    rec = std::make_shared<const FfgRecord>(std::move(*next));
    // Goes to the branch tracker, keeping these records apart from those of the active chain.
    branch.record(it->first, rec);
  }
  return std::optional<FfgRecordPtr>(rec);
}

std::set<BlsKey48> validator_keys(const consensus::FfgState& state) {
  std::set<BlsKey48> keys;
  for (std::size_t i = 0; i < state.validators.size(); ++i) keys.insert(state.validators[i].key);
  return keys;
}

// Collects the attestations of one block, on any branch, whose signers are all validators at the
// tip and whose signature holds. An attestation that fails a test is skipped without an error, and
// a block whose parent state cannot be worked out gives an empty list.
ChainResult<std::vector<AttestationSigners>> branch_attestation_signers(Chain& chain, const BlockId& id) {
  const consensus::Params& p = chain.params();
  const IndexEntry* e = chain.index_entry(id);
  if (!e) return fail(BlockError::corrupt(std::string(kGap)));
  const uint64_t h = e->height;
  const consensus::Block block = TW_TRY(load_indexed(chain, id));
  std::vector<AttestationSigners> out;
  if (h == 0 || block.attestations.empty() || cancels_its_parent(block)) return out;
  const auto parent = TW_TRY(branch_ffg_state(chain, e->parent()));
  if (!parent) return out;
  const BranchFfgView view(chain, e->parent(), h - 1);
  // Passing false is right because cancelling blocks have already returned above.
  auto state = attestation_state(chain, **parent, false, h, view);
  if (!state) return out;
  const auto committees = epoch_committees(chain, *state, h, view);
  const FfgRecordPtr tip = TW_TRY(ffg_record_at(chain, chain.tip(), PendingOverlay{}));
  const std::set<BlsKey48> ours = validator_keys(tip->state);
  for (const consensus::Attestation& a : block.attestations) {
    auto positions = consensus::ffg_state::check_attestation(*state, p, h, a, view, committees, false);
    if (!positions) continue;
    AttestationSigners rec;
    for (uint32_t pos : *positions)
      if (pos < state->validators.size()) rec.keys.push_back(state->validators[pos].key);
    // Sorting puts equal keys side by side, so adjacent_find catches a key that signed twice.
    std::sort(rec.keys.begin(), rec.keys.end());
    if (std::adjacent_find(rec.keys.begin(), rec.keys.end()) != rec.keys.end()) continue;
    if (rec.keys.empty() || rec.keys.size() > kMaxBranchSigners) continue;
    // One signer unknown to the tip's state rules out the whole attestation, since the aggregate
    // signature cannot be split.
    if (!std::all_of(rec.keys.begin(), rec.keys.end(), [&](const BlsKey48& k) { return ours.contains(k); }))
      continue;
    const Hash32 msg = consensus::ffg_signing_hash(p, "vote", a.data.to_bytes());
    // The costly check comes last, after the cheap tests have thinned out the list and bounded the
    // number of keys.
    if (!consensus::ffg::verify_aggregate(rec.keys, msg, a.signature)) continue;
    rec.data = a.data;
    rec.signature = a.signature;
    out.push_back(std::move(rec));
  }
  return out;
}

// The voter set stored at snapshot_height on the branch that ends in id. The height must be that
// of id, as the walk counts steps by it: from 129 to a snapshot at 120 it follows nine parents.
ChainResult<std::shared_ptr<const consensus::StakeSet>> voter_snapshot(Chain& chain, const BlockId& id,
                                                                       uint64_t height, bool has_snapshot,
                                                                       uint64_t snapshot_height,
                                                                       const PendingOverlay& overlay) {
  // Before voting is active the answer is an empty set, not an error.
  if (!has_snapshot) return std::make_shared<const consensus::StakeSet>();
  BlockId at = id;
  for (uint64_t h = height; h > snapshot_height; --h) {
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return fail(BlockError::corrupt(std::string(kGap)));
    at = e->parent();
  }
  // A snapshot taken by a block still in the plan may exist only in the overlay, so that comes
  // first.
  if (auto it = overlay.snapshots.find(at); it != overlay.snapshots.end()) return it->second;
  auto& cache = finality_of(chain).snapshots;
  if (auto it = cache.find(at); it != cache.end()) return it->second;
  auto v = TW_TRY(stored(chain.store().get(cf::kMeta, meta::key(meta::kSnapshotPrefix, at))));
  if (!v) return fail(BlockError::corrupt("voter period has no snapshot"));
  auto snap = std::make_shared<const consensus::StakeSet>(TW_TRY(decoded(decode_snapshot_value(*v))));
  // Emptying the cache does not disturb callers, who share ownership of the sets they were given.
  if (cache.size() >= kMaxSnapshots) cache.clear();
  cache.emplace(at, snap);
  return snap;
}

// The height is that of the block being judged, one above the parent, so the walk starts at height
// - 1 and the block itself need not be indexed.
ChainResult<std::shared_ptr<const consensus::StakeSet>> governing_voters(Chain& chain, const BlockId& parent,
                                                                         uint64_t height,
                                                                         const PendingOverlay& overlay) {
  const auto snap = consensus::stake::voting_snapshot_height(height, chain.params());
  return voter_snapshot(chain, parent, height - 1, snap.active, snap.snapshot_height, overlay);
}

namespace {

using KeySetOf = std::set<BlsKey48> (*)(const consensus::FfgState&, const consensus::Params&, uint64_t);

// One key set of the next block's epoch, from the cache when it was made
// for this tip.
ChainResult<KeySetPtr> tip_key_set(Chain& chain, std::optional<std::pair<BlockId, KeySetPtr>>& cached,
                                   KeySetOf compute) {
  if (cached && cached->first == chain.tip()) return cached->second;
  const auto state = TW_TRY(tip_ffg_state(chain));
  // Computed for the height after the tip, matching the state, which already has that block's
  // epoch step.
  auto keys =
      std::make_shared<const std::set<BlsKey48>>(compute(*state, chain.params(), chain.tip_height() + 1));
  cached = std::make_pair(chain.tip(), keys);
  return keys;
}

}  // namespace

ChainResult<KeySetPtr> tip_epoch_validators(Chain& chain) {
  return tip_key_set(chain, finality_of(chain).tip_validators, consensus::ffg_state::epoch_summary);
}

// Keeps its set in another slot than tip_epoch_validators: both are tied to the tip alone, so one
// slot would return whichever set was computed first.
ChainResult<bool> epoch_duty_of(Chain& chain, const BlsKey48& key) {
  const KeySetPtr keys =
      TW_TRY(tip_key_set(chain, finality_of(chain).tip_duties, consensus::ffg_state::active_epoch_keys));
  return keys->contains(key);
}

// Stays with the tip's own height and record: at the last block of an epoch it still gives that
// epoch's weight, not the next one's.
ChainResult<uint64_t> tip_epoch_weight(Chain& chain) {
  const FfgRecordPtr rec = TW_TRY(ffg_record_at(chain, chain.tip(), PendingOverlay{}));
  return consensus::ffg_state::epoch_weight(rec->state, chain.params(), chain.tip_height());
}

}  // namespace tallwick::node::chain
