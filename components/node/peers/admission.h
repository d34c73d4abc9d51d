// Which peers the node registers: the room test per class (nodes and
// clients are counted apart), the per-group and per-address limits, and
// the choice of a registered inbound peer to drop for an inbound newcomer,
// with the groups, recent deliverers and older peers it protects.
//
// Pure: the connection layer calls it with the peer table locked.
#pragma once

#include <cstdint>
#include <vector>

#include "components/node/peers/addresses.h"

namespace tallwick::node {

struct AdmissionKey {
  bool client = false;
  bool relay_client = false;
  bool inbound = false;
  IpAddr ip;
  Bytes group;  // admission_group(ip)

  static AdmissionKey of(const wire::SocketAddr& addr, bool inbound, bool client, bool relay_client);
};

struct RegisteredPeer {
  uint64_t id = 0;
  AdmissionKey key;
  uint64_t last_block_at = 0;
};

struct Admission {
  enum class Kind : uint8_t { Admit, Evict, Refuse };
  Kind kind = Kind::Refuse;
  uint64_t victim = 0;  // Evict

  bool operator==(const Admission&) const = default;
};

namespace admission {

inline constexpr std::size_t kMaxNodePeers = 32;
inline constexpr std::size_t kMaxInboundNodePeers = 24;
inline constexpr std::size_t kMaxNodePeersPerGroup = 6;
inline constexpr std::size_t kMaxClientPeers = 64;
inline constexpr std::size_t kMaxClientPeersPerGroup = 16;
inline constexpr std::size_t kMaxLightClientsPerIp = 4;
inline constexpr std::size_t kMaxRelayClientsPerIp = 8;
// Groups, then recent deliverers, that eviction protects.
inline constexpr std::size_t kProtectedGroups = 4;
inline constexpr std::size_t kProtectedRecent = 4;

bool has_room(const AdmissionKey& newcomer, const std::vector<RegisteredPeer>& table);

}  // namespace admission

// Admit, evict (with the victim's id) or refuse the newcomer; `salt` keys
// the order in which groups are protected.
Admission admit(const AdmissionKey& newcomer, const std::vector<RegisteredPeer>& table,
                const ByteArray<32>& salt);

}  // namespace tallwick::node
