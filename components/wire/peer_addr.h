// The peer address record that several payloads embed: 16 address bytes
// (IPv4 in mapped form), a big-endian port and a u64 carried along.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "components/common/codec.h"

namespace tallwick::wire {

struct SocketAddr {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  ByteArray<16> octets{};  // IPv4: the first four bytes, the rest zero
  uint16_t port = 0;

  static SocketAddr v4(const ByteArray<4>& ip, uint16_t port);
  static SocketAddr v6(const ByteArray<16>& ip, uint16_t port);
  // "a.b.c.d:port" or "[v6]:port"; none for anything else.
  static std::optional<SocketAddr> parse(std::string_view text);
  // The form parse reads.
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
  auto operator<=>(const SocketAddr&) const = default;
};

struct PeerAddr {
  SocketAddr addr;
  uint64_t extra = 0;  // the address book's value; the codec only carries it

  static common::codec::CodecResult<PeerAddr> decode(common::codec::Reader& r);
  bool operator==(const PeerAddr&) const = default;
};

inline constexpr std::size_t kPeerAddrLen = 26;

// Appends the 26-byte form.
void write_socket_addr(Bytes& out, const PeerAddr& a);

}  // namespace tallwick::wire
