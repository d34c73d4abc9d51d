// The proof-of-work context a chain or branch carries from header to header,
// and the merged RandomX seeds in use.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_rule_error.h"

namespace tallwick::consensus {

inline constexpr std::size_t kAlgoCount = 4;

struct AlgoEntry {
  uint64_t time = 0;
  uint32_t bits = 0;
  uint8_t algo = 0;
  bool operator==(const AlgoEntry&) const = default;
};

struct AlgoRecord {
  bool seen = false;
  uint64_t last_height = 0;
  std::vector<AlgoEntry> entries;  // at most 101, oldest first
  bool operator==(const AlgoRecord&) const = default;
};

struct MergedSeed {
  Hash32 seed{};
  uint64_t introduced = 0;
  uint64_t last_used = 0;
  bool operator==(const MergedSeed&) const = default;
};

struct SeedIntroduction {
  uint64_t height = 0;
  Hash32 seed{};
  bool operator==(const SeedIntroduction&) const = default;
};

struct MergedSeedState {
  static constexpr std::size_t kMaxRecent = 3;
  static constexpr std::size_t kMaxHistory = 64;

  std::vector<MergedSeed> recent;
  std::vector<SeedIntroduction> history;

  void encode(Bytes& out) const;
  Bytes encode() const;
  static common::codec::CodecResult<MergedSeedState> decode(common::codec::Reader& r);

  // A seed stays usable for 6,144 blocks after its introduction and while it
  // was used within the last 360.
  static bool is_live(const MergedSeed& e, uint64_t height);

  bool operator==(const MergedSeedState&) const = default;
};

struct PowHistory {
  static constexpr std::size_t kMaxRecentAlgos = 100;
  static constexpr std::size_t kMaxEntries = 101;

  std::array<AlgoRecord, kAlgoCount> algos;
  std::vector<uint8_t> recent_algos;  // at most 100, oldest first
  MergedSeedState merged_seeds;
  uint64_t next_height = 0;

  // Extends the history by an accepted header at `height`. On failure the
  // history is left as it was.
  Result<void, BlockRuleError> push_header(const BlockHeader& header, uint64_t height,
                                           const Hash32& chain_seed);

  bool operator==(const PowHistory&) const = default;
};

}  // namespace tallwick::consensus
