#include "components/wire/peer_addr.h"

#include <algorithm>

namespace tallwick::wire {

namespace codec = common::codec;

SocketAddr SocketAddr::v4(const ByteArray<4>& ip, uint16_t port) {
  SocketAddr a;
  a.family = Family::V4;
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

void write_socket_addr(Bytes& out, const PeerAddr& a) {
  ByteArray<16> ip{};
  if (a.addr.family == SocketAddr::Family::V4) {
    ip[10] = ip[11] = 0xff;
    std::copy(a.addr.octets.begin(), a.addr.octets.begin() + 4, ip.begin() + 12);
  } else {
    ip = a.addr.octets;
  }
  codec::write_array(out, ip);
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
