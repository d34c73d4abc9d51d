#include "platform/keccak/keccak_f800.h"

#include <bit>

namespace tallwick::platform::keccak {
namespace {

// The low halves of the first 22 Keccak-f[1600] round constants.
constexpr uint32_t kRoundConstants[22] = {
    0x00000001, 0x00008082, 0x0000808a, 0x80008000, 0x0000808b, 0x80000001, 0x80008081, 0x00008009,
    0x0000008a, 0x00000088, 0x80008009, 0x8000000a, 0x8000808b, 0x0000008b, 0x00008089, 0x00008003,
    0x00008002, 0x00000080, 0x0000800a, 0x8000000a, 0x80008081, 0x00008080,
};

// Rotation offsets of Keccak-f[1600] taken modulo 32, in rho-pi walk order.
constexpr int kRho[24] = {1,  3, 6,  10, 15, 21, 28, 4,  13, 23, 2,  14,
                          27, 9, 24, 8,  25, 11, 30, 18, 7,  29, 20, 12};
constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

}  // namespace

void keccak_f800(std::array<uint32_t, 25>& a) {
  for (uint32_t rc : kRoundConstants) {
    uint32_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const uint32_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    uint32_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      const uint32_t next = a[j];
      a[j] = std::rotl(t, kRho[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      uint32_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

}  // namespace tallwick::platform::keccak
