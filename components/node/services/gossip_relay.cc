// The node's ways of sending to many peers, and its record of whether its
// own port was reached from outside.
#include <cstring>

#include "components/node/services/node.h"
#include "components/node/services/random_source.h"

namespace tallwick::node {

void Node::broadcast(const wire::Message& m, std::optional<uint64_t> except) {
  auto frame = m.encode(wire::magic_from_bytes(params().magic));
  if (!frame) return;
  // Client peers are sent transaction inventories and no other kind of message.
  const bool clients_too = m.get<wire::msg::TxInventory>() != nullptr;
  // Handles are copied under the table's lock and sent to after its release, so no send runs with
  // the table locked. The shared pointers keep a handle alive if its peer leaves the table
  // meanwhile.
  std::vector<std::shared_ptr<PeerHandle>> to;
  {
    Guarded<PeerTable>::Lock table(peers);
    for (const auto& [id, p] : *table) {
      if (except && id == *except) continue;
      if (!clients_too && p->is_client()) continue;
      to.push_back(p);
    }
  }
  for (const auto& p : to) p->send_frame(*frame);
}

void Node::relay_addresses(const std::vector<wire::PeerAddr>& addrs, uint64_t sender) {
  if (addrs.empty()) return;
  std::vector<std::shared_ptr<PeerHandle>> candidates;
  {
    Guarded<PeerTable>::Lock table(peers);
    for (const auto& [id, p] : *table)
      if (id != sender && !p->is_client()) candidates.push_back(p);
  }
  auto frame = wire::Message(wire::msg::Addr{addrs}).encode(wire::magic_from_bytes(params().magic));
  if (!frame) return;
  for (int picks = 0; picks < 2 && !candidates.empty(); ++picks) {
    uint64_t r = 0;
    uint8_t bytes[8];
    // Without random bytes the relay stops, though a first peer may already have been sent the
    // frame.
    if (!os_random(bytes)) return;
    std::memcpy(&r, bytes, sizeof r);
    const std::size_t i = r % candidates.size();
    candidates[i]->send_frame(*frame);
    // Erasing the pick makes the second peer differ from the first: with five candidates the draws
    // are r % 5, then r % 4.
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

bool Node::reachability_check_due(const wire::SocketAddr& peer, uint16_t port, uint64_t now) {
  // Port 0 is answered before the state is locked, so check_due does not run for it.
  if (port == 0) return false;
  return reachability_state.with_lock(
      [&](ReachabilityState& s) { return s.check_due(ReachabilityState::family_of(peer), now); });
}

void Node::record_reachability(wire::SocketAddr::Family family, bool reached, uint64_t now) {
  reachability_state.with_lock([&](ReachabilityState& s) { s.record(family, reached, now); });
}

bool Node::port_reachable(wire::SocketAddr::Family family) {
  return reachability_state.with_lock([&](ReachabilityState& s) { return s.port_reachable(family); });
}

}  // namespace tallwick::node
