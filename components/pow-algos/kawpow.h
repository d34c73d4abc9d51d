// The KawPow layer the node, the light client and the miners call: it checks
// epochs and heights against what the hashing code handles before calling in.
#pragma once

#include <cstdint>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "components/pow-algos/kawpow_ref.h"
#include "components/pow-algos/pow_error.h"

namespace tallwick::pow_algos {

// Heights from 2^31 on are past the hashing code's signed block numbers.
inline constexpr uint64_t kKawpowHeightLimit = uint64_t(1) << 31;

class KawpowEpoch;

namespace kawpow {
// Epochs past 32,639 are refused before any memory is taken.
Result<KawpowEpoch, PowError> epoch_context(uint64_t epoch);
}  // namespace kawpow

// An epoch context; immutable, so any number of threads may hash with it.
class KawpowEpoch {
 public:
  KawpowEpoch(KawpowEpoch&& other) noexcept
      : context_(std::exchange(other.context_, nullptr)), epoch_(other.epoch_) {}
  KawpowEpoch& operator=(KawpowEpoch&& other) noexcept;
  KawpowEpoch(const KawpowEpoch&) = delete;
  KawpowEpoch& operator=(const KawpowEpoch&) = delete;
  ~KawpowEpoch();

  uint64_t epoch() const { return epoch_; }

  // (mix, final hash) for a height of this epoch.
  Result<std::pair<Hash32, Hash32>, PowError> hash(uint64_t height, const Hash32& header_hash,
                                                   uint64_t nonce) const;
  // The light cache bytes, for building the dataset on a graphics card.
  ByteView light_cache() const;
  uint64_t dataset_items() const;

 private:
  friend Result<KawpowEpoch, PowError> kawpow::epoch_context(uint64_t epoch);
  KawpowEpoch(KawpowEpochContext* context, uint64_t epoch) : context_(context), epoch_(epoch) {}

  KawpowEpochContext* context_;
  uint64_t epoch_;
};

namespace kawpow {

// The final hash from a claimed mix: a few Keccak rounds, no epoch data.
Result<Hash32, PowError> final_hash(uint64_t height, const Hash32& header_hash, const Hash32& mix,
                                    uint64_t nonce);

}  // namespace kawpow
}  // namespace tallwick::pow_algos
