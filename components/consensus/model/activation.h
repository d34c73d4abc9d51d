// Upgrade activation by version-bit signalling, counted window by window over
// the active chain, and the version of a block built at a height.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/params.h"

namespace tallwick::consensus {

enum class ActivationState : uint8_t { Defined = 0, Started = 1, LockedIn = 2, Active = 3, Failed = 4 };

// A read of the active chain that failed, in the reader's own words.
struct ActivationChainError {
  enum class Kind : uint8_t { Unreadable };
  Kind kind = Kind::Unreadable;
  std::string detail;

  static ActivationChainError unreadable(std::string text) { return {Kind::Unreadable, std::move(text)}; }
  std::string text() const { return detail; }
};

// The active chain as the activation count reads it: the node over its
// in-memory chain and block index, the light client over its header store.
// Nothing and an error alike make a height count as not signalling.
class ActivationChain {
 public:
  virtual ~ActivationChain() = default;
  // The active chain's block id at a height; nothing above the tip.
  virtual Result<std::optional<BlockId>, ActivationChainError> active_hash_at(uint64_t height) const = 0;
  // The header version of a known block; nothing for an unknown id.
  virtual Result<std::optional<uint32_t>, ActivationChainError> header_version(const BlockId& id) const = 0;
};

namespace activation {

// Signal bits above this cannot be carried by a version.
inline constexpr uint8_t kMaxSignalBit = 20;
inline constexpr uint32_t kSignalShift = 8;

// The version bit a rule's signal sets, or 0 when the bit cannot be signalled.
uint32_t signal_mask(const ActivationRule& rule);

// The state of a rule at height h, recomputed from the chain.
ActivationState rule_state(const ActivationRule& rule, uint64_t h, const Params& params,
                           const ActivationChain& chain);

// The version of a block built at height h: the header format with the bits
// of every rule that is being voted on.
uint32_t block_version(uint64_t h, const Params& params, const ActivationChain& chain);

}  // namespace activation
}  // namespace tallwick::consensus
