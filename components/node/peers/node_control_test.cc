#include "components/node/peers/node_control.h"

#include <gtest/gtest.h>

#include "components/node/services/node_testing.h"

namespace tallwick::node {
namespace {

using Family = wire::SocketAddr::Family;

// The record the message loop keeps, after a failed IPv4 check and a
// successful IPv6 one.
ReachabilityState known() {
  ReachabilityState r;
  r.record(Family::V4, false, 100);
  r.record(Family::V4, false, 110);
  r.record(Family::V6, true, 200);
  return r;
}

bool same(const ReachabilityEntry& a, const ReachabilityEntry& b) {
  return a.last_check == b.last_check && a.failures == b.failures && a.state == b.state;
}

// The port is set on the node's own reachability record: what the message
// loop checked for the old port is forgotten, so it checks the new one
// (at once, not an hour later) and does not announce an unchecked port.
TEST(PublicPort, AChangedPortResetsTheNodesReachability) {
  struct Case {
    const char* what;
    std::optional<uint16_t> before, after;
    bool v4_reset, v6_reset;
  } cases[] = {
      {"none to a port: both", std::nullopt, 29333, true, true},
      {"a port to another: IPv4 only", 29333, 40001, true, false},
      {"a port to none: both", 29333, std::nullopt, true, true},
      {"a port to 0 is none", 29333, 0, true, true},
      {"the same port: nothing", 29333, 29333, false, false},
      {"none again: nothing", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = testing::empty_node();
    PublicPort p(node->reachability_state);
    p.set(c.before);
    node->reachability_state.with_lock([](ReachabilityState& r) { r = known(); });
    EXPECT_FALSE(node->reachability_check_due(wire::SocketAddr::v4({8, 8, 8, 8}, 1), 29333, 300));
    EXPECT_TRUE(node->port_reachable(Family::V6));
    p.set(c.after);
    EXPECT_EQ(p.get(), c.after.value_or(0));
    const ReachabilityState r = node->reachability_state.with_lock([](ReachabilityState& s) { return s; });
    EXPECT_TRUE(same(r.v4, c.v4_reset ? ReachabilityEntry{} : known().v4));
    EXPECT_TRUE(same(r.v6, c.v6_reset ? ReachabilityEntry{} : known().v6));
    // A reset record is due for a check again at once.
    EXPECT_EQ(node->reachability_check_due(wire::SocketAddr::v4({8, 8, 8, 8}, 1), 29333, 300), c.v4_reset);
    EXPECT_EQ(node->port_reachable(Family::V6), !c.v6_reset);
  }
  // Twice the same port resets once.
  auto node = testing::empty_node();
  PublicPort p(node->reachability_state);
  p.set(29333);
  node->reachability_state.with_lock([](ReachabilityState& r) { r = known(); });
  p.set(29333);
  const ReachabilityState r = node->reachability_state.with_lock([](ReachabilityState& s) { return s; });
  EXPECT_TRUE(same(r.v4, known().v4) && same(r.v6, known().v6));
}

TEST(NodeControl, KnownNodeKeysAndFinalityDuty) {
  auto node = testing::empty_node();
  EXPECT_FALSE(has_known_node_keys(*node));
  install_known_node_keys(*node, common::Network::Regtest);
  EXPECT_FALSE(has_known_node_keys(*node));
  install_known_node_keys(*node, common::Network::Testnet);
  EXPECT_TRUE(has_known_node_keys(*node));
  // No validator at a fresh tip: no duty, and no error.
  BlsKey48 key{};
  key.fill(7);
  auto duty = finality_duty(*node, key);
  ASSERT_TRUE(duty) << duty.error().text();
  EXPECT_FALSE(*duty);
}

}  // namespace
}  // namespace tallwick::node
