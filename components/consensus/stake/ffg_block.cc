/*
 * Moves the finality state through one block in two calls: enter_block, then finish_block on the
 * state it left. enter_block cancels the parent's stake changes if asked, starts an epoch at an
 * epoch boundary, then checks the attestations and sets their flags; finish_block applies the
 * stake changes and then the evidence. The burns enter_block returns can be handed to finish_block
 * as the list it appends to. Both work on the caller's state in place, so a caller that may meet a
 * refusal needs its own copy to fall back on.
 */
#include "components/consensus/stake/ffg_block.h"
#include "components/consensus/stake/ffg_committees.h"

#include "components/consensus/model/bls.h"
#include "components/consensus/model/check_pool.h"
#include "components/consensus/stake/ffg_signing.h"

namespace tallwick::consensus::ffg_state {

namespace {

// A block's attestations in order. Their structure is checked one after the
// other (each reads the chain view), their aggregate signatures side by side
// on the check pool, then their flags are set in order. An attestation
// changes only validator flags, which no check reads, so the first failure
// is the one the serial order meets.
Result<void, BlockRuleError> apply_attestations(FfgState& state, const Params& params, uint64_t height,
                                                std::span<const Attestation> atts, const FfgChainView& view,
                                                const CommitteeSource& source, bool verify) {
  if (!verify) {
    for (const Attestation& a : atts)
      TW_TRY(apply_attestation(state, params, height, a, view, source, verify));
    return {};
  }
  std::vector<std::vector<uint32_t>> positions;
  std::optional<BlockRuleError> structural;
  for (const Attestation& a : atts) {
    auto p = check_attestation(state, params, height, a, view, source, false);
    if (!p) {
      // Held back, not returned: if attestation 0 has a bad signature and attestation 1 a bad
      // structure, the signature failure has to win, so the signatures collected so far are still
      // checked first.
      structural = std::move(p).error();
      break;
    }
    positions.push_back(std::move(*p));
  }
  // One char per attestation, since the pool's tasks may write their slots at the same time; the
  // packed bits of a vector<bool> would share bytes and race.
  std::vector<char> good(positions.size(), 0);
  CheckPool::shared().for_each(positions.size(), [&](std::size_t i) {
    const auto keys = member_keys(positions[i], state);
    const Hash32 msg = ffg_signing_hash(params, "vote", atts[i].data.to_bytes());
    good[i] = keys && ffg::verify_aggregate(*keys, msg, atts[i].signature);
  });
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (!good[i])
      return fail(
          BlockRuleError::with_reason(BlockRuleError::Kind::BadFinalityData, "attestation signature"));
    mark_attested(state, params, height, atts[i], positions[i]);
  }
  if (structural) return fail(std::move(*structural));
  return {};
}

}  // namespace

Result<std::vector<FfgBurn>, BlockRuleError> enter_block(
    FfgState& state, const Params& params, uint64_t height, const Block& block, const FfgChainView& view,
    const CancelledParent* cancelled, bool verify, const CommitteesAt& committees,
    std::optional<FfgState>* period_copy, std::set<OutPoint>* vote_outpoints) {
  std::vector<FfgBurn> burns;
  if (cancelled) {
    // A copy, because cancel_parent_stakes consumes the record and CancelledParent only lends it.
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
    TW_TRY(apply_attestations(state, params, height, block.attestations, view, source, verify));
  }
  return burns;
}

Result<FfgDiff, BlockRuleError> finish_block(FfgState& state, const Params& params, uint64_t height,
                                             const Block& block, std::vector<FfgBurn>& burns, bool verify) {
  // The stake changes go first because apply_evidence needs their diff to flag burns of stakes
  // made in this very block.
  FfgDiff diff = TW_TRY(apply_block_stakes(state, params, height, chain::ffg_stake_changes(block)));
  for (const Evidence& e : block.evidence) {
    const std::vector<FfgBurn> more = TW_TRY(apply_evidence(state, params, height, e, diff, verify));
    burns.insert(burns.end(), more.begin(), more.end());
  }
  return diff;
}

}  // namespace tallwick::consensus::ffg_state
