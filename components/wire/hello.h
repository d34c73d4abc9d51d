// The Hello's nonce and what a receiver reads from it: the sender's real
// protocol rides in the nonce's upper half behind a mark, because the base
// field stays 29 for the oldest peers; and the sender's role.
#pragma once

#include <cstdint>
#include <optional>

#include "components/wire/message.h"

namespace tallwick::wire {

// Bits 48 to 63 of a Hello nonce that carries the real protocol.
inline constexpr uint16_t kHelloMark = 0x5457;
// The base protocol every Hello states.
inline constexpr uint32_t kHelloBaseProtocol = 29;
// The protocols a peer may speak with us.
inline constexpr uint32_t kOldestPeerProtocol = 29;
inline constexpr uint32_t kNewestPeerProtocol = PROTOCOL_VERSION;

// The mark, the protocol in bits 32 to 47 and the random low half.
uint64_t hello_nonce(uint32_t random_low, uint32_t protocol = PROTOCOL_VERSION);

// The protocol agreed with the sender of this Hello: the nonce's protocol
// when the base is 29, the mark is there and that protocol is 30 or more,
// else the base; none when that is not 29 to 31.
std::optional<uint32_t> peer_protocol(const msg::Hello& h);

// Who sent a Hello: the role byte 0, 1 or 2 of the wire.
enum class PeerRole : uint8_t { Node, LightClient, RelayClient };

PeerRole peer_role(const msg::Hello& h);
// The Hello's role field for a sender of this role.
std::optional<uint8_t> hello_role(PeerRole r);

}  // namespace tallwick::wire
