// Small operations of the running node for the core, the start-up and the
// RPC methods: the externally reachable port (which resets the reachability
// records when it changes), the built-in known node keys and a finality
// key's duty at the tip.
//
// Thread contract. Any thread may call. PublicPort swaps its port atomically
// and takes the node's reachability lock alone; finality_duty takes the chain lock
// and may block on it; has_known_node_keys takes the known keys' lock alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/sync.h"
#include "components/common/network.h"
#include "components/node/services/node.h"
#include "components/node/store/ffg_store.h"

namespace tallwick::node {

// The port the node can be reached on from outside. Its reachability is
// the node's one record of it, the one the message loop's checks keep.
class PublicPort {
 public:
  // `reachability` is the node's; it must outlive this.
  explicit PublicPort(Guarded<ReachabilityState>& reachability) : reachability_(reachability) {}
  // 0 while the node has no port reachable from outside.
  uint16_t get() const { return port_.load(); }
  // A changed port makes the IPv4 record never checked again, and the IPv6
  // one too when the port goes to or comes from none; the same port again
  // touches nothing.
  void set(std::optional<uint16_t> port);

 private:
  Guarded<ReachabilityState>& reachability_;
  std::atomic<uint16_t> port_{0};
};

// Fills the node's known node keys with the network's built-in ones.
void install_known_node_keys(Node& node, common::Network network);
bool has_known_node_keys(Node& node);

// The key's attestation duty at the tip: none when it is no validator of
// the tip's epoch or its slot is not due yet.
chain::ChainResult<std::optional<chain::AttestationDuty>> finality_duty(Node& node, const BlsKey48& key);

}  // namespace tallwick::node
