/*
 * Computes KawPow hashes from a small per-epoch cache, rebuilding each dataset item when it is
 * needed. Creating a context turns the epoch number into a seed, the seed into the light cache,
 * and the light cache into the L1 words. A hash absorbs header and nonce, fills 16 lanes of
 * registers, mixes them for 64 rounds under a program fixed by the block's period, and folds them
 * into a mix that a second Keccak finishes. Hashing only reads the context, which must exist first
 * and be destroyed once.
 */
#include "components/pow-algos/kawpow_ref.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/keccak/keccak.h"
#include "platform/keccak/keccak_f800.h"

namespace tallwick::pow_algos {
namespace {

static_assert(std::endian::native == std::endian::little, "items are kept as little-endian words in memory");

constexpr uint32_t kFnvPrime = 0x01000193;
constexpr uint32_t kFnvOffsetBasis = 0x811c9dc5;
constexpr int kLanes = 16;
constexpr int kRegs = 32;
constexpr int kRounds = 64;
constexpr int kCacheAccesses = 11;
constexpr int kMathOps = 18;
constexpr int kDagLoads = 4;
constexpr int kParents = 512;
constexpr int kLightCacheRounds = 3;
// Room for the context struct at the front of the shared allocation; the struct must fit, because
// the light cache starts right after it.
constexpr std::size_t kHeadSize = 64;
constexpr std::size_t kL1Bytes = kKawpowL1Words * 4;

// The letters of "rAVENCOINKAWPOW", one per word.
constexpr uint32_t kPadding[15] = {0x72, 0x41, 0x56, 0x45, 0x4E, 0x43, 0x4F, 0x49,
                                   0x4E, 0x4B, 0x41, 0x57, 0x50, 0x4F, 0x57};

// The two variants differ in whether the multiplication comes first. Dataset items use fnv1 and
// everything else fnv1a; mixing them up changes every hash.
uint32_t fnv1(uint32_t a, uint32_t b) { return (a * kFnvPrime) ^ b; }
uint32_t fnv1a(uint32_t a, uint32_t b) { return (a ^ b) * kFnvPrime; }

uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

KawpowItem keccak512_item(const KawpowItem& in) {
  const auto h = platform::keccak::keccak512({reinterpret_cast<const uint8_t*>(in.data()), 64});
  KawpowItem out;
  std::memcpy(out.data(), h.data(), 64);
  return out;
}

KawpowItem xor_items(const KawpowItem& a, const KawpowItem& b) {
  KawpowItem out;
  for (int i = 0; i < 16; ++i) out[i] = a[i] ^ b[i];
  return out;
}

uint32_t math(uint32_t a, uint32_t b, uint32_t sel) {
  switch (sel % 11) {
    case 0:
      return a + b;
    case 1:
      return a * b;
    case 2:
      // The high half of the 64-bit product: 0x80000000 times 4 gives 2.
      return static_cast<uint32_t>((uint64_t(a) * b) >> 32);
    case 3:
      return a < b ? a : b;
    case 4:
      return std::rotl(a, int(b % 32));
    case 5:
      return std::rotr(a, int(b % 32));
    case 6:
      return a & b;
    case 7:
      return a | b;
    case 8:
      return a ^ b;
    case 9:
      return uint32_t(std::countl_zero(a) + std::countl_zero(b));
    default:
      return uint32_t(std::popcount(a) + std::popcount(b));
  }
}

// Folds b into a without losing a: 33 is odd, so multiplying by it can be undone modulo 2^32. The
// rotation lies between 1 and 31. For sel 0x001F0002, 31 % 31 + 1 gives 1 and the case is 2, so a
// is rotated left by one and xored with b.
void merge(uint32_t& a, uint32_t b, uint32_t sel) {
  const int x = int((sel >> 16) % 31) + 1;
  switch (sel % 4) {
    case 0:
      a = a * 33 + b;
      break;
    case 1:
      a = (a ^ b) * 33;
      break;
    case 2:
      a = std::rotl(a, x) ^ b;
      break;
    default:
      a = std::rotr(a, x) ^ b;
      break;
  }
}

// The first Keccak-f[800] over header, nonce and padding; its words 0 to 7.
std::array<uint32_t, 8> seed_state(const uint8_t header_hash[32], uint64_t nonce) {
  std::array<uint32_t, 25> st{};
  for (int i = 0; i < 8; ++i) st[i] = load_le32(header_hash + 4 * i);
  st[8] = static_cast<uint32_t>(nonce);
  st[9] = static_cast<uint32_t>(nonce >> 32);
  // 8 header words, 2 nonce words and 15 padding words fill the 25-word state exactly.
  for (int i = 0; i < 15; ++i) st[10 + i] = kPadding[i];
  platform::keccak::keccak_f800(st);
  std::array<uint32_t, 8> out;
  std::copy_n(st.begin(), 8, out.begin());
  return out;
}

// Here seed and mix take 16 words, so only the first 9 padding words fit.
void final_state(const std::array<uint32_t, 8>& seed, const uint32_t mix[8], uint8_t out[32]) {
  std::array<uint32_t, 25> st{};
  for (int i = 0; i < 8; ++i) st[i] = seed[i];
  for (int i = 0; i < 8; ++i) st[8 + i] = mix[i];
  for (int i = 0; i < 9; ++i) st[16 + i] = kPadding[i];
  platform::keccak::keccak_f800(st);
  for (int i = 0; i < 8; ++i) store_le32(out + 4 * i, st[i]);
}

// Several 512-bit items at once, so that their parent loads overlap.
template <int N>
void items_side_by_side(const KawpowItem* cache, uint32_t n, const uint64_t* index, KawpowItem* out) {
  uint32_t low[N];
  for (int m = 0; m < N; ++m) {
    low[m] = static_cast<uint32_t>(index[m]);
    // The full index picks the cache row, while only its low 32 bits go into the mix.
    KawpowItem mix = cache[index[m] % n];
    mix[0] ^= low[m];
    out[m] = keccak512_item(mix);
  }
  for (uint32_t j = 0; j < kParents; ++j) {
    for (int m = 0; m < N; ++m) {
      // Each parent depends on a word the previous step changed, so one item's steps must run in
      // order; the overlap comes from the other items in the inner loop.
      const KawpowItem& parent = cache[fnv1(low[m] ^ j, out[m][j % 16]) % n];
      for (int w = 0; w < 16; ++w) out[m][w] = fnv1(out[m][w], parent[w]);
    }
  }
  for (int m = 0; m < N; ++m) out[m] = keccak512_item(out[m]);
}

void build_light_cache(KawpowItem* cache, uint32_t n, const Hash32& seed) {
  const auto first = platform::keccak::keccak512(seed);
  std::memcpy(cache[0].data(), first.data(), 64);
  for (uint32_t i = 1; i < n; ++i) cache[i] = keccak512_item(cache[i - 1]);
  for (int round = 0; round < kLightCacheRounds; ++round) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = cache[i][0] % n;
      // Adding n first keeps the unsigned index from going below zero: item 0 uses item n - 1 as
      // its predecessor.
      const uint32_t w = (n + i - 1) % n;
      // Written in place, so later items read values already replaced in this round. Changing the
      // order of the loop changes the cache.
      cache[i] = keccak512_item(xor_items(cache[w], cache[v]));
    }
  }
}

}  // namespace

namespace kawpow_detail {

Program program_for(uint64_t period) {
  const uint32_t lo = static_cast<uint32_t>(period), hi = static_cast<uint32_t>(period >> 32);
  Program p;
  p.rnd.z = fnv1a(kFnvOffsetBasis, lo);
  p.rnd.w = fnv1a(p.rnd.z, hi);
  p.rnd.jsr = fnv1a(p.rnd.w, lo);
  p.rnd.jcong = fnv1a(p.rnd.jsr, hi);
  for (int i = 0; i < kRegs; ++i) p.dst[i] = p.src[i] = static_cast<uint8_t>(i);
  // A Fisher-Yates shuffle of both register orders. The draws alternate between dst and src, 62 in
  // all, and the generator is returned in the state they leave, from which the rounds go on.
  for (int i = kRegs - 1; i > 0; --i) {
    std::swap(p.dst[i], p.dst[p.rnd.next() % (i + 1)]);
    std::swap(p.src[i], p.src[p.rnd.next() % (i + 1)]);
  }
  return p;
}

uint32_t largest_prime_not_above(uint32_t n) {
  if (n < 2) return 0;
  if (n == 2) return 2;
  for (uint32_t x = (n % 2 == 0) ? n - 1 : n;; x -= 2) {
    bool prime = true;
    // The divisor is 64-bit so that its square cannot wrap for large n.
    for (uint64_t d = 3; d * d <= x; d += 2) {
      if (x % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) return x;
  }
}

// Epoch 0 gives 128 * 2048 = 262144, and the largest prime below it is 262139.
int32_t light_cache_num_items(int32_t epoch_number) {
  return int32_t(largest_prime_not_above(uint32_t(epoch_number + 128) * 2048));
}

// At epoch 32,639 the product is 32767 * 65536 = 2147418112, which still fits a signed 32-bit
// count; one epoch more reaches 2^31.
int32_t full_dataset_num_items(int32_t epoch_number) {
  return int32_t(largest_prime_not_above(uint32_t(epoch_number + 128) * 65536));
}

// Epoch 3 hashes the starting value three times, so the cost grows with the epoch.
Hash32 epoch_seed(int32_t epoch_number) {
  Hash32 seed{};
  for (int32_t i = 0; i < epoch_number; ++i) seed = platform::keccak::keccak256(seed);
  return seed;
}

KawpowItem dataset_item_512(const KawpowItem* light_cache, int32_t num_items, uint64_t index) {
  KawpowItem out;
  items_side_by_side<1>(light_cache, uint32_t(num_items), &index, &out);
  return out;
}

std::array<KawpowItem, 4> dataset_item_2048(const KawpowItem* light_cache, int32_t num_items,
                                            uint32_t index) {
  // Four neighbouring 512-bit items make one of 2048 bits: index 5 covers items 20 to 23.
  const uint64_t base = uint64_t(index) * 4;
  const uint64_t idx[4] = {base, base + 1, base + 2, base + 3};
  std::array<KawpowItem, 4> out;
  items_side_by_side<4>(light_cache, uint32_t(num_items), idx, out.data());
  return out;
}

}  // namespace kawpow_detail

KawpowEpochContext* kawpow_create_epoch_context(int32_t epoch_number) {
  const int32_t light_items = kawpow_detail::light_cache_num_items(epoch_number);
  const int32_t full_items = kawpow_detail::full_dataset_num_items(epoch_number);
  const std::size_t light_bytes = std::size_t(light_items) * sizeof(KawpowItem);
  // A single allocation holds struct, light cache and L1 words, so one free releases them all.
  void* mem = std::calloc(1, kHeadSize + light_bytes + kL1Bytes);
  if (!mem) return nullptr;
  auto* base = static_cast<uint8_t*>(mem);
  auto* light = reinterpret_cast<KawpowItem*>(base + kHeadSize);
  auto* l1 = reinterpret_cast<uint32_t*>(base + kHeadSize + light_bytes);

  build_light_cache(light, uint32_t(light_items), kawpow_detail::epoch_seed(epoch_number));
  // The L1 words are the first items of the dataset, 64 words from each, so the light cache must
  // be complete by now.
  for (uint32_t k = 0; k < kKawpowL1Words / 64; ++k) {
    const auto item = kawpow_detail::dataset_item_2048(light, light_items, k);
    std::memcpy(l1 + 64 * k, item.data(), sizeof(item));
  }
  // Built at the very start of the allocation, which lets the context pointer be the one passed to
  // free.
  return new (mem) KawpowEpochContext{epoch_number, light_items, light, l1, full_items, nullptr};
}

void kawpow_destroy_epoch_context(KawpowEpochContext* context) { std::free(context); }

// The view points into the context and ends with it.
KawpowLightCache kawpow_light_cache(const KawpowEpochContext* context) {
  return {context->light_cache, context->light_cache_num_items};
}

int32_t kawpow_dataset_items(const KawpowEpochContext* context) { return context->full_dataset_num_items; }

// The block number must belong to the context's epoch; that is not checked here.
void kawpow_hash(const KawpowEpochContext* context, int32_t block_number, const uint8_t header_hash[32],
                 uint64_t nonce, uint8_t mix_out[32], uint8_t final_out[32]) {
  const auto seed = seed_state(header_hash, nonce);

  uint32_t regs[kLanes][kRegs];
  for (uint32_t l = 0; l < kLanes; ++l) {
    kawpow_detail::Kiss99 k;
    k.z = fnv1a(kFnvOffsetBasis, seed[0]);
    k.w = fnv1a(k.z, seed[1]);
    // z and w are the same in all lanes; the lane number enters here and sets their registers
    // apart.
    k.jsr = fnv1a(k.w, l);
    k.jcong = fnv1a(k.jsr, l);
    for (int r = 0; r < kRegs; ++r) regs[l][r] = k.next();
  }

  const kawpow_detail::Program prog =
      kawpow_detail::program_for(uint64_t(block_number) / kKawpowPeriodLength);
  // The count is an odd prime, so halving drops a remainder: 8388593 gives 4194296 items of 2048
  // bits.
  const uint32_t items_2048 = uint32_t(context->full_dataset_num_items) / 2;
  const uint32_t* l1 = context->l1_cache;

  for (int r = 0; r < kRounds; ++r) {
    // The lanes take turns choosing the item, and all 16 then read from that same one.
    const uint32_t item_index = regs[r % kLanes][0] % items_2048;
    const auto item =
        kawpow_detail::dataset_item_2048(context->light_cache, context->light_cache_num_items, item_index);
    const auto* words = reinterpret_cast<const uint32_t*>(item.data());

    // Copied afresh, with both counters at zero, so each round repeats the same program on new
    // register values.
    kawpow_detail::Kiss99 rnd = prog.rnd;
    unsigned dst_cnt = 0, src_cnt = 0;
    for (int i = 0; i < kMathOps; ++i) {
      if (i < kCacheAccesses) {
        const int src = prog.src[src_cnt++ % kRegs];
        const int dst = prog.dst[dst_cnt++ % kRegs];
        const uint32_t sel = rnd.next();
        for (int l = 0; l < kLanes; ++l) merge(regs[l][dst], l1[regs[l][src] % kKawpowL1Words], sel);
      }
      const uint32_t t = rnd.next() % (kRegs * (kRegs - 1));
      const int src1 = int(t % kRegs);
      int src2 = int(t / kRegs);
      // Skipping over src1 keeps the two sources different: t = 132 gives 4 and 4, so the second
      // becomes 5, while t = 100 gives 4 and 3 and stays.
      if (src2 >= src1) ++src2;
      const uint32_t sel1 = rnd.next();
      const int dst = prog.dst[dst_cnt++ % kRegs];
      // Drawn in its own statement because the order of the draws is part of the program, and call
      // arguments have no fixed order.
      const uint32_t sel2 = rnd.next();
      for (int l = 0; l < kLanes; ++l) merge(regs[l][dst], math(regs[l][src1], regs[l][src2], sel1), sel2);
    }
    for (int i = 0; i < kDagLoads; ++i) {
      // The first load goes to register 0, the one that picks the item, so every round's data
      // affects later choices.
      const int dst = (i == 0) ? 0 : prog.dst[dst_cnt++ % kRegs];
      const uint32_t sel = rnd.next();
      for (int l = 0; l < kLanes; ++l) {
        // Each lane reads its own 4 of the 64 words, and the round number shuffles which: lane 3
        // in round 5 gets 6 * 4 = 24, words 24 to 27.
        const int offset = ((l ^ r) % kLanes) * kDagLoads;
        merge(regs[l][dst], words[offset + i], sel);
      }
    }
  }

  uint32_t mix[8];
  for (auto& m : mix) m = kFnvOffsetBasis;
  for (int l = 0; l < kLanes; ++l) {
    uint32_t h = kFnvOffsetBasis;
    for (int r = 0; r < kRegs; ++r) h = fnv1a(h, regs[l][r]);
    // Sixteen lane hashes fold into eight words, so lanes 0 and 8 both end in word 0.
    mix[l % 8] = fnv1a(mix[l % 8], h);
  }
  for (int i = 0; i < 8; ++i) store_le32(mix_out + 4 * i, mix[i]);
  final_state(seed, mix, final_out);
}

// Repeats the first and last Keccak around a given mix. With the mix kawpow_hash() produced it
// gives the same final hash, but it does not show that the mix is the right one.
void kawpow_hash_from_mix(int32_t /*block_number*/, const uint8_t header_hash[32], const uint8_t mix_hash[32],
                          uint64_t nonce, uint8_t final_out[32]) {
  uint32_t mix[8];
  for (int i = 0; i < 8; ++i) mix[i] = load_le32(mix_hash + 4 * i);
  final_state(seed_state(header_hash, nonce), mix, final_out);
}

}  // namespace tallwick::pow_algos
