// The finality gadget's epoch rules: the per-epoch seed, the check and
// recording of one attestation against a branch, justification, and the step
// that runs at every epoch boundary (finalization, inactivity, jail marks,
// activations and exits, the settled height, switching finality on and off,
// the rotation of the attestation flags and pruning).
//
// The chain is reached only through FfgChainView and CommitteeSource, so the
// full node and the light client run the same rules over their own storage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/params.h"
#include "components/consensus/stake/ffg_state.h"

namespace tallwick::consensus {

// One branch of the chain: a tip and the blocks below it.
class FfgChainView {
 public:
  virtual ~FfgChainView() = default;
  // The block at `height` on the branch; absent above the tip or when unknown.
  virtual std::optional<BlockId> ancestor_at(uint64_t height) const = 0;
  // The draw seed recorded for that block; absent without block or seed.
  virtual std::optional<Hash32> draw_seed_at(uint64_t height) const = 0;
};

// Committees of the target epochs an attestation check may meet.
class CommitteeSource {
 public:
  virtual ~CommitteeSource() = default;
  // Validator positions of committee `index` of `epoch`; absent when the
  // epoch is not covered or the index is not below its committee count.
  virtual std::optional<std::vector<uint32_t>> committee(uint64_t epoch, uint64_t index) const = 0;
};

// What the justification step yields for the epoch being entered.
struct Justification {
  FfgCheckpoint checkpoint;
  uint8_t bits = 0;  // bit 0: S - 1 justified, bit 1: S - 2, bit 2: S - 3, bit 3: S - 4

  bool operator==(const Justification&) const = default;
};

namespace ffg_state {

// tagged_hash("TLWK/ffg/seed", draw seed of the first block of epoch - 1 ||
// epoch as u64); absent for epoch 0 or without that draw seed.
std::optional<Hash32> epoch_seed(const Params& params, uint64_t epoch, const FfgChainView& view);

// Checks an attestation carried at height h (for a loose one, the next
// block's height) against the branch ending at h - 1; the attesting
// positions in committee order.
Result<std::vector<uint32_t>, BlockRuleError> check_attestation(const FfgState& state, const Params& params,
                                                                uint64_t height, const Attestation& att,
                                                                const FfgChainView& view,
                                                                const CommitteeSource& committees,
                                                                bool verify_signature);

// Sets the attesting validators' flag for the target epoch of `att`.
void mark_attested(FfgState& state, const Params& params, uint64_t height, const Attestation& att,
                   std::span<const uint32_t> positions);

// The check, then the attesting validators' flag for the target epoch.
Result<void, BlockRuleError> apply_attestation(FfgState& state, const Params& params, uint64_t height,
                                               const Attestation& att, const FfgChainView& view,
                                               const CommitteeSource& committees, bool verify_signature);

// The justified checkpoint and bits that entering epoch S gives.
Justification justify(const FfgState& state, const Params& params, uint64_t epoch, const FfgChainView& view);
// justify for the epoch after the one of height h.
Justification next_justification(const FfgState& state, const Params& params, uint64_t height,
                                 const FfgChainView& view);

// The step into epoch S, with a view ending at the last block of S - 1.
// Nothing for S < 2. On a Fatal the state is left as it was.
void begin_epoch(FfgState& state, const Params& params, uint64_t epoch, const FfgChainView& view);

}  // namespace ffg_state
}  // namespace tallwick::consensus
