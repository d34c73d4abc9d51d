/*
 * Starts a branch of headers at a block and finds the proof-of-work seed for the header after its
 * tip. new_branch_state makes the start block both base and tip; seed_for turns the tip height
 * into a seed height and reads the id from the branch or the chain; check_branch_header hands that
 * seed to the proof check and leaves the state as it was.
 */
#include "components/consensus/branch.h"

#include "components/consensus/multi.h"

namespace tallwick::consensus::branch {
namespace {

constexpr const char* kUnknownSeed = "a native seed below the fork is unknown";

}  // namespace

uint64_t seed_height(uint64_t tip_height) {
  // Without this guard a tip below the lag would wrap the unsigned subtraction.
  if (tip_height < kSeedInterval + kSeedLag) return 0;
  return (tip_height - kSeedLag) / kSeedInterval * kSeedInterval;
}

BranchState new_branch_state(const BlockHeader& start, const BlockId& start_id, uint64_t height,
                             PowHistory history, std::span<const AlgoEntry> times) {
  BranchState s;
  s.history = std::move(history);
  if (times.size() > BranchState::kMaxTimes) times = times.last(BranchState::kMaxTimes);
  s.times.assign(times.begin(), times.end());
  s.base_height = height;
  s.tip = start;
  s.tip_id = start_id;
  s.tip_height = height;
  return s;
}

Result<Hash32, BlockRuleError> seed_for(const BranchState& state, const ChainLookup& chain) {
  const uint64_t s = seed_height(state.tip_height);
  std::optional<BlockId> seed;
  // The start block counts as the chain's, so seed_ids serves only heights strictly above it, and
  // a miss there fails without asking the chain.
  if (s > state.base_height) {
    auto it = state.seed_ids.find(s);
    if (it != state.seed_ids.end()) seed = it->second;
  } else if (chain) {
    seed = chain(s);
  }
  if (!seed) return fail(BlockRuleError::pow_engine(kUnknownSeed));
  return *seed;
}

Result<std::optional<Hash32>, BlockRuleError> check_branch_header(
    const BranchState& state, const BlockHeader& header, const PowProof& proof, PowCheckContext& engines,
    const Params& params, const ChainLookup& chain) {
  const Hash32 seed = TW_TRY(seed_for(state, chain));
  return multi::check_proof(header, proof, state.history.next_height, seed, state.history.merged_seeds,
                            engines, params);
}

}  // namespace tallwick::consensus::branch
