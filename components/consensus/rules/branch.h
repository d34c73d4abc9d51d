// Following a branch of headers that leaves the known chain: each header is
// checked against the branch's own tip, times, proof-of-work history and
// RandomX seed before any of its blocks is fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/params.h"
#include "components/consensus/pow/pow_engines.h"
#include "components/consensus/pow/pow_history.h"

namespace tallwick::consensus {

struct BranchState {
  static constexpr std::size_t kMaxTimes = 11;

  PowHistory history;            // at the branch tip
  std::vector<AlgoEntry> times;  // newest 11 headers, oldest first
  uint64_t base_height = 0;      // where the branch started
  BlockHeader tip;
  BlockId tip_id{};
  uint64_t tip_height = 0;
  std::map<uint64_t, BlockId> seed_ids;  // the branch's own seed candidates by height
  uint512_t work = 0;                    // added since the start
  uint64_t count = 0;                    // headers added since the start

  bool operator==(const BranchState&) const = default;
};

// The known chain's block id at a height, or nothing.
using ChainLookup = std::function<std::optional<BlockId>(uint64_t)>;

namespace branch {

// RandomX seeds change every 2,048 blocks, 64 blocks after the seed block.
inline constexpr uint64_t kSeedInterval = 2048;
inline constexpr uint64_t kSeedLag = 64;

// The height whose block id seeds the header after a tip at this height.
uint64_t seed_height(uint64_t tip_height);

BranchState new_branch_state(const BlockHeader& start, const BlockId& start_id, uint64_t height,
                             PowHistory history, std::span<const AlgoEntry> times);

// The RandomX seed for the next header: from the branch's own headers above
// its start, from the known chain at or below it.
Result<Hash32, BlockRuleError> seed_for(const BranchState& state, const ChainLookup& chain);

// The proof check of the next header against the branch's context.
Result<std::optional<Hash32>, BlockRuleError> check_branch_header(
    const BranchState& state, const BlockHeader& header, const PowProof& proof, PowCheckContext& engines,
    const Params& params, const ChainLookup& chain);

// Applies the header rules to the next header and, when they pass, makes it
// the branch's tip. Returns the header's work; on failure the state is left
// as it was.
Result<uint256_t, BlockRuleError> extend_branch(BranchState& state, const BlockHeader& header,
                                                const Hash32& proof_hash, uint64_t local_time,
                                                const Params& params, const ChainLookup& chain);

}  // namespace branch
}  // namespace tallwick::consensus
