/*
 * Works out which block id seeds the next header on a branch and moves a BranchState forward one
 * header at a time. Both check_branch_header and extend_branch get the seed through seed_for, so
 * they agree on it while the state and lookup are unchanged. extend_branch takes the proof hash as
 * given and does not call check_branch_header, so a caller that needs the proof checked must do
 * that first, against the same tip.
 */
#include "components/consensus/rules/branch.h"

#include <algorithm>
#include <array>

#include "components/consensus/pow/merged.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/stake.h"

namespace tallwick::consensus::branch {
namespace {

constexpr const char* kUnknownSeed = "a native seed below the fork is unknown";

}  // namespace

uint64_t seed_height(uint64_t tip_height) {
  // The guard keeps the unsigned subtraction below from wrapping for tips under 64. Tip 2111 gives
  // 0, while 2112 gives 2048 / 2048 * 2048 = 2048.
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
  // Strictly above: the start block itself belongs to the known chain. A missing seed of the
  // branch's own never falls back to the lookup, which could return a block from another branch at
  // that height.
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
  return merged::check_proof(header, proof, state.history.next_height, seed, state.history.merged_seeds,
                             engines, params);
}

Result<uint256_t, BlockRuleError> extend_branch(BranchState& state, const BlockHeader& header,
                                                const Hash32& proof_hash, uint64_t local_time,
                                                const Params& params, const ChainLookup& chain) {
  const uint64_t n = state.tip_height + 1;
  const Hash32 seed = TW_TRY(seed_for(state, chain));

  std::array<uint64_t, BranchState::kMaxTimes> times{};
  const std::size_t k = std::min(state.times.size(), times.size());
  // Takes the newest k entries and keeps them oldest first.
  for (std::size_t i = 0; i < k; ++i) times[i] = state.times[state.times.size() - k + i].time;
  const HeaderContext context{std::span<const uint64_t>(times.data(), k), state.history, seed};
  TW_TRY(validate::check_header_context(header, state.tip_id, context, local_time, params));

  // Must run before the push and the tip update, because it needs the parent header and the
  // history as they stood before this header.
  const uint256_t work =
      TW_TRY(stake::timing_work(header, state.tip, state.tip_height, state.history, params));
  // The last step that can fail; a failed push leaves the history whole, so
  // it needs no copy.
  TW_TRY(state.history.push_header(header, n, seed));
  const BlockId id = block::block_id_with_proof_hash(header, proof_hash);
  state.times.push_back({header.time, header.bits, static_cast<uint8_t>(header.algo)});
  if (state.times.size() > BranchState::kMaxTimes) state.times.erase(state.times.begin());
  // Recorded now but first used 64 blocks later: block 2048 seeds the header after tip 2112.
  if (n % kSeedInterval == 0) state.seed_ids[n] = id;
  state.work += work;
  state.tip = header;
  state.tip_id = id;
  state.tip_height = n;
  state.count += 1;
  return work;
}

}  // namespace tallwick::consensus::branch
