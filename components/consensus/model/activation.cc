/*
 * Works out the state of a version-bit upgrade rule by replaying the windows that end at or before
 * a height, and sets the signal bits of a new block's version from those states. Nothing is kept
 * between calls, so the result rests only on the rule, the parameters and what the chain answers.
 */
#include "components/consensus/model/activation.h"

#include <limits>
#include "base/checked.h"

namespace tallwick::consensus::activation {
namespace {

bool signals(const ActivationChain& chain, uint64_t height, uint32_t mask) {
  auto id = chain.active_hash_at(height);
  // The outer test catches a failed read, the inner one a height above the tip.
  if (!id || !id->has_value()) return false;
  auto version = chain.header_version(**id);
  if (!version || !version->has_value()) return false;
  return (**version & mask) != 0;
}

// Signalling blocks among heights [first, first + window), counted only as far
// as the threshold since nothing beyond it is ever asked.
uint64_t count_signals(const ActivationChain& chain, uint64_t first, uint64_t window, uint32_t mask,
                       uint64_t threshold) {
  if (mask == 0) return 0;
  uint64_t c = 0;
  for (uint64_t j = 0; j < window && c < threshold; ++j)
    if (signals(chain, first + j, mask)) ++c;
  return c;
}

}  // namespace

uint32_t signal_mask(const ActivationRule& rule) {
  // Bit 20 becomes version bit 28; bit 21 gives 0 here instead of reaching bit 29.
  if (rule.bit > kMaxSignalBit) return 0;
  return uint32_t{1} << (rule.bit + kSignalShift);
}

ActivationState rule_state(const ActivationRule& rule, uint64_t h, const Params& params,
                           const ActivationChain& chain) {
  const uint64_t w = params.activation_window;
  const uint64_t t = params.activation_threshold;
  // Returning on a zero window also guards the division below.
  if (w == 0 || h < w) return ActivationState::Defined;
  const uint64_t windows = h / w;
  const uint32_t mask = signal_mask(rule);
  ActivationState state = ActivationState::Defined;
  // Each window end moves the state by one step at most. With w = 10 and h = 25, windows is 2 and
  // the ends judged are 10 and 20.
  for (uint64_t i = 1; i <= windows; ++i) {
    const uint64_t end = saturating::mul(i, w);
    switch (state) {
      case ActivationState::Defined:
        if (end >= rule.start_height) state = ActivationState::Started;
        break;
      case ActivationState::Started:
        // Only a started rule's windows are counted: no other transition
        // depends on the signals.
        if (count_signals(chain, (i - 1) * w, w, mask, t) >= t)
          state = ActivationState::LockedIn;
        else if (end >= rule.timeout_height)
          state = ActivationState::Failed;
        break;
      case ActivationState::LockedIn:
        if (end >= rule.min_active_height) state = ActivationState::Active;
        break;
      case ActivationState::Active:
      case ActivationState::Failed:
        return state;
    }
  }
  return state;
}

uint32_t block_version(uint64_t h, const Params& params, const ActivationChain& chain) {
  uint32_t version = h < params.format5_height ? 4 : kProofCommittingFormat;
  for (const ActivationRule& rule : params.activation_rules) {
    const uint32_t mask = signal_mask(rule);
    // Testing the mask first spares the replay for a rule that could add no bit.
    if (mask != 0 && rule_state(rule, h, params, chain) == ActivationState::Started) version |= mask;
  }
  return version;
}

}  // namespace tallwick::consensus::activation
