// Byte forms of the finality state and of the per-block records kept with
// it: the checkpoint state, the five kinds of list entry, the full state
// record, the five list summaries a peer announces, the undo record and the
// burn record; and the state a light client builds from received lists.
//
// Readers take every field as it stands except the flag bytes: keys are not
// validated and stake status bytes are not range-checked, so what was read
// encodes back to the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/consensus/stake/ffg_state.h"

namespace tallwick::consensus {

inline constexpr std::size_t kFfgCheckpointBytes = 44;
inline constexpr std::size_t kFfgCheckpointStateBytes = 188;  // 196 with `finality_since`
inline constexpr std::size_t kFfgValidatorBytes = 59;
inline constexpr std::size_t kFfgStakeBytes = 157;
inline constexpr std::size_t kFfgUnbondingBytes = 132;
inline constexpr std::size_t kFfgProvenBytes = 52;
inline constexpr std::size_t kFfgBurnBytes = 45;
// Decoder cap of each list of the state record.
inline constexpr std::size_t kMaxFfgStateEntries = 50'000'000;

namespace ffg_state {

using common::codec::CodecResult;
using common::codec::Reader;

CodecResult<FfgCheckpoint> decode_checkpoint(Reader& r);
CodecResult<FfgCheckpointState> decode_checkpoint_state(Reader& r);

CodecResult<FfgValidator> decode_validator(Reader& r);
CodecResult<FfgStake> decode_stake(Reader& r);
CodecResult<FfgUnbonding> decode_unbonding(Reader& r);
CodecResult<FfgProven> decode_proven(Reader& r);

// The checkpoint state, then validators, stakes, unbonding, proven and
// banned as counted lists. The reader checks neither order nor uniqueness.
void encode_state(Bytes& out, const FfgState& state);
CodecResult<FfgState> decode_state(Reader& r);

// The five summaries of component_roots, in list order.
void encode_snapshot_part(Bytes& out, const FfgComponentRoots& roots);
CodecResult<FfgComponentRoots> decode_snapshot_part(Reader& r);

void encode_undo(Bytes& out, const FfgDiff& diff);

void encode_burn(Bytes& out, const FfgBurn& burn);
CodecResult<FfgBurn> decode_burn(Reader& r);
// A block's burns as a counted list, at most 10,000,000 when read.
void encode_burn_list(Bytes& out, std::span<const FfgBurn> burns);
CodecResult<std::vector<FfgBurn>> decode_burn_list(Reader& r);

// A state from downloaded lists; nothing when the stakes, unbonding entries,
// proven entries or banned keys are not strictly ascending, or when a
// validator key repeats. The caller compares the result's root.
std::optional<FfgState> from_snapshot(const FfgCheckpointState& checkpoint,
                                      std::span<const FfgValidator> validators,
                                      std::span<const FfgStake> stakes,
                                      std::span<const FfgUnbonding> unbonding,
                                      std::span<const FfgProven> proven, std::span<const BlsKey48> banned);

// The lists of a downloaded state taken only when they build a state whose
// five list summaries are `roots`, so its root is the announced one.
std::optional<FfgState> check_snapshot(const FfgCheckpointState& checkpoint,
                                       std::span<const FfgValidator> validators,
                                       std::span<const FfgStake> stakes,
                                       std::span<const FfgUnbonding> unbonding,
                                       std::span<const FfgProven> proven, std::span<const BlsKey48> banned,
                                       const FfgComponentRoots& roots);

}  // namespace ffg_state
}  // namespace tallwick::consensus
