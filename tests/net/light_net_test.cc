// A light client in the test process against regtest node processes on
// loopback: header sync from several nodes as they mine, the pinning of
// each node's key and a node restarted with another one, and the node list
// and key approvals leaving nothing behind while real connections come and
// go. Every wait is bounded.
#include <dirent.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/bytes.h"
#include "components/light/source.h"
#include "tests/net/rpc_calls.h"

namespace tallwick::net_test {
namespace {

using light::HeaderStore;
using light::LightSource;

const consensus::Params& regtest() { return consensus::Params::for_network(consensus::Network::Regtest); }

std::unique_ptr<LightSource> light_client(const TempDir& d, const std::vector<wire::SocketAddr>& nodes) {
  auto s = HeaderStore::open(d.path() / "headers.db", regtest());
  EXPECT_TRUE(s) << s.error().text();
  return std::make_unique<LightSource>(std::move(*s), nodes);
}

Hash32 hash_of(const std::string& hex_text) {
  Hash32 h{};
  auto raw = hex::decode(hex_text);
  EXPECT_TRUE(raw && raw->size() == 32) << hex_text;
  if (raw && raw->size() == 32) std::copy(raw->begin(), raw->end(), h.begin());
  return h;
}

// Block ids are shown in the RPC as their bytes in hex.
Hash32 tip_of(NodeProcess& p) { return hash_of(text(p.result("getbestblockhash"))); }
Hash32 key_of(NodeProcess& p) { return hash_of(text(p.result("getnodekey"))); }

light::BlockId best_header(LightSource& s) {
  auto b = s.with_store([](HeaderStore& h) { return h.best(); });
  EXPECT_TRUE(b) << b.error().text();
  return b ? *b : light::BlockId{};
}

std::optional<Hash32> pinned(LightSource& s, const wire::SocketAddr& a) {
  auto k = s.with_store([&](HeaderStore& h) { return h.node_key(a.to_string()); });
  EXPECT_TRUE(k) << k.error().text();
  return k ? *k : std::nullopt;
}

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

struct LightNetOfThree : ::testing::Test {
  TempDir dir;
  NodeProcess a{dir.path() / "a", ip(230)};
  NodeProcess b{dir.path() / "b", ip(231), {"--dial", a.addr().to_string()}};
  NodeProcess c{dir.path() / "c", ip(232), {"--dial", a.addr().to_string()}};
  void SetUp() override { ASSERT_TRUE(a.started() && b.started() && c.started()); }
};

TEST_F(LightNetOfThree, TheLightClientSyncsFromEachAndFollowsTheTipAsTheyMine) {
  a.result("test_mine", "[30]");
  ASSERT_TRUE(reaches(a, b) && reaches(a, c));
  TempDir light_dir;
  auto s = light_client(light_dir, {a.addr(), b.addr(), c.addr()});
  auto t = s->tip();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(best_header(*s), tip_of(a));
  EXPECT_EQ(s->connected_nodes(), (std::vector<wire::SocketAddr>{a.addr(), b.addr(), c.addr()}));
  for (NodeProcess* p : {&a, &b, &c}) {
    EXPECT_EQ(s->node_tips()[p->addr()], tip_of(*p));
    // Trust on first use: the key the node process holds, pinned under its name.
    EXPECT_EQ(pinned(*s, p->addr()), key_of(*p)) << p->addr().to_string();
  }

  // Each node in turn mines; the client's header tip follows the nodes'
  // through its own sync rounds.
  for (NodeProcess* miner : {&b, &c, &a}) {
    miner->result("test_mine", "[4]");
    for (NodeProcess* p : {&a, &b, &c}) {
      if (p != miner) {
        ASSERT_TRUE(reaches(*miner, *p));
      }
    }
    const Hash32 want = tip_of(*miner);
    EXPECT_TRUE(node::testing::eventually(
        [&] {
          auto r = s->tip();
          return r && best_header(*s) == want;
        },
        30s))
        << "after " << miner->addr().to_string() << " mined";
  }
  EXPECT_EQ(height_of(a), 42u);
  auto h = s->header_height(best_header(*s));
  ASSERT_TRUE(h && *h);
  EXPECT_EQ(**h, 42u);
  EXPECT_TRUE(s->key_changed_nodes().empty());
}

TEST(LightNet, ANodeRestartedWithANewKeyIsHeldBackUntilTrustedAgain) {
  TempDir dir;
  auto node = std::make_unique<NodeProcess>(dir.path() / "a", ip(233));
  ASSERT_TRUE(node->started());
  const wire::SocketAddr at = node->addr();
  node->result("test_mine", "[5]");
  const Hash32 old_key = key_of(*node);
  TempDir light_dir;
  auto s = light_client(light_dir, {at});
  ASSERT_TRUE(s->sync_headers());
  EXPECT_EQ(pinned(*s, at), old_key);

  // The same chain folder on the same port, with the fresh key every start
  // of the node process makes; once our side has seen the old one go.
  EXPECT_EQ(node->stop(), 0);
  node.reset();
  ASSERT_TRUE(node::testing::eventually([&] { return s->connected_nodes().empty(); }, 10s));
  NodeProcess again(dir.path() / "a", ip(233), {"--listen", at.to_string()});
  ASSERT_TRUE(again.started()) << again.stderr_text();
  ASSERT_EQ(again.addr(), at);
  const Hash32 new_key = key_of(again);
  ASSERT_NE(new_key, old_key);
  again.result("test_mine", "[3]");

  auto r = s->sync_headers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "a node you use shows a different key than before, so it isn't used (someone may be in between); "
            "see the Node tab");
  EXPECT_EQ(s->key_changed_nodes(), (std::map<std::string, Hash32>{{at.to_string(), new_key}}));
  EXPECT_EQ(pinned(*s, at), old_key);
  EXPECT_TRUE(s->connected_nodes().empty());
  EXPECT_NE(best_header(*s), tip_of(again));

  // Trusting a key the node did not show changes nothing.
  EXPECT_FALSE(*s->trust_node_key(at.to_string(), old_key));
  EXPECT_FALSE(s->sync_headers());
  EXPECT_TRUE(*s->trust_node_key(at.to_string(), new_key));
  EXPECT_TRUE(s->key_changed_nodes().empty());
  EXPECT_EQ(pinned(*s, at), new_key);
  auto synced = s->sync_headers();
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(best_header(*s), tip_of(again));
  EXPECT_EQ(s->connected_node_keys(), (std::vector<std::pair<wire::SocketAddr, Hash32>>{{at, new_key}}));
}

// The node writes each answer as it is made, so a burst of them meets the
// client's reader several to a read; the reader must take every buffered
// one before it waits on the socket again, or the last ones sit there until
// the request's time-out.
TEST(LightNet, ABurstOfAnswersFromANodeProcessIsTakenWhole) {
  TempDir dir;
  NodeProcess node(dir.path() / "a", ip(238));
  ASSERT_TRUE(node.started());
  node.result("test_mine", "[70]");
  auto peer = light::peer::connect(node.addr(), wire::magic_from_bytes(regtest().magic), 7, 0);
  ASSERT_TRUE(peer) << peer.error().text();
  for (int round = 0; round < 5; ++round) {
    std::vector<wire::Message> sends;
    std::set<light::BlockId> ids;
    for (uint64_t h = 1; h <= light::kTailBatch; ++h) {
      const Hash32 id = hash_of(text(node.result("getblockhash", "[" + std::to_string(h + round) + "]")));
      sends.push_back(wire::msg::GetTail{id});
      ids.insert(id);
    }
    auto tails = (*peer)->request_tail_set(sends, ids, 100 + round);
    ASSERT_TRUE(tails) << round << ": " << tails.error().text();
    std::set<light::BlockId> got;
    for (const auto& t : *tails) got.insert(t.block_id);
    EXPECT_EQ(got, ids) << round;
  }
}

TEST(LightNet, AHundredNodeListChangesLeaveNoThreadOrDescriptor) {
  TempDir dir;
  NodeProcess node(dir.path() / "a", ip(234));
  ASSERT_TRUE(node.started());
  TempDir light_dir;
  auto s = light_client(light_dir, {});
  const light::ConfiguredNode n{node.addr().to_string(), node.addr()};
  // One round first, so that what the store and the first connection open
  // once is counted in the baseline.
  s->set_node_addresses({n});
  s->connections();
  ASSERT_EQ(s->connected_nodes().size(), 1u);
  s->set_node_addresses({});
  const std::size_t fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    s->set_node_addresses({n});
    s->connections();
    ASSERT_EQ(s->connected_nodes().size(), 1u) << i;
    s->set_node_addresses({});
    ASSERT_TRUE(s->connected_nodes().empty()) << i;
  }
  // Removing a node closes its connection and joins its reader at once.
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(entries("/proc/self/task"), threads);
  // The node process saw each connection end too.
  EXPECT_TRUE(node::testing::eventually([&] { return node.result("test_peers").items().empty(); }, 10s));
}

TEST(LightNet, TrustingKeysDuringConnectionPassesDoesNotDeadlock) {
  TempDir dir;
  NodeProcess node(dir.path() / "a", ip(235));
  ASSERT_TRUE(node.started());
  TempDir light_dir;
  auto s = light_client(light_dir, {node.addr()});
  const std::string name = node.addr().to_string();
  ASSERT_TRUE(s->with_store([&](HeaderStore& h) { return h.put_node_key(name, Hash32{1}); }));
  std::atomic<bool> done{false};
  std::thread truster([&] {
    while (!done) (void)s->trust_node_key(name, Hash32{3});
  });
  auto passes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) s->connections();
  });
  // A deadlock cannot be undone from here: end the run instead of hanging it.
  if (passes.wait_for(120s) != std::future_status::ready) {
    std::fprintf(stderr, "connection passes and key approvals deadlocked\n");
    std::abort();
  }
  done = true;
  truster.join();
  const Hash32 shown = key_of(node);
  EXPECT_EQ(s->key_changed_nodes(), (std::map<std::string, Hash32>{{name, shown}}));
  EXPECT_TRUE(s->connected_nodes().empty());
  // Trusting what the node showed lets the next pass connect.
  EXPECT_TRUE(*s->trust_node_key(name, shown));
  s->connections();
  EXPECT_EQ(s->connected_nodes(), std::vector<wire::SocketAddr>{node.addr()});
}

}  // namespace
}  // namespace tallwick::net_test
