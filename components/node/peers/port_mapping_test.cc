#include "components/node/peers/port_mapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "components/node/peers/connections_testing.h"

namespace tallwick::node {
namespace {

using namespace testing;

// No gateway answers on loopback: the failure line once, the public port
// left alone (there was no mapping to lose), and the thread ends with the
// node's stop flag.
TEST(NodePortMapping, StopsWithTheNodeAndLeavesThePortWithoutAGateway) {
  TestNode n = start_node();
  auto public_port = std::make_shared<PublicPort>(n.node->reachability_state);
  public_port->set(n.addr.port);
  std::ostringstream out, err;
  portmap::Hooks hooks;
  hooks.out = &out;
  hooks.err = &err;
  hooks.ssdp = {{127, 0, 0, 1}, 9};  // the discard port: nothing answers
  // The first wait comes after the first attempt; it lasts until the node stops.
  std::atomic<bool> waiting{false};
  std::shared_ptr<Connections> net = n.net;
  hooks.wait = [&waiting, net](uint32_t) {
    waiting = true;
    return !eventually([&] { return net->stopping(); }, 20s);
  };
  portmap::Task task = start_port_mapping(n.net, public_port, {{127, 0, 0, 1}, n.addr.port}, hooks);
  ASSERT_TRUE(task.thread.joinable());
  EXPECT_TRUE(eventually([&] { return waiting.load(); }, 10s));
  n.net->shutdown_and_join();
  task.join();
  EXPECT_EQ(err.str(), "port mapping: none (no UPnP router answered); this node dials out only\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(public_port->get(), n.addr.port);
  EXPECT_FALSE(task.status->current());
}

}  // namespace
}  // namespace tallwick::node
