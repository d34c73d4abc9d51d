// SHA-256d of block headers with the first 128 bytes compressed once per
// work, so that an attempt hashes only the 89-byte tail and the digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "components/common/hash.h"
#include "components/consensus/model/block.h"

namespace tallwick::miner {

struct Sha256dJob {
  Hash32 target{};  // big-endian
  common::hash::Sha256 midstate;
  std::array<uint8_t, 89> tail{};
};

namespace hasher {

// The nonce's place in the tail: header bytes 177 to 184.
inline constexpr std::size_t kTailNonce = 49;

// None when the header's bits expand to no target.
std::optional<Sha256dJob> prepare_sha256d(const consensus::BlockHeader& header);
bool sha256d_try(const Sha256dJob& job, uint64_t nonce);

}  // namespace hasher
}  // namespace tallwick::miner
