// Four proof-of-work algorithms on one chain: the share cap, the normalized
// work of a block, the proof check of a header and the merged RandomX seeds.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/params.h"
#include "components/consensus/pow/pow_engines.h"
#include "components/consensus/pow/pow_history.h"

namespace tallwick::consensus {

// What the merged-seed check says of a seed.
struct SeedVerdict {
  enum class Kind : uint8_t { Known, New, NewEvicting };
  Kind kind = Kind::Known;
  Hash32 evicted{};  // NewEvicting
  bool operator==(const SeedVerdict&) const = default;
};

struct MergedSeedUpdate {
  MergedSeedState state;
  SeedVerdict verdict;
};

namespace merged {

inline constexpr uint64_t kSeedLifetime = 6143;  // most blocks since introduction
inline constexpr uint64_t kSeedIdleLimit = 360;  // blocks since last use, exclusive
inline constexpr uint64_t kSeedSpacing = 129;    // blocks between introductions of two seeds
inline constexpr uint64_t kSeedHistoryWindow = 128;
inline constexpr std::size_t kMaxLiveSeeds = 3;

inline constexpr std::size_t kCapWindow = 100;
inline constexpr std::size_t kCapShare = 40;
inline constexpr std::size_t kCapMinBlocks = 10;
inline constexpr std::size_t kCapMinAlgos = 3;

inline constexpr std::size_t kWorkWindow = 101;
inline constexpr uint64_t kFreshHeights = 25;
inline constexpr uint64_t kDecayHeights = 75;

// Whether a header of this algorithm would take more than 40 of the last 100
// blocks while at least three algorithms each have 10 of them.
bool algo_cap_exceeded(uint8_t algo, const PowHistory& history);

// The work a block adds to its chain, comparable across algorithms.
Result<uint256_t, BlockRuleError> normalized_work(uint8_t algo, uint32_t bits, const PowHistory& history,
                                                  const Params& params);

// Checks the proof of a header at `height`. The result is the hash that met
// the target, or nothing when the context deferred a RandomX check.
Result<std::optional<Hash32>, BlockRuleError> check_proof(const BlockHeader& header, const PowProof& proof,
                                                          uint64_t height, const Hash32& chain_seed,
                                                          const MergedSeedState& merged_seeds,
                                                          PowCheckContext& context, const Params& params);

// The seed the voters of the block's child are drawn from.
Hash32 block_seed(const BlockHeader& header, const Hash32& pow_hash);

Result<SeedVerdict, BlockRuleError> check_merged_seed(const MergedSeedState& state, const Hash32& seed,
                                                      uint64_t height);
Result<MergedSeedUpdate, BlockRuleError> check_merged_seed_update(const MergedSeedState& state,
                                                                  const Hash32& seed, uint64_t height);

}  // namespace merged
}  // namespace tallwick::consensus
