#include "components/consensus/stake/ffg_block.h"
#include "components/consensus/stake/ffg_committees.h"

namespace tallwick::consensus::ffg_state {

Result<std::vector<FfgBurn>, BlockRuleError> enter_block(
    FfgState& state, const Params& params, uint64_t height, const Block& block, const FfgChainView& view,
    const CancelledParent* cancelled, bool verify, const CommitteesAt& committees,
    std::optional<FfgState>* period_copy, std::set<OutPoint>* vote_outpoints) {
  std::vector<FfgBurn> burns;
  if (cancelled) {
    FfgDiff diff = cancelled->diff;
    burns = TW_TRY(cancel_parent_stakes(state, params, height, std::move(diff), cancelled->burns));
  }
  if (params.ffg_epoch_length != 0 && height % params.ffg_epoch_length == 0)
    begin_epoch(state, params, height / params.ffg_epoch_length, view);
  if (period_copy && params.stake_period != 0 && height % params.stake_period == 0) *period_copy = state;
  if (vote_outpoints)
    for (const Vote& v : block.votes)
      if (state.missed_attestation(params, height, v.voter)) vote_outpoints->insert(v.voter);
  if (!block.attestations.empty()) {
    const MemoryCommitteeSource source = committees
                                             ? committees(state, height, view)
                                             : MemoryCommitteeSource::for_height(state, params, height, view);
    for (const Attestation& a : block.attestations)
      TW_TRY(apply_attestation(state, params, height, a, view, source, verify));
  }
  return burns;
}

Result<FfgDiff, BlockRuleError> finish_block(FfgState& state, const Params& params, uint64_t height,
                                             const Block& block, std::vector<FfgBurn>& burns, bool verify) {
  FfgDiff diff = TW_TRY(apply_block_stakes(state, params, height, chain::ffg_stake_changes(block)));
  for (const Evidence& e : block.evidence) {
    const std::vector<FfgBurn> more = TW_TRY(apply_evidence(state, params, height, e, diff, verify));
    burns.insert(burns.end(), more.begin(), more.end());
  }
  return diff;
}

}  // namespace tallwick::consensus::ffg_state
