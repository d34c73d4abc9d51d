#include "components/node/peers/node_control.h"

#include <gtest/gtest.h>

#include "components/node/services/node_testing.h"

namespace tallwick::node {
namespace {

using State = ReachabilityRecord::State;

Reachability known() {
  Reachability r;
  r.v4 = {100, true, State::Unreachable};
  r.v6 = {200, false, State::Reachable};
  return r;
}

TEST(PublicPort, AChangedPortResetsReachability) {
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
    PublicPort p;
    p.set(c.before);
    p.records.with_lock([](Reachability& r) { r = known(); });
    p.set(c.after);
    EXPECT_EQ(p.get(), c.after.value_or(0));
    const Reachability r = p.reachability();
    EXPECT_EQ(r.v4, c.v4_reset ? ReachabilityRecord{} : known().v4);
    EXPECT_EQ(r.v6, c.v6_reset ? ReachabilityRecord{} : known().v6);
  }
  // Twice the same port resets once.
  PublicPort p;
  p.set(29333);
  p.records.with_lock([](Reachability& r) { r = known(); });
  p.set(29333);
  EXPECT_EQ(p.reachability(), known());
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
