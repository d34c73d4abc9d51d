// KawPow (ProgPoW 0.9.4 with KawPow's parameters) on the processor, light
// mode only: epoch contexts hold the light cache and the 16 KiB L1 cache, and
// dataset items are computed from the light cache when a hash needs them.
// Epoch and block-number limits are the caller's (see kawpow.h).
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace tallwick::pow_algos {

inline constexpr uint32_t kKawpowEpochLength = 7500;
inline constexpr uint32_t kKawpowPeriodLength = 3;
inline constexpr uint32_t kKawpowL1Words = 4096;

// A 64-byte light-cache or dataset item as 16 little-endian words.
using KawpowItem = std::array<uint32_t, 16>;

// The head of the one allocation; the light cache starts 64 bytes in, the L1
// cache after it. The layout is shared with the graphics-card code.
struct KawpowEpochContext {
  int32_t epoch_number;
  int32_t light_cache_num_items;
  const KawpowItem* light_cache;
  const uint32_t* l1_cache;
  int32_t full_dataset_num_items;
  const void* full_dataset;  // always null: no full dataset on the host
};
static_assert(sizeof(KawpowEpochContext) <= 64);

// Null when the memory cannot be had.
KawpowEpochContext* kawpow_create_epoch_context(int32_t epoch_number);
void kawpow_destroy_epoch_context(KawpowEpochContext* context);

struct KawpowLightCache {
  const KawpowItem* items;
  int32_t num_items;
};
KawpowLightCache kawpow_light_cache(const KawpowEpochContext* context);
int32_t kawpow_dataset_items(const KawpowEpochContext* context);

// Writes the mix hash and the final hash. The block must lie in the
// context's epoch.
void kawpow_hash(const KawpowEpochContext* context, int32_t block_number, const uint8_t header_hash[32],
                 uint64_t nonce, uint8_t mix_out[32], uint8_t final_out[32]);

// The final hash from a given mix; needs no context.
void kawpow_hash_from_mix(int32_t block_number, const uint8_t header_hash[32], const uint8_t mix_hash[32],
                          uint64_t nonce, uint8_t final_out[32]);

namespace kawpow_detail {

// One KISS99 step a call: the generator of the lanes' registers and of the
// period's random program.
struct Kiss99 {
  uint32_t z = 0, w = 0, jsr = 0, jcong = 0;
  uint32_t next() {
    z = 36969 * (z & 0xffff) + (z >> 16);
    w = 18000 * (w & 0xffff) + (w >> 16);
    jcong = 69069 * jcong + 1234567;
    jsr ^= jsr << 17;
    jsr ^= jsr >> 13;
    jsr ^= jsr << 5;
    return (((z << 16) + w) ^ jcong) + jsr;
  }
};

// The period's random program: its generator state after the shuffles and
// the shuffled destination and source registers. Every round replays it
// from the start; the graphics-card generator writes the same program.
struct Program {
  Kiss99 rnd;
  std::array<uint8_t, 32> dst, src;
};
Program program_for(uint64_t period);

// Largest prime not above n (0 below 2).
uint32_t largest_prime_not_above(uint32_t n);
int32_t light_cache_num_items(int32_t epoch_number);
int32_t full_dataset_num_items(int32_t epoch_number);
Hash32 epoch_seed(int32_t epoch_number);

// The 512-bit dataset item `index` over any light cache of `num_items` items.
// The index is wide because 1024-bit item i is made of items 2i and 2i + 1.
KawpowItem dataset_item_512(const KawpowItem* light_cache, int32_t num_items, uint64_t index);
// The 2048-bit dataset item `index`: 512-bit items 4i to 4i + 3.
std::array<KawpowItem, 4> dataset_item_2048(const KawpowItem* light_cache, int32_t num_items, uint32_t index);

}  // namespace kawpow_detail
}  // namespace tallwick::pow_algos
