// 256- and 512-bit unsigned integers for targets and chain work, and their
// 32-byte forms.
#pragma once

#include <algorithm>
#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/bytes.h"

namespace tallwick {

namespace mp = boost::multiprecision;

// Wrap around like the built-in unsigned types.
using uint256_t = mp::uint256_t;
using uint512_t = mp::uint512_t;

// Throw std::overflow_error (or std::range_error on a negative result)
// instead of wrapping; for sums whose overflow must be caught.
using checked_uint256_t = mp::checked_uint256_t;
using checked_uint512_t = mp::checked_uint512_t;

inline uint256_t uint256_from_le(const Hash32& b) {
  uint256_t v;
  mp::import_bits(v, b.rbegin(), b.rend(), 8, true);
  return v;
}

inline uint256_t uint256_from_be(const Hash32& b) {
  uint256_t v;
  mp::import_bits(v, b.begin(), b.end(), 8, true);
  return v;
}

inline Hash32 uint256_to_le(const uint256_t& v) {
  Hash32 out{};
  uint256_t x = v;
  for (auto& byte : out) {
    byte = static_cast<uint8_t>(x & 0xff);
    x >>= 8;
  }
  return out;
}

inline Hash32 uint256_to_be(const uint256_t& v) {
  Hash32 out = uint256_to_le(v);
  std::reverse(out.begin(), out.end());
  return out;
}

// The low 256 bits of a wider value; nullopt when it does not fit.
inline std::optional<uint256_t> narrow_to_uint256(const uint512_t& v) {
  if (v > uint512_t(std::numeric_limits<uint256_t>::max())) return std::nullopt;
  return static_cast<uint256_t>(v);
}

// A 512-bit value from its eight 64-bit limbs, least significant first;
// constant, so that the network parameters can be written with it.
constexpr uint512_t uint512_from_limbs(const std::array<uint64_t, 8>& limbs) {
  uint512_t v = 0;
  for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
    v <<= 64;
    v |= *it;
  }
  return v;
}

// The inverse: the eight limbs, least significant first.
inline std::array<uint64_t, 8> uint512_limbs(const uint512_t& v) {
  std::array<uint64_t, 8> out{};
  uint512_t x = v;
  for (uint64_t& limb : out) {
    limb = static_cast<uint64_t>(x & std::numeric_limits<uint64_t>::max());
    x >>= 64;
  }
  return out;
}

}  // namespace tallwick
