/*
 * Hashes bytes with the Keccak sponge: message blocks are XORed into a zeroed 25-lane state, which
 * is permuted after each block, and the digest is read from the first lanes. The two hash
 * functions differ only in rate and output length, and calls share no mutable state.
 */
#include "platform/keccak/keccak.h"

#include "platform/keccak/permutation.h"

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

// Built byte by byte, so host byte order and alignment do not matter.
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
  // An empty view may have a null pointer, which memcpy must not be given.
  if (left) std::memcpy(block, p, left);
  // left is at most Rate - 1, so this stays in bounds; a 136-byte message to keccak256 leaves 0
  // and gets a block of padding alone.
  block[left] ^= 0x01;
  // XOR matters when left is Rate - 1: both marks share one byte, giving 0x81.
  block[Rate - 1] ^= 0x80;
  for (std::size_t i = 0; i < Rate / 8; ++i) st[i] ^= load_le64(block + 8 * i);
  keccak_f1600(st);
  ByteArray<OutLen> out;
  for (std::size_t i = 0; i < OutLen / 8; ++i) store_le64(out.data() + 8 * i, st[i]);
  return out;
}

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& state) { detail::permute(state.data(), kRoundConstants, 24); }

Hash32 keccak256(ByteView data) { return sponge<136, 32>(data); }

ByteArray<64> keccak512(ByteView data) { return sponge<72, 64>(data); }

}  // namespace tallwick::platform::keccak
