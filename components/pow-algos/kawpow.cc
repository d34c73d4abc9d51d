/*
 * Wraps the raw hashing context in an owning type and turns bad heights and epochs into errors
 * before they are narrowed to 32 bits. epoch_context() creates the context, hash() uses it for
 * heights of that epoch, and the destructor frees it. Moving leaves the source with a null
 * context, which must not be hashed with. final_hash() needs no context at all.
 */
#include "components/pow-algos/kawpow.h"

namespace tallwick::pow_algos {

KawpowEpoch& KawpowEpoch::operator=(KawpowEpoch&& other) noexcept {
  if (this != &other) {
    if (context_) kawpow_destroy_epoch_context(context_);
    // The old context is freed first, and the source is emptied so that two destructors do not
    // free one context.
    context_ = std::exchange(other.context_, nullptr);
    epoch_ = other.epoch_;
  }
  return *this;
}

KawpowEpoch::~KawpowEpoch() {
  if (context_) kawpow_destroy_epoch_context(context_);
}

Result<std::pair<Hash32, Hash32>, PowError> KawpowEpoch::hash(uint64_t height, const Hash32& header_hash,
                                                              uint64_t nonce) const {
  if (height / kKawpowEpochLength != epoch_) return fail(PowError::wrong_epoch(height, epoch_));
  if (height >= kKawpowHeightLimit) return fail(PowError::height_too_high(height));
  std::pair<Hash32, Hash32> out;
  kawpow_hash(context_, int32_t(height), header_hash.data(), nonce, out.first.data(), out.second.data());
  return out;
}

ByteView KawpowEpoch::light_cache() const {
  const auto lc = kawpow_light_cache(context_);
  // A negative count would become a huge size once cast, so it gives an empty view.
  if (lc.num_items < 0) return {};
  return {reinterpret_cast<const uint8_t*>(lc.items), std::size_t(lc.num_items) * 64};
}

uint64_t KawpowEpoch::dataset_items() const {
  const int32_t n = kawpow_dataset_items(context_);
  return n > 0 ? uint64_t(n) : 0;
}

namespace kawpow {

Result<KawpowEpoch, PowError> epoch_context(uint64_t epoch) {
  if (epoch > kKawpowLastEpoch) return fail(PowError::epoch_too_high(epoch));
  KawpowEpochContext* context = kawpow_create_epoch_context(int32_t(epoch));
  if (!context) return fail(PowError::epoch_allocation(epoch));
  return KawpowEpoch(context, epoch);
}

Result<Hash32, PowError> final_hash(uint64_t height, const Hash32& header_hash, const Hash32& mix,
                                    uint64_t nonce) {
  if (height >= kKawpowHeightLimit) return fail(PowError::height_too_high(height));
  Hash32 out;
  kawpow_hash_from_mix(int32_t(height), header_hash.data(), mix.data(), nonce, out.data());
  return out;
}

}  // namespace kawpow
}  // namespace tallwick::pow_algos
