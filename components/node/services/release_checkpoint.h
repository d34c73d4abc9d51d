// The values a new release needs to vouch for a block of this node's chain:
// a voter period's start that is final or deep enough, its block id and
// work, the stake summary the chain committed to there and the units issued
// up to it. Whoever prepares the next release pastes them into the
// network's parameters.
//
// Thread contract: the caller holds the chain lock for the whole
// computation; nothing is written or logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "components/common/uint256.h"
#include "components/consensus/stake/stake_root.h"
#include "components/node/store/chain.h"

namespace tallwick::node {

struct ReleaseCheckpoint {
  std::string network;
  uint64_t height = 0;
  chain::BlockId block_id{};
  bool final = false;
  uint64_t tip_height = 0;
  uint64_t final_height = 0;  // at most the tip height
  uint512_t chain_work = 0;
  consensus::stake_root::StakeRoot stake_summary;  // of the period before the checkpoint
  uint64_t issued_units = 0;
};

struct ReleaseCheckpointError {
  enum class Kind : uint8_t { NotPeriodStart, BeyondTip, TooShallow, NoneYet, Chain };
  Kind kind = Kind::Chain;
  uint64_t height = 0;
  uint64_t other = 0;  // the period, the tip height or the depth
  std::string chain_text;

  std::string text() const;
};

namespace release_checkpoint {

// A block this deep below the tip may be vouched for without finality.
inline constexpr uint64_t kMinDepth = 100;

struct Choice {
  uint64_t height = 0;
  bool final = false;
};
// The checkpoint height for a tip, a final height and a period of `period`
// blocks: `height` when it is a period start that is final or deep enough,
// else the error that says why not.
Result<Choice, ReleaseCheckpointError> choose(uint64_t tip, uint64_t final, uint64_t period,
                                              std::optional<uint64_t> height);

// For `height`, or, without one, the highest period start that is final,
// else the highest one at least kMinDepth below the tip.
Result<ReleaseCheckpoint, ReleaseCheckpointError> compute(chain::Chain& chain,
                                                          std::optional<uint64_t> height);

}  // namespace release_checkpoint
}  // namespace tallwick::node
