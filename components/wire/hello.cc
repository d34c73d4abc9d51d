/*
 * Packs the sender's protocol into the Hello nonce and reads it back, and maps peer roles to the
 * optional role field and back.
 */
#include "components/wire/hello.h"

namespace tallwick::wire {

uint64_t hello_nonce(uint32_t random_low, uint32_t protocol) {
  // Without the mask a protocol above 65535 would spill into the mark.
  return uint64_t{kHelloMark} << 48 | uint64_t{protocol & 0xffff} << 32 | random_low;
}

std::optional<uint32_t> peer_protocol(const msg::Hello& h) {
  const uint32_t marked = static_cast<uint32_t>(h.nonce >> 32);
  const uint32_t in_nonce = marked & 0xffff;
  uint32_t p = h.version;
  // A marked 28 is ignored and leaves 29, while a marked 32 is taken and then refused below.
  if (h.version == kHelloBaseProtocol && (marked >> 16) == kHelloMark && in_nonce >= kFirstFormat5Protocol) {
    p = in_nonce;
  }
  if (p < kOldestPeerProtocol || p > kNewestPeerProtocol) return std::nullopt;
  return p;
}

PeerRole peer_role(const msg::Hello& h) {
  if (!h.role) return PeerRole::Node;
  return *h.role == 0 ? PeerRole::LightClient : PeerRole::RelayClient;
}

std::optional<uint8_t> hello_role(PeerRole r) {
  switch (r) {
    case PeerRole::Node:
      return std::nullopt;
    case PeerRole::LightClient:
      return uint8_t{0};
    case PeerRole::RelayClient:
      return uint8_t{1};
  }
  return std::nullopt;
}

}  // namespace tallwick::wire
