/*
 * Reduces socket addresses to a port-free form that can be compared: IpAddr::of folds IPv4-mapped
 * IPv6 into IPv4, and admission_group cuts its bytes from that folded form.
 */
#include "components/node/peers/addresses.h"

#include <algorithm>

namespace tallwick::node {

using Family = wire::SocketAddr::Family;

bool is_v4_mapped(const wire::SocketAddr& a) {
  const auto& o = a.octets;
  return a.family == Family::V6 && std::all_of(o.begin(), o.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         o[10] == 0xff && o[11] == 0xff;
}

bool is_plain_v6(const wire::SocketAddr& a) { return a.family == Family::V6 && !is_v4_mapped(a); }

IpAddr IpAddr::of(const wire::SocketAddr& a) {
  IpAddr ip;
  if (is_v4_mapped(a)) {
    std::copy(a.octets.begin() + 12, a.octets.end(), ip.octets.begin());
    return ip;
  }
  ip.family = a.family;
  ip.octets = a.octets;
  return ip;
}

wire::SocketAddr IpAddr::with_port(uint16_t port) const {
  wire::SocketAddr a;
  a.family = family;
  a.octets = octets;
  a.port = port;
  return a;
}

Bytes admission_group(const IpAddr& ip) {
  // The lengths, 4 bytes against 16, keep groups of the two families from comparing equal.
  if (ip.is_v4()) return {ip.octets[0], ip.octets[1], 0, 0};
  Bytes g(16, 0);
  std::copy(ip.octets.begin(), ip.octets.begin() + 6, g.begin());
  return g;
}

}  // namespace tallwick::node
