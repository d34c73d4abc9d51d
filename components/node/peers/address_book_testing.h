// Test helpers for the address book: addresses written as numbers, and
// addresses found to share a slot with a given one.
#pragma once

#include <cstdint>
#include <optional>

#include "components/node/peers/address_book.h"

namespace tallwick::node::testing {

inline SocketAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return SocketAddr::v4({a, b, c, d}, port);
}

inline SocketAddr v6(std::initializer_list<uint8_t> head, uint16_t port) {
  ByteArray<16> ip{};
  std::size_t i = 0;
  for (uint8_t b : head) ip[i++] = b;
  return SocketAddr::v6(ip, port);
}

// ::ffff:a.b.c.d
inline SocketAddr mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  ByteArray<16> ip{};
  ip[10] = ip[11] = 0xff;
  ip[12] = a, ip[13] = b, ip[14] = c, ip[15] = d;
  return SocketAddr::v6(ip, port);
}

inline Hash32 key_of(uint8_t n) {
  Hash32 k{};
  k.fill(n);
  return k;
}

// The i-th address of the /16 a.b (i below 65,536).
inline SocketAddr in_group(uint8_t a, uint8_t b, uint32_t i, uint16_t port) {
  return v4(a, b, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), port);
}

// Another address of `target`'s /16 with the same tried slot, searched from
// index `from` on.
inline std::optional<SocketAddr> tried_twin(const AddrBook& book, const SocketAddr& target,
                                            uint32_t from = 0) {
  const Slot t = book.tried_slot(target);
  for (uint32_t i = from; i < 65536; ++i) {
    SocketAddr a = in_group(target.octets[0], target.octets[1], i, target.port);
    if (a != target && book.tried_slot(a) == t) return a;
  }
  return std::nullopt;
}

// Another address of `target`'s /16 that a source of `source_group` puts in
// the same new slot.
inline std::optional<SocketAddr> new_twin(const AddrBook& book, const SocketAddr& target,
                                          ByteView source_group) {
  const Slot s = book.new_slot(target, source_group);
  for (uint32_t i = 0; i < 65536; ++i) {
    SocketAddr a = in_group(target.octets[0], target.octets[1], i, target.port);
    if (a != target && book.new_slot(a, source_group) == s) return a;
  }
  return std::nullopt;
}

}  // namespace tallwick::node::testing
