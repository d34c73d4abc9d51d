/*
 * Cuts a header's encoding at byte 128: prepare_sha256d absorbs the front and keeps the rest
 * beside the expanded target, then sha256d_try works on copies of both, so one job serves many
 * nonces.
 */
#include "components/miner/hasher.h"

#include <algorithm>

#include "components/common/codec.h"
#include "components/common/uint256.h"
#include "components/consensus/pow/pow.h"

namespace tallwick::miner::hasher {

std::optional<Sha256dJob> prepare_sha256d(const consensus::BlockHeader& header) {
  const auto target = consensus::pow::target_from_bits(header.bits);
  if (!target) return std::nullopt;
  const Bytes enc = common::codec::to_bytes(header);
  Sha256dJob job;
  job.target = uint256_to_be(*target);
  // 128 bytes are two whole SHA-256 blocks, and the nonce lies behind them.
  job.midstate.update(ByteView(enc.data(), 128));
  std::copy(enc.begin() + 128, enc.end(), job.tail.begin());
  return job;
}

bool sha256d_try(const Sha256dJob& job, uint64_t nonce) {
  std::array<uint8_t, 89> tail = job.tail;
  // Least significant byte first: nonce 0x0102 writes 02, 01 and six zeros.
  for (int i = 0; i < 8; ++i) tail[kTailNonce + i] = static_cast<uint8_t>(nonce >> (8 * i));
  common::hash::Sha256 h = job.midstate;
  const Hash32 first = h.update(tail).finish();
  const Hash32 second = common::hash::sha256(first);
  // Both sides are big-endian, so byte order is numeric order; a digest equal to the target
  // passes.
  return !std::lexicographical_compare(job.target.begin(), job.target.end(), second.begin(), second.end());
}

}  // namespace tallwick::miner::hasher
