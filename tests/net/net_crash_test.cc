// A node killed with SIGKILL while generatetoaddress runs, on a network of
// three: restarted on the same folder, it reads every block up to a tip it
// had committed, mines on, and the others sync its chain from it.
#include <gtest/gtest.h>

#include <random>

#include "components/common/address.h"
#include "components/consensus/model/params.h"
#include "components/node/peers/connections_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }
std::string text(const json::Value& v) { return json::as_string(v).value(); }
uint64_t number(const json::Value& v) { return json::as_u64(v).value(); }

std::string address() {
  Hash32 lock{};
  lock.fill(0x77);
  return common::address::encode(consensus::Params::for_network(common::Network::Regtest).address_prefix,
                                 lock)
      .value();
}

TEST(NetCrash, KilledDuringGenerationRestartsOnACommittedTip) {
  TempDir dir;
  const auto folder = dir.path() / "a";
  auto a = std::make_unique<NodeProcess>(folder, ip(70));
  ASSERT_TRUE(a->started());
  NodeProcess b(dir.path() / "b", ip(71), {"--dial", a->addr().to_string()});
  NodeProcess c(dir.path() / "c", ip(72), {"--dial", a->addr().to_string()});
  ASSERT_TRUE(b.started() && c.started());
  std::mt19937 rng(std::random_device{}());
  uint64_t floor = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(a->send("generatetoaddress", "[1000, " + quoted(address()) + "]"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
    a->kill_now();
    // Restarted on a new port, it dials the others so that they can follow it.
    a = std::make_unique<NodeProcess>(
        folder, ip(70),
        std::vector<std::string>{"--dial", b.addr().to_string(), "--dial", c.addr().to_string()});
    ASSERT_TRUE(a->started()) << a->stderr_text();
    const uint64_t h = number(a->result("getblockcount"));
    EXPECT_GE(h, floor) << "a committed block was lost";
    floor = h;
    // Every block up to the tip reads back and links to its parent.
    std::string parent;
    for (uint64_t i = 0; i <= h; ++i) {
      const std::string id = text(a->result("getblockhash", "[" + std::to_string(i) + "]"));
      const json::Value blk = a->result("getblock", "[" + quoted(id) + "]");
      ASSERT_TRUE(blk.find("previous_block_hash")) << "height " << i;
      if (i > 0) {
        EXPECT_EQ(text(*blk.find("previous_block_hash")), parent) << "height " << i;
      }
      parent = id;
    }
    EXPECT_EQ(text(*a->result("getblockchaininfo").find("best_block_hash")), parent);
  }
  // It mines on from where it stood, and the others fetch from it the blocks
  // they missed while it was down.
  EXPECT_EQ(a->result("generatetoaddress", "[2, " + quoted(address()) + "]").items().size(), 2u);
  const std::string tip = text(a->result("getbestblockhash"));
  for (NodeProcess* other : {&b, &c})
    EXPECT_TRUE(node::testing::eventually([&] { return text(other->result("getbestblockhash")) == tip; },
                                          std::chrono::seconds(60)))
        << other->stderr_text();
}

}  // namespace
}  // namespace tallwick::net_test
