// Byte containers and hex text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick {

using Bytes = std::vector<uint8_t>;
template <std::size_t N>
using ByteArray = std::array<uint8_t, N>;
using ByteView = std::span<const uint8_t>;

using Hash32 = ByteArray<32>;
using Key33 = ByteArray<33>;
using Sig64 = ByteArray<64>;
using BlsKey48 = ByteArray<48>;
using BlsSig96 = ByteArray<96>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

namespace hex {

// Lower-case hex of the bytes.
inline std::string encode(ByteView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 0x0f];
  }
  return out;
}

// Decodes hex text (either case, even length, no prefix); nullopt on any
// other character or an odd length.
inline std::optional<Bytes> decode(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

// Decodes into exactly N bytes; nullopt when the text has another length.
template <std::size_t N>
std::optional<ByteArray<N>> decode_array(std::string_view s) {
  auto b = decode(s);
  if (!b || b->size() != N) return std::nullopt;
  ByteArray<N> out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

}  // namespace hex
}  // namespace tallwick
