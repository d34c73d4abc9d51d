// Size caps shared by the proof-of-work framing and the merged-mining proofs.
#pragma once

#include <cstddef>

namespace tallwick::consensus {

// Most bytes an encoded proof of work may take, its tag byte included.
inline constexpr std::size_t kMaxPowProofBytes = 101'000;

}  // namespace tallwick::consensus
