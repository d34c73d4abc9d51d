#include "platform/keccak/keccak.h"

#include <bit>
#include <cstring>

namespace tallwick::platform::keccak {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps.
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Absorbs the whole message with Keccak padding, then squeezes `out_len`
// bytes (never more than one rate block here).
template <std::size_t Rate, std::size_t OutLen>
ByteArray<OutLen> sponge(ByteView data) {
  static_assert(OutLen <= Rate && Rate % 8 == 0);
  std::array<uint64_t, 25> st{};
  const uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left >= Rate) {
    for (std::size_t i = 0; i < Rate / 8; ++i) st[i] ^= load_le64(p + 8 * i);
    keccak_f1600(st);
    p += Rate;
    left -= Rate;
  }
  uint8_t block[Rate] = {};
  if (left) std::memcpy(block, p, left);
  block[left] ^= 0x01;
  block[Rate - 1] ^= 0x80;
  for (std::size_t i = 0; i < Rate / 8; ++i) st[i] ^= load_le64(block + 8 * i);
  keccak_f1600(st);
  ByteArray<OutLen> out;
  for (std::size_t i = 0; i < OutLen / 8; ++i) store_le64(out.data() + 8 * i, st[i]);
  return out;
}

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& a) {
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      const uint64_t next = a[j];
      a[j] = std::rotl(t, kRho[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
  }
}

Hash32 keccak256(ByteView data) { return sponge<136, 32>(data); }

ByteArray<64> keccak512(ByteView data) { return sponge<72, 64>(data); }

}  // namespace tallwick::platform::keccak
