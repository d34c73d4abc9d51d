// A processor lane mining through NodeWorkSource on a node in this process
// that listens on loopback, and a node process dialled to it: every block
// the lane finds reaches the other node by relay, and a block the other node
// makes moves the lane's work onto it.
#include <gtest/gtest.h>

#include "components/miner/engine.h"
#include "components/miner/node/node_work_source.h"
#include "components/node/peers/connections_testing.h"
#include "components/node/peers/discovery_loop.h"
#include "components/node/peers/message_loop.h"
#include "components/node/switch/chain_switch.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

using node::testing::eventually;

// The node's work with a target no hash meets: a lane holds one work until
// the tip moves under it.
class UnsolvableWork : public miner::WorkSource {
 public:
  explicit UnsolvableWork(std::shared_ptr<miner::WorkSource> inner) : inner_(std::move(inner)) {}
  Result<consensus::BlockId, std::string> tip_id() override { return inner_->tip_id(); }
  Result<std::optional<uint64_t>, miner::WorkError> tip_height() override { return inner_->tip_height(); }
  Result<consensus::Block, miner::WorkError> block_template(const Hash32& payout,
                                                            consensus::Algo algo) override {
    auto b = inner_->block_template(payout, algo);
    if (b) b->header.bits = 0x03000001;
    return b;
  }
  Result<void, miner::WorkError> submit_block(const consensus::Block& b) override {
    return inner_->submit_block(b);
  }
  std::optional<uint256_t> share_target(const consensus::Block&) override { return std::nullopt; }
  uint64_t nonce_base() override { return 0; }

 private:
  std::shared_ptr<miner::WorkSource> inner_;
};

// Node A in this process, listening on 127.90.0.1, with the message loop
// the node processes run; node process B dialled to it.
struct MinedPair {
  TempDir dir;
  std::shared_ptr<node::Node> a;
  std::shared_ptr<node::Connections> net;
  std::unique_ptr<NodeProcess> b;
  std::shared_ptr<miner::NodeWorkSource> source;
  Hash32 payout{};

  MinedPair() {
    payout.fill(0x6d);
    auto chain = node::chain::Chain::open_at(dir.path() / "a", node::chain::testing::regtest(),
                                             node::chain::block_acceptance());
    if (!chain) {
      ADD_FAILURE() << chain.error().text();
      return;
    }
    a = node::Node::create(std::move(*chain), node::testing::fixed_key(0x41)).value();
    node::DispatchServices services;
    services.address_book = node::make_address_book(*a);
    services.dial_sets = std::make_shared<node::DialSets>();
    node::ConnectionOptions co;
    co.message_loop = node::message_loop(services);
    net = node::Connections::create(a, co).value();
    auto bound = net->listen_v4(wire::SocketAddr::v4({127, 90, 0, 1}, 0));
    if (!bound) {
      ADD_FAILURE() << bound.error().text();
      return;
    }
    b = std::make_unique<NodeProcess>(dir.path() / "b", "127.91.0.1",
                                      std::vector<std::string>{"--dial", bound->to_string()});
    source = std::make_shared<miner::NodeWorkSource>(a);
  }
  ~MinedPair() {
    if (b) b->stop();
    if (net) net->shutdown_and_join();
  }

  bool linked() const {
    return b && b->started() && eventually([&] { return net->peer_snapshot().size() == 1; }, 20s);
  }
  uint64_t height() const {
    return a->chain.with_lock([](const node::chain::Chain& c) { return c.tip_height(); });
  }
  consensus::BlockId id_at(uint64_t h) const {
    return a->chain.with_lock([&](const node::chain::Chain& c) { return c.active()[h]; });
  }
  consensus::Block block_at(uint64_t h) const {
    return a->chain.with_lock([&](node::chain::Chain& c) { return *c.load_block(c.active()[h]).value(); });
  }
  std::string b_tip() { return json::as_string(b->result("getbestblockhash")).value_or(""); }
  std::string b_id_at(uint64_t h) {
    return json::as_string(b->result("getblockhash", "[" + std::to_string(h) + "]")).value_or("");
  }

  miner::MinerSettings settings(consensus::Algo algo) const {
    miner::MinerSettings s = miner::MinerSettings::new_(payout, common::Network::Regtest);
    s.algorithm = algo;
    s.threads = 2;
    s.rest_after_block = std::chrono::nanoseconds(0);
    return s;
  }
  // Runs a lane until A has grown by `blocks`, then drops it; the lane's
  // count once its threads are joined.
  uint64_t mine(consensus::Algo algo, uint64_t blocks) {
    const uint64_t start = height();
    miner::Miner m =
        miner::Miner::start_cpu(source, std::make_shared<miner::NullPowerProbe>(), settings(algo));
    EXPECT_TRUE(eventually([&] { return height() >= start + blocks; }, 300s))
        << "last error: " << m.stats().last_error.value_or("none");
    m.stop();
    return m.stats().blocks_found;
  }
};

TEST(NetLaneMining, TheLanesBlocksReachTheOtherNodeProcess) {
  MinedPair p;
  ASSERT_TRUE(p.linked()) << (p.b ? p.b->stderr_text() : "");

  EXPECT_GE(p.mine(consensus::Algo::Sha256d, 8), 8u);
  EXPECT_GE(p.mine(consensus::Algo::RandomX, 2), 2u);
  const uint64_t tip = p.height();
  const std::string tip_id = hex::encode(p.id_at(tip));
  ASSERT_TRUE(eventually([&] { return p.b_tip() == tip_id; }, 60s)) << p.b->stderr_text();

  // B holds A's chain block for block, and each is the lane's: its
  // algorithm, its coinbase paying the lane's payout.
  int sha = 0, rx = 0;
  for (uint64_t h = 1; h <= tip; ++h) {
    EXPECT_EQ(p.b_id_at(h), hex::encode(p.id_at(h))) << "height " << h;
    const consensus::Block blk = p.block_at(h);
    sha += blk.header.algo == consensus::Algo::Sha256d;
    rx += blk.header.algo == consensus::Algo::RandomX;
    ASSERT_FALSE(blk.transactions.empty());
    bool pays = false;
    for (const auto& out : blk.transactions.front().outputs) pays |= out.lock == p.payout;
    EXPECT_TRUE(pays) << "height " << h;
  }
  EXPECT_EQ(sha + rx, static_cast<int>(tip));
  EXPECT_GE(sha, 8);
  EXPECT_GE(rx, 2);
}

TEST(NetLaneMining, ABlockFromTheOtherNodeMakesTheLanesWorkStale) {
  MinedPair p;
  ASSERT_TRUE(p.linked()) << (p.b ? p.b->stderr_text() : "");
  ASSERT_GE(p.mine(consensus::Algo::Sha256d, 3), 3u);
  ASSERT_TRUE(eventually([&] { return p.b_tip() == hex::encode(p.id_at(p.height())); }, 60s));

  auto held = std::make_shared<UnsolvableWork>(p.source);
  miner::Miner m = miner::Miner::start_cpu(held, std::make_shared<miner::NullPowerProbe>(),
                                           p.settings(consensus::Algo::Sha256d));
  auto work_prev = [&]() -> std::optional<consensus::BlockId> {
    return m.shared()->current_work.with_lock([](const auto& w) {
      return w ? std::optional<consensus::BlockId>(w->block.header.prev_id) : std::nullopt;
    });
  };
  const consensus::BlockId before = p.id_at(p.height());
  ASSERT_TRUE(eventually([&] { return work_prev() == before; }, 20s));
  const uint64_t first = m.shared()->current_work.with_lock([](const auto& w) { return w->sequence; });

  // B mines on its own; the relay brings the block to A, and the lane's
  // next tip poll (once a second) replaces its work.
  ASSERT_EQ(json::as_u64(p.b->result("test_mine", "[1]")).value_or(0), 4u);
  const std::string theirs = p.b_tip();
  ASSERT_TRUE(eventually([&] { return hex::encode(p.id_at(p.height())) == theirs; }, 20s))
      << p.b->stderr_text();
  const consensus::BlockId moved = p.id_at(p.height());
  ASSERT_TRUE(eventually([&] { return work_prev() == moved; }, 10s));
  EXPECT_GT(m.shared()->current_work.with_lock([](const auto& w) { return w->sequence; }), first);
  EXPECT_EQ(m.stats().blocks_found, 0u);
  EXPECT_EQ(m.stats().last_error, std::nullopt);
}

}  // namespace
}  // namespace tallwick::net_test
