// Byte containers and hex text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
std::string encode(ByteView b);

// Decodes hex text (either case, even length, no prefix); nullopt on any
// other character or an odd length.
std::optional<Bytes> decode(std::string_view s);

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
