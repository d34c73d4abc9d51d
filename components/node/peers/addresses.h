// IP addresses as the connection layer counts them: an IPv4-mapped IPv6
// address is the IPv4 address, and the network group of admission and
// eviction is a /16 for IPv4 and a /48 for IPv6.
#pragma once

#include <compare>
#include <cstdint>

#include "base/bytes.h"
#include "components/wire/peer_addr.h"

namespace tallwick::node {

struct IpAddr {
  wire::SocketAddr::Family family = wire::SocketAddr::Family::V4;
  ByteArray<16> octets{};  // IPv4: the first four bytes, the rest zero

  // The address of a socket address, an IPv4-mapped one as IPv4.
  static IpAddr of(const wire::SocketAddr& a);
  bool is_v4() const { return family == wire::SocketAddr::Family::V4; }
  wire::SocketAddr with_port(uint16_t port) const;
  bool operator==(const IpAddr&) const = default;
  auto operator<=>(const IpAddr&) const = default;
};

// ::ffff:a.b.c.d.
bool is_v4_mapped(const wire::SocketAddr& a);
// An IPv6 address that is not IPv4-mapped.
bool is_plain_v6(const wire::SocketAddr& a);

// The group of admission and eviction as bytes: the first two IPv4 bytes and
// two zeros (4 bytes), or the first six IPv6 bytes and ten zeros (16 bytes).
// Discovery groups IPv6 by /32 with its own form (discovery_group).
Bytes admission_group(const IpAddr& ip);

}  // namespace tallwick::node
