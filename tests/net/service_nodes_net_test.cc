// Service nodes on three node processes, each with a sealed service key
// file of a stake holder: a fresh tip draws their votes, the votes travel
// between the nodes, and the next blocks carry at least three of them, so
// that a voting regtest chain moves on without the hour's wait for votes.
// The registry, staking and checkpoint methods answer alike on every node.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "components/common/address.h"
#include "components/node/switch/regtest_chain_testing.h"
#include "components/wallet-core/store/service_key.h"
#include "tests/net/net_process.h"
#include "tests/net/rpc_calls.h"

namespace tallwick::net_test {
namespace {

namespace sk = wallet_core::store::service_key;
namespace ct = node::chain::testing;

constexpr const char* kPassword = "vote keys of the test";

std::string payout() {
  Hash32 lock{};
  lock.fill(0x77);
  return common::address::encode(ct::regtest_params().address_prefix, lock).value();
}

// A node process whose service key file holds `key`'s secret, sealed.
std::unique_ptr<NodeProcess> service_node(const std::filesystem::path& folder, int ip_part,
                                          const consensus::testing::TestKey& key,
                                          std::vector<std::string> extra) {
  std::filesystem::create_directories(folder);
  const auto file = folder / "service.key";
  const auto written =
      sk::write_file(file, wallet_core::store::SecretKey(key.secret), kPassword, common::Network::Regtest);
  EXPECT_TRUE(written) << written.error().text();
  extra.insert(extra.end(), {"--service-key", file.string()});
  // The child takes the password from its environment and drops it there.
  ::setenv("TLWK_SERVICE_KEY_PASSWORD", kPassword, 1);
  auto p = std::make_unique<NodeProcess>(folder, ip(ip_part), extra);
  ::unsetenv("TLWK_SERVICE_KEY_PASSWORD");
  return p;
}

// generatetoaddress until the template stops waiting for votes; the block's
// id, or empty when it still waits after the bound.
std::string generate_when_voted(NodeProcess& p) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    auto a = p.call("generatetoaddress", "[1, " + quoted(payout()) + "]");
    if (!a) return "";
    if (const json::Value* r = a->find("result")) return text(r->items().at(0));
    const std::string why = field(*a->find("error"), "message");
    if (why.rfind("waiting for stake votes", 0) != 0) {
      ADD_FAILURE() << why;
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

TEST(NetServiceNodes, BlocksCarryTheVotesOfServiceNodesOnThreeProcesses) {
  TempDir dir;
  // Stakers 1, 2 and 4 of the branch: three of the five stakes drawn at its tip.
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  nodes.push_back(service_node(dir.path() / "a", 84, consensus::testing::test_key(15), {}));
  ASSERT_TRUE(nodes[0]->started()) << nodes[0]->stderr_text();
  for (int i = 1; i < 3; ++i) {
    nodes.push_back(service_node(dir.path() / std::to_string(i), 84 + i, consensus::testing::test_key(11 + i),
                                 {"--dial", nodes[0]->addr().to_string()}));
    ASSERT_TRUE(nodes[i]->started()) << nodes[i]->stderr_text();
  }
  NodeProcess& a = *nodes[0];

  // The branch with its stakes, old enough that nobody votes on its tip.
  for (const consensus::Block& b : ct::main_blocks())
    for (auto& n : nodes) ASSERT_TRUE(submitted(*n, hex::encode(common::codec::to_bytes(b))));
  for (auto& n : nodes) ASSERT_EQ(height_of(*n), ct::kMainTip);
  EXPECT_EQ(number(*a.result("getserviceinfo").find("votes_signed")), 0u);

  // A block of now: the tip is fresh, so the next one waits for votes.
  a.result("generatetoaddress", "[1, " + quoted(payout()) + "]");
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(reaches(a, *nodes[i])) << i;
  std::vector<std::string> voted;
  for (int k = 0; k < 3; ++k) {
    const std::string id = generate_when_voted(a);
    ASSERT_FALSE(id.empty()) << "block " << k << " never got its votes\n" << a.stderr_text();
    voted.push_back(id);
    for (int i = 1; i < 3; ++i) ASSERT_TRUE(reaches(a, *nodes[i])) << i;
  }
  for (auto& n : nodes)
    for (const std::string& id : voted) {
      const json::Value blk = n->result("getblock", "[" + quoted(id) + "]");
      EXPECT_GE(number(*blk.find("votes")), 3u) << id;
      EXPECT_EQ(number(*blk.find("votes_rejecting_parent")), 0u);
    }

  // Each service node signed votes and saw blocks carry them.
  for (auto& n : nodes) {
    const json::Value info = n->result("getserviceinfo");
    EXPECT_GT(number(*info.find("votes_signed")), 0u);
    EXPECT_GT(number(*info.find("votes_carried")), 0u);
    EXPECT_GT(number(*info.find("carried_bp")), 0u);
  }
  const std::string node_a_key = field(a.result("getserviceinfo"), "node_key");
  EXPECT_EQ(node_a_key, hex::encode(consensus::testing::test_key(15).pub));

  // The chain's views agree on every node.
  const std::string period_start = std::to_string(ct::kMainTip / 10 * 10);
  const std::string start_id = text(a.result("getblockhash", "[" + period_start + "]"));
  const json::Value start = a.result("getblock", "[" + quoted(start_id) + "]");
  for (auto& n : nodes) {
    EXPECT_EQ(field(n->result("getstakeroot", "[" + period_start + "]"), "root"), field(start, "stake_root"));
    const json::Value staking = n->result("getstakeinfo");
    EXPECT_TRUE(json::as_bool(*staking.find("voting_active")).value());
    EXPECT_EQ(json::dump(staking), json::dump(a.result("getstakeinfo")));
    const json::Value registry = n->result("getservicenodes");
    EXPECT_EQ(json::dump(registry), json::dump(a.result("getservicenodes")));
    EXPECT_EQ(registry.find("nodes")->items().size(), 1u);
    EXPECT_EQ(json::dump(n->result("getreleasecheckpoint")), json::dump(a.result("getreleasecheckpoint")));
    auto own = n->call("choosefinal", "[" + quoted(start_id) + "]");
    ASSERT_TRUE(own && own->find("error"));
    EXPECT_EQ(field(*own->find("error"), "message"), "there is no conflicting final checkpoint to choose");
  }
}

}  // namespace
}  // namespace tallwick::net_test
