/*
 * Changes or reads the running node's shared state in short steps, each under the lock that guards
 * that state, while the port itself is an atomic swapped before the lock is taken.
 */
#include "components/node/peers/node_control.h"

#include "components/node/peers/discovery.h"

namespace tallwick::node {

void PublicPort::set(std::optional<uint16_t> port) {
  const uint16_t now = port.value_or(0);
  // The exchange gives each caller the value it replaced, so of two threads setting the same new
  // port only one resets the records.
  const uint16_t before = port_.exchange(now);
  if (before == now) return;
  reachability_.with_lock([&](ReachabilityState& r) {
    r.v4 = {};
    if (now == 0 || before == 0) r.v6 = {};
  });
}

void install_known_node_keys(Node& node, common::Network network) {
  auto keys = builtin_known_node_keys(network);
  node.known_node_keys.with_lock([&](std::vector<Hash32>& held) { held = std::move(keys); });
}

bool has_known_node_keys(Node& node) {
  return node.known_node_keys.with_lock([](const std::vector<Hash32>& keys) { return !keys.empty(); });
}

chain::ChainResult<std::optional<chain::AttestationDuty>> finality_duty(Node& node, const BlsKey48& key) {
  return node.chain.with_lock([&](chain::Chain& c) { return chain::attestation_duty(c, key); });
}

}  // namespace tallwick::node
