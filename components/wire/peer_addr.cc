/*
 * Converts socket addresses between text, a struct and a fixed 26-byte record. Both families share
 * one 16-byte array, and the v4 and v6 factories decide how it is filled. The record has no family
 * byte: the writer puts IPv4 in mapped form, and the decoder recovers the family from that prefix.
 * An IPv6 value holding a mapped address therefore comes back from the record as V4, while its
 * text form keeps it V6.
 */
#include "components/wire/peer_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace tallwick::wire {

namespace codec = common::codec;

SocketAddr SocketAddr::v4(const ByteArray<4>& ip, uint16_t port) {
  SocketAddr a;
  a.family = Family::V4;
  // The other twelve octets must stay zero, because the defaulted comparisons look at all sixteen.
  std::copy(ip.begin(), ip.end(), a.octets.begin());
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(const ByteArray<16>& ip, uint16_t port) {
  SocketAddr a;
  a.family = Family::V6;
  a.octets = ip;
  a.port = port;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so "80x" leaves end short of the text's end.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 0xffff) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string h(host.substr(1, host.size() - 2));
    ByteArray<16> ip;
    if (::inet_pton(AF_INET6, h.c_str(), ip.data()) != 1) return std::nullopt;
    return v6(ip, static_cast<uint16_t>(port));
  }
  // Without brackets only IPv4 is tried: "::1:80" becomes host "::1" and fails here.
  const std::string h(host);
  ByteArray<4> ip;
  if (::inet_pton(AF_INET, h.c_str(), ip.data()) != 1) return std::nullopt;
  return v4(ip, static_cast<uint16_t>(port));
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    ::inet_ntop(AF_INET, octets.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, octets.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

void write_socket_addr(Bytes& out, const PeerAddr& a) {
  ByteArray<16> ip{};
  if (a.addr.family == SocketAddr::Family::V4) {
    ip[10] = ip[11] = 0xff;
    std::copy(a.addr.octets.begin(), a.addr.octets.begin() + 4, ip.begin() + 12);
  } else {
    ip = a.addr.octets;
  }
  codec::write_array(out, ip);
  // High byte first: port 39333 is 0x99a5 and goes out as 0x99, 0xa5.
  codec::write_u8(out, static_cast<uint8_t>(a.addr.port >> 8));
  codec::write_u8(out, static_cast<uint8_t>(a.addr.port));
  codec::write_u64(out, a.extra);
}

codec::CodecResult<PeerAddr> PeerAddr::decode(codec::Reader& r) {
  ByteArray<16> ip = TW_TRY(codec::read_array<16>(r));
  ByteArray<2> port = TW_TRY(codec::read_array<2>(r));
  uint64_t extra = TW_TRY(codec::read_u64(r));
  const uint16_t p = static_cast<uint16_t>(port[0] << 8 | port[1]);
  const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      ip[10] == 0xff && ip[11] == 0xff;
  PeerAddr a;
  a.addr = mapped ? SocketAddr::v4({ip[12], ip[13], ip[14], ip[15]}, p) : SocketAddr::v6(ip, p);
  a.extra = extra;
  return a;
}

}  // namespace tallwick::wire
