// Mining and the chain queries through real node processes on loopback:
// generated, merged-mined, ground and RandomX blocks taken by every node,
// and the same answers from each, every node reaching the others' tips by
// itself.
#include <gtest/gtest.h>

#include "components/common/address.h"
#include "components/consensus/pow/pow.h"
#include "components/node/peers/connections_testing.h"
#include "components/node/services/work_testing.h"
#include "tests/net/net_process.h"
#include "tests/net/rpc_calls.h"

namespace tallwick::net_test {
namespace {

const consensus::Params& regtest() { return consensus::Params::for_network(common::Network::Regtest); }

std::string address(uint8_t n) {
  Hash32 lock{};
  lock.fill(n);
  return common::address::encode(regtest().address_prefix, lock).value();
}

consensus::Block decoded(const std::string& hex_text) {
  return common::codec::decode_all(*hex::decode(hex_text), consensus::Block::decode).value();
}

std::string encoded(const consensus::Block& b) { return hex::encode(common::codec::to_bytes(b)); }

struct Network3 {
  TempDir dir;
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  explicit Network3(int base) {
    nodes.push_back(std::make_unique<NodeProcess>(dir.path() / "a", ip(base)));
    for (int i = 1; i < 3; ++i)
      nodes.push_back(
          std::make_unique<NodeProcess>(dir.path() / std::to_string(i), ip(base + i),
                                        std::vector<std::string>{"--dial", nodes[0]->addr().to_string()}));
  }
  bool started() const {
    for (const auto& n : nodes)
      if (!n->started()) return false;
    return true;
  }
  NodeProcess& operator[](std::size_t i) { return *nodes[i]; }
};

TEST(NetMining, GeneratedBlocksAnswerTheSameQueriesOnEveryNode) {
  Network3 net(60);
  ASSERT_TRUE(net.started());
  json::Value ids = net[0].result("generatetoaddress", "[6, " + quoted(address(1)) + "]");
  ASSERT_EQ(ids.items().size(), 6u);
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(reaches(net[0], net[i])) << i;
  const json::Value info_a = net[0].result("getblockchaininfo");
  EXPECT_EQ(number(*info_a.find("height")), 6u);
  EXPECT_EQ(field(info_a, "best_block_hash"), text(ids.items().back()));
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    for (uint64_t h = 0; h <= 6; ++h) {
      const std::string id = text(net[0].result("getblockhash", "[" + std::to_string(h) + "]"));
      EXPECT_EQ(text(net[i].result("getblockhash", "[" + std::to_string(h) + "]")), id);
      EXPECT_EQ(json::dump(net[i].result("getblock", "[" + quoted(id) + "]")),
                json::dump(net[0].result("getblock", "[" + quoted(id) + "]")));
    }
    const json::Value info = net[i].result("getblockchaininfo");
    for (const char* key : {"best_block_hash", "chain_work", "height", "minted_units",
                            "staking_reserve_units", "warnings", "final_height", "network"})
      EXPECT_EQ(json::dump(*info.find(key)), json::dump(*info_a.find(key))) << key;
  }
}

TEST(NetMining, MergedGroundAndRandomXBlocksAreTakenByTheOtherNodes) {
  Network3 net(64);
  ASSERT_TRUE(net.started());
  net[0].result("generatetoaddress", "[2, " + quoted(address(2)) + "]");
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(reaches(net[0], net[i])) << i;

  // Merged mining: the test builds the parent over the answered hash.
  const json::Value w = net[0].result("createauxblock", "[" + quoted(address(3)) + "]");
  Hash32 id = *hex::decode_array<32>(field(w, "hash"));
  std::reverse(id.begin(), id.end());
  const uint256_t target = uint256_from_le(*hex::decode_array<32>(field(w, "target")));
  const Bytes proof = node::testing::submitted_bytes(node::testing::parent_proof(id, 0, target));
  EXPECT_TRUE(json::as_bool(net[0].result("submitauxblock", "[" + quoted(field(w, "hash")) + ", " +
                                                                quoted(hex::encode(proof)) + "]"))
                  .value());
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(reaches(net[0], net[i])) << i;
  EXPECT_EQ(height_of(net[2]), 3u);

  // A template from B ground by the test; its submission at each node.
  consensus::Block b =
      decoded(field(net[1].result("getblocktemplate", "[" + quoted(address(4)) + "]"), "hex"));
  ASSERT_TRUE(consensus::pow::grind_nonce(b.header, regtest()));
  consensus::Block rival =
      decoded(field(net[2].result("getblocktemplate", "[" + quoted(address(5)) + "]"), "hex"));
  ASSERT_TRUE(consensus::pow::grind_nonce(rival.header, regtest()));
  EXPECT_EQ(text(net[1].result("submitblock", "[" + quoted(encoded(b)) + "]")), hex::encode(b.id()));
  auto again = net[1].call("submitblock", "[" + quoted(encoded(b)) + "]");
  ASSERT_TRUE(again && again->find("error"));
  EXPECT_EQ(field(*again->find("error"), "message"), "block was already submitted");
  for (int i : {0, 2}) ASSERT_TRUE(reaches(net[1], net[i])) << i;
  auto side = net[2].call("submitblock", "[" + quoted(encoded(rival)) + "]");
  ASSERT_TRUE(side && side->find("error"));
  EXPECT_EQ(field(*side->find("error"), "message"),
            "another block got there first; this one is not on the main chain");

  // RandomX on the chain's seed, hashed with the light machine.
  consensus::Block rx =
      decoded(field(net[0].result("getblocktemplate", "[" + quoted(address(6)) + ", \"randomx\"]"), "hex"));
  ASSERT_EQ(rx.header.algo, consensus::Algo::RandomX);
  auto vm = pow_algos::RandomxLightVm::with_default_flags(rx.header.extra);
  ASSERT_TRUE(vm);
  ASSERT_TRUE(node::testing::grind_any(rx.header, regtest(), &*vm));
  EXPECT_EQ(text(net[0].result("submitblock", "[" + quoted(encoded(rx)) + "]")), hex::encode(rx.id()));
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(reaches(net[0], net[i])) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text(net[i].result("getbestblockhash")), hex::encode(rx.id()));
}

// A node whose clock runs an hour ahead sees every block it connects trail
// its own time: after six, getblockchaininfo reports the lag; the node with
// the right time reports none.
TEST(NetClock, AClockAheadOfTheBlocksShowsItsLag) {
  TempDir dir;
  NodeProcess a(dir.path() / "a", ip(150));
  ASSERT_TRUE(a.started());
  NodeProcess b(dir.path() / "b", ip(151), {"--dial", a.addr().to_string(), "--clock-offset", "3600"});
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(node::testing::eventually([&] { return a.result("test_peers").items().size() == 1; }, 20s));
  // One at a time, so that B connects each as it comes, as a running node does.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(a.result("generatetoaddress", "[1, " + quoted(address(1)) + "]").items().size(), 1u);
    ASSERT_TRUE(reaches(a, b)) << b.stderr_text();
  }
  const json::Value* lag = b.result("getblockchaininfo").find("clock_lag_secs");
  ASSERT_TRUE(lag && !lag->is_null()) << "no lag on the node an hour ahead";
  // The hour, less the second or two a block's time may run ahead of its
  // miner's clock, plus the moment it took to arrive.
  EXPECT_GE(number(*lag), 3'500u);
  EXPECT_LE(number(*lag), 3'700u);
  EXPECT_TRUE(a.result("getblockchaininfo").find("clock_lag_secs")->is_null());
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace tallwick::net_test
