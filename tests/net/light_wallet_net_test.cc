// A wallet that follows a light client in the test process, the light
// client served by two regtest node processes, beside the same wallet
// following a node of its own in this process over the same blocks: at every
// tip, through a reorganisation and a payment sent through the light
// client, both wallets hold the same rows. Every wait is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/bytes.h"
#include "components/common/address.h"
#include "components/light/source.h"
#include "components/node/services/node.h"
#include "components/node/services/node_chain_source.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/ledger_testing.h"
#include "components/wallet-core/ledger/sync.h"
#include "tests/net/rpc_calls.h"

namespace tallwick::net_test {
namespace {

namespace wl = wallet_core::ledger;
using light::HeaderStore;
using light::LightSource;
using node::testing::eventually;

constexpr uint64_t kCoin = 100'000'000;

const consensus::Params& regtest() { return consensus::Params::for_network(consensus::Network::Regtest); }

Hash32 hash_of(const std::string& hex_text) {
  Hash32 h{};
  auto raw = hex::decode(hex_text);
  EXPECT_TRUE(raw && raw->size() == 32) << hex_text;
  if (raw && raw->size() == 32) std::copy(raw->begin(), raw->end(), h.begin());
  return h;
}
Hash32 tip_of(NodeProcess& p) { return hash_of(text(p.result("getbestblockhash"))); }

consensus::Block block_at(NodeProcess& p, uint64_t height) {
  auto raw = hex::decode(block_hex(p, height));
  EXPECT_TRUE(raw);
  auto b = common::codec::decode_all(raw.value_or(Bytes{}), consensus::Block::decode);
  EXPECT_TRUE(b) << b.error().text();
  return b ? *b : consensus::Block{};
}

std::vector<std::string> pool_of(NodeProcess& p) {
  std::vector<std::string> out;
  const json::Value list = p.result("test_mempool");
  for (const json::Value& v : list.items()) out.push_back(text(v));
  return out;
}

// A wallet over its own folder, with the block follower.
struct Holder {
  wl::testing::TempDir dir;
  wallet_core::store::Wallet w;
  wl::testing::FakeSafety safety;
  wl::Ledger ledger{w, safety};
  wl::ChainFollower follower{w};
  explicit Holder(const char* phrase = wl::testing::kPhrase)
      : w(wl::testing::open_wallet(dir.path / "wallet.db", phrase)) {}
  std::string address() {
    return *common::address::encode(w.params().address_prefix, ledger.receive_address().value());
  }
};

// What a wallet holds: what the user sees and the chain rows it followed.
struct Rows {
  wl::Balances balances;
  std::vector<wl::OwnCoin> coins;
  std::vector<wl::HistoryEntry> history;
  std::vector<std::pair<int64_t, Bytes>> blocks;
  bool operator==(const Rows&) const = default;
};

Rows rows_of(Holder& h) {
  Rows r;
  r.balances = h.ledger.balances().value();
  r.coins = h.ledger.unspent_coins().value();
  r.history = h.ledger.history(10'000).value();
  r.blocks = h.w.db()
                 .collect_rows<std::pair<int64_t, Bytes>>(
                     "SELECT height, hash FROM blocks ORDER BY height", {},
                     [](const wallet_core::store::Row& row)
                         -> wallet_core::store::DbResult<std::pair<int64_t, Bytes>> {
                       return std::pair(TW_TRY(row.integer(0)), TW_TRY(row.bytes(1)));
                     })
                 .value();
  return r;
}

std::string describe(const Rows& r) {
  std::string s = "spendable " + std::to_string(r.balances.spendable) + ", maturing " +
                  std::to_string(r.balances.maturing) + ", total " + std::to_string(r.balances.total) + ", " +
                  std::to_string(r.coins.size()) + " coins, " + std::to_string(r.history.size()) +
                  " history rows, " + std::to_string(r.blocks.size()) + " blocks";
  return s;
}

struct LightWallet : ::testing::Test {
  TempDir dir;
  NodeProcess a{dir.path() / "a", ip(236)};
  NodeProcess b{dir.path() / "b", ip(237)};
  TempDir light_dir;
  std::unique_ptr<LightSource> light;
  // The twin: a node in this process, fed the blocks the processes hold.
  node::chain::testing::TempDir ref_dir;
  std::shared_ptr<node::Node> ref = std::make_shared<node::Node>(
      node::chain::Chain::open_at(ref_dir / "chain", node::chain::testing::regtest(),
                                  node::chain::block_acceptance())
          .value());
  node::NodeChainSource ref_source{*ref};
  Holder on_light, on_node;

  void SetUp() override {
    ASSERT_TRUE(a.started() && b.started());
    auto s = HeaderStore::open(light_dir.path() / "headers.db", regtest());
    ASSERT_TRUE(s) << s.error().text();
    light = std::make_unique<LightSource>(std::move(*s), std::vector<wire::SocketAddr>{a.addr(), b.addr()});
  }

  // `to` takes `from`'s active chain above the blocks both hold (the nodes
  // are not linked).
  void copy_chain(NodeProcess& from, NodeProcess& to) {
    const uint64_t top = height_of(from);
    auto id_at = [](NodeProcess& p, uint64_t h) {
      return text(p.result("getblockhash", "[" + std::to_string(h) + "]"));
    };
    uint64_t fork = std::min(top, height_of(to));
    while (fork > 0 && id_at(from, fork) != id_at(to, fork)) --fork;
    for (uint64_t h = fork + 1; h <= top; ++h) {
      auto r = to.call("test_accept_block", "[" + quoted(block_hex(from, h)) + "]");
      ASSERT_TRUE(r && r->find("result")) << h << ": " << (r ? json::dump(*r) : "no answer");
    }
    ASSERT_EQ(tip_of(to), tip_of(from));
  }
  // The twin node takes `from`'s active chain.
  void feed_twin(NodeProcess& from) {
    const uint64_t top = height_of(from);
    for (uint64_t h = 1; h <= top; ++h) {
      const Hash32 id = hash_of(text(from.result("getblockhash", "[" + std::to_string(h) + "]")));
      if (ref->chain.with_lock([&](node::chain::Chain& c) { return c.index_entry(id) != nullptr; })) continue;
      const consensus::Block blk = block_at(from, h);
      auto r = ref->accept_block(blk);
      ASSERT_TRUE(r) << h << ": " << r.error().text();
    }
    ASSERT_EQ(ref->chain.with_lock([](node::chain::Chain& c) { return c.tip(); }), tip_of(from));
  }

  // The light client reaches `p`'s tip; then both wallets follow and
  // compare.
  void follow(NodeProcess& p, const std::string& when) {
    feed_twin(p);
    const Hash32 want = tip_of(p);
    ASSERT_TRUE(eventually(
        [&] {
          auto t = light->tip();
          return t && t->id == want;
        },
        60s))
        << when << ": the light client stays at " << light->tip().value_or(chain_source::Tip{}).height
        << ", status " << static_cast<int>(light->status().state) << ", " << light->connected_nodes().size()
        << " nodes connected, " << light->banned_nodes().size() << " dropped for the run";
    auto synced = on_light.follower.apply_blocks(*light);
    ASSERT_TRUE(synced) << when << ": " << synced.error().text();
    EXPECT_EQ(synced->height, height_of(p)) << when;
    auto twin = on_node.follower.apply_blocks(ref_source);
    ASSERT_TRUE(twin) << when << ": " << twin.error().text();
    const Rows l = rows_of(on_light), n = rows_of(on_node);
    EXPECT_EQ(l, n) << when << ": light " << describe(l) << "; node " << describe(n);
  }
};

TEST_F(LightWallet, FollowsTheLightClientThroughAReorganisationAndPaysThroughIt) {
  // A mines and B takes each block from it, so that both serve the chain
  // the light client follows.
  auto mine_on_a = [&](const std::string& method, const std::string& params) {
    a.result(method, params);
    copy_chain(a, b);
  };
  mine_on_a("generatetoaddress", "[8," + quoted(on_light.address()) + "]");
  ASSERT_NO_FATAL_FAILURE(follow(a, "after eight blocks paying the wallet"));
  const uint64_t received = on_light.ledger.balances()->maturing;
  ASSERT_GT(received, 0u);
  // The coinbases mature, 100 blocks after each: the wallet follows in steps.
  while (height_of(a) < 110) {
    ASSERT_NO_FATAL_FAILURE(mine_on_a("test_mine", "[17]"));
    ASSERT_NO_FATAL_FAILURE(follow(a, "maturing, tip " + std::to_string(height_of(a))));
  }
  EXPECT_EQ(on_light.ledger.balances()->spendable, received);
  // A third node takes the chain so far; it mines a branch of its own later.
  NodeProcess c(dir.path() / "c", ip(239));
  ASSERT_TRUE(c.started());
  ASSERT_NO_FATAL_FAILURE(copy_chain(a, c));

  // A payment through the light client reaches both nodes' pools and comes
  // back in its pending view; the twin wallet sends the same payment
  // through its node.
  Holder other(wl::testing::kOtherPhrase);
  auto pay = on_light.ledger.prepare_send(other.address(), kCoin, {});
  ASSERT_TRUE(pay) << pay.error().text();
  auto sent = on_light.ledger.note_broadcast_transaction(*pay, *light);
  ASSERT_TRUE(sent) << sent.error().text();
  const std::string txid = hex::encode(*sent);
  // Sent is not yet admitted: each node takes it on its own connection thread.
  for (NodeProcess* p : {&a, &b}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto pool = pool_of(*p);
    while (std::find(pool.begin(), pool.end(), txid) == pool.end() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pool = pool_of(*p);
    }
    EXPECT_NE(std::find(pool.begin(), pool.end(), txid), pool.end())
        << p->addr().to_string() << "; light client connected to " << light->connected_nodes().size();
  }
  auto pending = light->pending();
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(consensus::tx::txid((*pending)[0]), *sent);
  auto twin_sent = on_node.ledger.note_broadcast_transaction(*pay, ref_source);
  ASSERT_TRUE(twin_sent) << twin_sent.error().text();
  ASSERT_NO_FATAL_FAILURE(follow(a, "the payment pending"));
  auto row = [&](Holder& h) {
    const auto history = h.ledger.history(100).value();
    for (const auto& e : history)
      if (e.txid == *sent) return std::optional(e);
    return std::optional<wl::HistoryEntry>();
  };
  ASSERT_TRUE(row(on_light));
  EXPECT_FALSE(row(on_light)->height);

  // A mines the payment with two coinbases to the wallet.
  ASSERT_NO_FATAL_FAILURE(mine_on_a("generatetoaddress", "[2," + quoted(on_light.address()) + "]"));
  ASSERT_NO_FATAL_FAILURE(follow(a, "the payment mined"));
  ASSERT_TRUE(row(on_light) && row(on_light)->height);
  EXPECT_EQ(*row(on_light)->height, 111u);

  // C, which never had the payment, mines a longer branch from 110 and B
  // takes it: the light client switches to B's branch. A takes it too, so
  // that both pools hold the payment again, whichever node the light client
  // asks. A's two coinbases are gone and the payment is pending again.
  c.result("test_mine", "[3]");
  ASSERT_NO_FATAL_FAILURE(copy_chain(c, b));
  ASSERT_EQ(height_of(b), 113u);
  ASSERT_TRUE(eventually(
      [&] {
        auto t = light->tip();
        return t && t->id == tip_of(b);
      },
      60s));
  ASSERT_NO_FATAL_FAILURE(copy_chain(b, a));
  for (NodeProcess* p : {&a, &b}) {
    const auto pool = pool_of(*p);
    ASSERT_NE(std::find(pool.begin(), pool.end(), txid), pool.end()) << p->addr().to_string();
  }
  // The pending view is fresh for 30 seconds; the reorganisation makes it due.
  ASSERT_TRUE(light->refresh_pending());
  ASSERT_NO_FATAL_FAILURE(follow(b, "after the reorganisation onto C's branch"));
  ASSERT_TRUE(row(on_light));
  EXPECT_FALSE(row(on_light)->height);
  EXPECT_EQ(on_light.ledger.balances()->spendable + on_light.ledger.balances()->pending_change,
            received - kCoin - pay->fee);

  // B mines the payment again; A takes the block.
  b.result("test_mine", "[2]");
  ASSERT_NO_FATAL_FAILURE(copy_chain(b, a));
  ASSERT_NO_FATAL_FAILURE(follow(a, "the payment mined on the new branch"));
  ASSERT_TRUE(row(on_light) && row(on_light)->height);
  EXPECT_EQ(*row(on_light)->height, 114u);
  EXPECT_TRUE(light->pending().value().empty());

  // The light client followed no block on proof of work alone: the newest
  // period starts, which pruning keeps, have the state it derived from the
  // nodes' answers.
  const auto work_only = light->work_only_from();
  ASSERT_TRUE(work_only) << work_only.error().text();
  EXPECT_FALSE(work_only->first);
  EXPECT_FALSE(light->stake_mismatch_height());
  const uint64_t period = regtest().stake_period;
  for (uint64_t h : {height_of(a) / period * period, height_of(a) / period * period - period}) {
    const auto id = light->active_hash_at(h);
    ASSERT_TRUE(id && *id) << h;
    const auto state = light->with_store([&](HeaderStore& s) { return s.period(**id); });
    ASSERT_TRUE(state) << h << ": " << state.error().text();
    EXPECT_TRUE(*state) << "no derived state at period start " << h;
  }

  // The program starts again over the same header store: the pinned keys
  // still match, the active chain is where it was, and the wallet goes on.
  const chain_source::Tip before = light->tip().value();
  light.reset();
  auto reopened = HeaderStore::open(light_dir.path() / "headers.db", regtest());
  ASSERT_TRUE(reopened) << reopened.error().text();
  light =
      std::make_unique<LightSource>(std::move(*reopened), std::vector<wire::SocketAddr>{a.addr(), b.addr()});
  auto active = light->active_tip();
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(active->second, before.id);
  b.result("test_mine", "[1]");
  ASSERT_NO_FATAL_FAILURE(copy_chain(b, a));
  ASSERT_NO_FATAL_FAILURE(follow(a, "after the light client started again"));
  EXPECT_TRUE(light->key_changed_nodes().empty());
}

}  // namespace
}  // namespace tallwick::net_test
