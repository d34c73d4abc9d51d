// Three node processes in a line A-B-C on loopback, over one mined chain:
// blocks and transactions travel the line through the message loop, each
// link carrying a transaction once; a reorganisation puts the payments of
// the blocks it takes back into every pool.
#include <gtest/gtest.h>

#include <algorithm>

#include "components/node/peers/connections_testing.h"
#include "components/node/templates/template_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

using node::chain::testing::TemplateMiner;
using node::testing::eventually;
using node::testing::hello;
using node::testing::RawPeer;

// Writes the miner's active chain into a node's chain folder.
void seed_folder(TemplateMiner& m, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto c = node::chain::Chain::open_at(folder / "chain", node::chain::testing::regtest_params());
  ASSERT_TRUE(c) << c.error().text();
  for (uint64_t h = 1; h < m.chain().active().size(); ++h) {
    auto b = m.chain().load_block(m.chain().active()[h]);
    ASSERT_TRUE(b && *b);
    auto r = node::chain::store_block(*c, **b, (*b)->header.time);
    ASSERT_TRUE(r) << r.error().text();
  }
}

std::string tip_of(NodeProcess& p) { return json::as_string(p.result("getbestblockhash")).value_or(""); }

std::vector<std::string> pool_of(NodeProcess& p) {
  std::vector<std::string> out;
  const json::Value list = p.result("test_mempool");
  for (const json::Value& v : list.items()) out.push_back(json::as_string(v).value());
  return out;
}

std::string quoted(const std::string& s) { return "[\"" + s + "\"]"; }

struct Line {
  TempDir dir;
  TemplateMiner miner;
  std::unique_ptr<NodeProcess> a, b, c;

  explicit Line(int base) {
    if (!miner.mine(105)) ADD_FAILURE() << "mining failed";
    for (const char* n : {"a", "b", "c"}) seed_folder(miner, dir.path() / n);
    a = std::make_unique<NodeProcess>(dir.path() / "a", ip(base));
    b = std::make_unique<NodeProcess>(dir.path() / "b", ip(base + 1),
                                      std::vector<std::string>{"--dial", a->addr().to_string()});
    c = std::make_unique<NodeProcess>(dir.path() / "c", ip(base + 2),
                                      std::vector<std::string>{"--dial", b->addr().to_string()});
  }
  bool linked() {
    return eventually([&] { return b->result("test_peers").items().size() == 2; }, 20s) &&
           eventually([&] { return c->result("test_peers").items().size() == 1; }, 20s);
  }
};

// A test peer registered at a node, counting what it is sent.
struct Observer {
  RawPeer peer;
  explicit Observer(NodeProcess& at, uint8_t ip_b) {
    peer = RawPeer::dial(at.addr(), RawPeer::from(ip_b));
    ok = peer.greet(hello()) && peer.ready();
  }
  // Transaction frames received until the node answers a ping.
  std::optional<int> tx_frames_before_pong(uint64_t nonce) {
    if (!peer.send(wire::Message(wire::msg::Ping{nonce}))) return std::nullopt;
    int txs = 0;
    for (int i = 0; i < 200; ++i) {
      auto m = peer.read();
      if (!m) return std::nullopt;
      if (m->get<wire::msg::Tx>()) ++txs;
      if (const auto* p = m->get<wire::msg::Pong>(); p && p->nonce == nonce) return txs;
    }
    return std::nullopt;
  }
  bool ok = false;
};

TEST(NetGossip, ABlockAndATransactionTravelTheLine) {
  Line l(31);
  ASSERT_TRUE(l.a->started() && l.b->started() && l.c->started());
  ASSERT_TRUE(l.linked()) << l.b->stderr_text();
  Observer at_a(*l.a, 34), at_b(*l.b, 35);
  ASSERT_TRUE(at_a.ok && at_b.ok);

  // A block mined on A reaches C through B.
  ASSERT_EQ(json::as_u64(l.a->result("test_mine", "[1]")).value(), 106u);
  const std::string tip = tip_of(*l.a);
  ASSERT_TRUE(eventually([&] { return tip_of(*l.c) == tip; }, 20s))
      << l.b->stderr_text() << l.c->stderr_text();

  // A payment submitted on C is pooled on A once, one frame per link.
  const auto coins = l.miner.spendable();
  ASSERT_FALSE(coins.empty());
  const consensus::Transaction pay = l.miner.pay(coins.front(), 50'000, 10'000);
  const std::string txid = hex::encode(consensus::tx::txid(pay));
  const json::Value sent = l.c->result("test_send_tx", quoted(hex::encode(common::codec::to_bytes(pay))));
  ASSERT_EQ(json::as_string(sent).value_or(""), txid);
  ASSERT_TRUE(eventually([&] { return pool_of(*l.a) == std::vector<std::string>{txid}; }, 20s))
      << l.a->stderr_text();
  EXPECT_EQ(pool_of(*l.b), std::vector<std::string>{txid});
  EXPECT_EQ(at_b.tx_frames_before_pong(1), std::optional<int>(1));
  EXPECT_EQ(at_a.tx_frames_before_pong(2), std::optional<int>(1));

  // The block that mines it empties every pool.
  ASSERT_EQ(json::as_u64(l.a->result("test_mine", "[1]")).value(), 107u);
  EXPECT_TRUE(eventually([&] { return pool_of(*l.c).empty() && tip_of(*l.c) == tip_of(*l.a); }, 20s));
  for (auto* p : {l.a.get(), l.b.get(), l.c.get()}) EXPECT_EQ(p->stop(), 0);
}

TEST(NetGossip, AThreeBlockReorganisationPutsThePaymentsBackInEveryPool) {
  Line l(41);
  ASSERT_TRUE(l.a->started() && l.b->started() && l.c->started());
  ASSERT_TRUE(l.linked());
  // Three payments, each mined in its own block on A.
  const auto coins = l.miner.spendable();
  ASSERT_GE(coins.size(), 3u);
  std::vector<std::string> paid;
  for (int i = 0; i < 3; ++i) {
    const consensus::Transaction pay = l.miner.pay(coins[i], 40'000, 10'000);
    paid.push_back(hex::encode(consensus::tx::txid(pay)));
    ASSERT_EQ(json::as_string(l.a->result("test_send_tx", quoted(hex::encode(common::codec::to_bytes(pay)))))
                  .value_or(""),
              paid.back());
    ASSERT_EQ(json::as_u64(l.a->result("test_mine", "[1]")).value(), 106u + i);
  }
  const std::string mined_tip = tip_of(*l.a);
  ASSERT_TRUE(eventually([&] { return tip_of(*l.c) == mined_tip && pool_of(*l.c).empty(); }, 20s));

  // D, still at the common block, mines a longer branch alone, then joins
  // every node (joined first, it would take their chain by header sync).
  seed_folder(l.miner, l.dir.path() / "d");
  NodeProcess d(l.dir.path() / "d", ip(44));
  ASSERT_TRUE(d.started());
  ASSERT_EQ(json::as_u64(d.result("test_mine", "[4]")).value(), 109u);
  const std::string branch_tip = tip_of(d);
  for (NodeProcess* p : {l.a.get(), l.b.get(), l.c.get()})
    ASSERT_TRUE(d.result("addnode", quoted(p->addr().to_string())).is_null());
  ASSERT_TRUE(eventually([&] { return d.result("test_peers").items().size() == 3; }, 20s));
  std::sort(paid.begin(), paid.end());
  for (NodeProcess* p : {l.a.get(), l.b.get(), l.c.get()}) {
    EXPECT_TRUE(eventually([&] { return tip_of(*p) == branch_tip; }, 20s)) << p->stderr_text();
    EXPECT_TRUE(eventually(
        [&] {
          auto pool = pool_of(*p);
          std::sort(pool.begin(), pool.end());
          return pool == paid;
        },
        20s));
  }
  EXPECT_EQ(d.stop(), 0);
  for (auto* p : {l.a.get(), l.b.get(), l.c.get()}) EXPECT_EQ(p->stop(), 0);
}

}  // namespace
}  // namespace tallwick::net_test
