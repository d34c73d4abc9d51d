// The signers of the attestations a block carries, and of one a next block
// would carry.
#include "components/node/switch/chain_switch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "components/consensus/stake/ffg_committees.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/node/store/chain_results.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_mover.h"
#include "components/node/switch/plan_reads.h"

namespace tallwick::node::chain {

using consensus::Block;

namespace {

// The branch through an indexed block as the finality rules see it: the
// active chain below the plan's fork, the plan's blocks above it, else the
// index's parent links.
class FfgBranch final : public consensus::FfgChainView {
 public:
  // Only the chain and plan addresses are kept, so both must outlive the view. A null plan leaves
  // the index's parent links as the only source. The given height is the top of the branch, and
  // later lookups are held to it.
  FfgBranch(const Chain& chain, const SwitchPlan* plan, const BlockId& id, uint64_t height)
      : chain_(chain), plan_(plan), view_(chain.branch(id, height)) {}
  std::optional<BlockId> ancestor_at(uint64_t h) const override {
    // This test comes first so that neither the active chain nor the plan can answer for a height
    // above the branch's own top.
    if (h > view_.height) return std::nullopt;
    if (plan_ && h <= plan_->fork_height) return chain_.active()[h];
    // The first connected block sits one above the fork. With a fork at 200, height 203 gives 203
    // - 200 - 1 = 2, the third connected block. The test above has already taken heights up to the
    // fork, so the subtraction cannot wrap.
    if (plan_ && h - plan_->fork_height - 1 < plan_->connected.size())
      return plan_->connected[h - plan_->fork_height - 1];
    return view_.ancestor_at(h);
  }
  std::optional<Hash32> draw_seed_at(uint64_t h) const override {
    auto id = ancestor_at(h);
    if (!id) return std::nullopt;
    const IndexEntry* e = chain_.index_entry(*id);
    if (!e) return std::nullopt;
    return seed_of(*e);
  }

 private:
  const Chain& chain_;
  const SwitchPlan* plan_;
  BranchView view_;
};

}  // namespace

// Replays the block's attestation checks against the state rebuilt from its parent, because the
// block carries attestations and not the keys behind them. The result can be shorter than the
// block's list, so the two must not be matched by index.
ChainResult<std::vector<AttestationSigners>> block_attestation_signers(Chain& chain, const BlockId& id,
                                                                       const SwitchPlan* plan) {
  const consensus::Params& p = chain.params();
  const IndexEntry* e = chain.index_entry(id);
  if (!e) return fail(BlockError::corrupt(std::string(kGap)));
  const uint64_t h = e->height;
  const Block block = TW_TRY(load_indexed(chain, id));
  std::vector<AttestationSigners> out;
  // Returning here for genesis also keeps h - 1 below from wrapping.
  if (h == 0 || block.attestations.empty()) return out;
  // While a plan is being built, the parent's record may exist only in the plan's pending writes,
  // so those are passed along.
  const FfgRecordPtr parent = TW_TRY(record_in(chain, plan ? &plan->pending : nullptr, e->parent()));
  SwitchPlan empty;
  const auto undo = TW_TRY(undo_record(chain, plan ? *plan : empty, id));

  const FfgBranch view(chain, plan, e->parent(), h - 1);
  auto rebuilt = attestation_state(chain, *parent, undo->cancels_parent, h, view);
  if (!rebuilt) return fail(BlockError::of(std::move(rebuilt).error()));
  const consensus::FfgState& state = *rebuilt;
  const auto committees = epoch_committees(chain, state, h, view);
  for (const consensus::Attestation& a : block.attestations) {
    auto positions = consensus::ffg_state::check_attestation(state, p, h, a, view, committees, false);
    if (!positions) return fail(BlockError::of(std::move(positions).error()));
    AttestationSigners rec;
    for (uint32_t pos : *positions)
      if (pos < state.validators.size()) rec.keys.push_back(state.validators[pos].key);
    // Sorting puts equal keys side by side, which std::unique needs. Keys A, B, A become A, A, B
    // and then A, B; the count falls from 3 to 2 and the attestation is left out. The keys
    // returned are therefore in key order, not position order.
    std::sort(rec.keys.begin(), rec.keys.end());
    const std::size_t n = rec.keys.size();
    rec.keys.erase(std::unique(rec.keys.begin(), rec.keys.end()), rec.keys.end());
    if (rec.keys.size() != n) continue;  // a key named twice
    rec.data = a.data;
    rec.signature = a.signature;
    out.push_back(std::move(rec));
  }
  return out;
}

ChainResult<std::vector<AttestationSigner>> check_attestation_at_tip(Chain& chain,
                                                                     const consensus::Attestation& a) {
  const consensus::Params& p = chain.params();
  const BlockId tip = chain.tip();
  // The active list starts at height 0, so its size is the height of the next block: 201 blocks, 0
  // to 200, give 201.
  const uint64_t h = chain.active().size();
  const FfgRecordPtr rec = TW_TRY(record_in(chain, nullptr, tip));
  // A copy, because begin_epoch below changes the state and the tip's record must stay as it is.
  consensus::FfgState state = rec->state;
  const FfgBranch view(chain, nullptr, tip, h - 1);
  // If the next block opens an epoch, the epoch step has to run before the committees are drawn
  // and the attestation is checked, as both read this state. With an epoch length of 10, height
  // 210 would begin epoch 21.
  if (h % p.ffg_epoch_length == 0) consensus::ffg_state::begin_epoch(state, p, h / p.ffg_epoch_length, view);
  const auto committees = consensus::MemoryCommitteeSource::for_height(state, p, h, view);
  auto positions = consensus::ffg_state::check_attestation(state, p, h, a, view, committees, false);
  if (!positions) return fail(BlockError::of(std::move(positions).error()));
  const uint8_t flag = a.data.target_epoch == h / p.ffg_epoch_length
                           ? consensus::FfgValidator::ATTESTED_CURRENT
                           : consensus::FfgValidator::ATTESTED_PREVIOUS;
  std::vector<AttestationSigner> out;
  for (uint32_t pos : *positions) {
    const consensus::FfgValidator* v = state.validators.get(pos);
    if (!v) return fail(BlockError::corrupt("an attesting position is beyond the validators"));
    // The second value tells whether this validator is already marked as having attested for the
    // target's epoch.
    out.push_back({v->key, (v->flags & flag) != 0});
  }
  return out;
}

}  // namespace tallwick::node::chain
