// One block's finality step in two halves, shared by block connection and by
// the chain store's replay of stored blocks: first the cancellation of the
// parent, the epoch step and the attestations; then the stake changes and
// the evidence. Block connection takes the state root between the two.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/result.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/params.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/consensus/stake/ffg_committees.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/consensus/stake/ffg_state.h"

namespace tallwick::consensus::ffg_state {

// The committees attestations at a height are checked against.
using CommitteesAt =
    std::function<MemoryCommitteeSource(const FfgState& state, uint64_t height, const FfgChainView& view)>;

// What the parent left for a cancelling child to take back.
struct CancelledParent {
  const FfgDiff& diff;
  std::span<const FfgBurn> burns;
};

// The first half at height h over the branch ending at h - 1; the burns of
// the cancellation. Without `committees` they are drawn afresh. On the first
// block of a stake period `period_copy` (when given) gets the state after the
// epoch step, before the attestations: the one the period's summary commits
// to. `vote_outpoints` (when given) gets the stakes of the block's votes for
// which finality counts at that point, sorted.
Result<std::vector<FfgBurn>, BlockRuleError> enter_block(
    FfgState& state, const Params& params, uint64_t height, const Block& block, const FfgChainView& view,
    const CancelledParent* cancelled, bool verify, const CommitteesAt& committees = {},
    std::optional<FfgState>* period_copy = nullptr, std::set<OutPoint>* vote_outpoints = nullptr);

// The second half: the block's FfgDiff; evidence burns are appended to `burns`.
Result<FfgDiff, BlockRuleError> finish_block(FfgState& state, const Params& params, uint64_t height,
                                             const Block& block, std::vector<FfgBurn>& burns, bool verify);

}  // namespace tallwick::consensus::ffg_state
