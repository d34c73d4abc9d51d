/*
 * Turns the peer table into fixed-size records, building an AdmissionKey for each entry that is a
 * Peer and packing it.
 */
#include "components/node/peers/relay_filter.h"

#include <algorithm>

#include "components/node/peers/peer.h"

namespace tallwick::node {

PeerGroupRecord peer_group_record(const AdmissionKey& key) {
  PeerGroupRecord r{};
  // Offsets: flags 0 to 2, tag 3, address 4 to 19, the same tag again at 20, group 21 to 36.
  r[0] = key.client ? 1 : 0;
  r[1] = key.relay_client ? 1 : 0;
  r[2] = key.inbound ? 1 : 0;
  const uint8_t tag = key.ip.is_v4() ? 0 : 1;
  r[3] = tag;
  std::copy(key.ip.octets.begin(), key.ip.octets.end(), r.begin() + 4);
  r[20] = tag;
  std::copy(key.group.begin(), key.group.end(), r.begin() + 21);
  return r;
}

std::vector<PeerGroupRecord> peer_groups(const PeerTable& table) {
  std::vector<PeerGroupRecord> out;
  for (const auto& [id, handle] : table) {
    const auto* p = dynamic_cast<const Peer*>(handle.get());
    if (!p) continue;
    out.push_back(peer_group_record(AdmissionKey::of(p->address(), p->inbound, p->client, p->relay_client)));
  }
  return out;
}

}  // namespace tallwick::node
