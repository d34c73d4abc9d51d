// A requester on the built wire asks a node process every kind it serves:
// each answer equals the serving answer of the same store in this process,
// which the node's own tests check against the store's records; then a
// flood of block requests is answered up to the 256 MiB window and no
// further.
#include <gtest/gtest.h>

#include "components/consensus/stake/stake_root.h"
#include "components/node/peers/connections_testing.h"
#include "components/node/peers/served_kinds.h"
#include "components/node/services/node_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

namespace msg = wire::msg;
namespace nt = node::testing;
using nt::RawPeer;

// A window that keeps what it was charged, as the node's allowance does.
struct Meter {
  uint64_t limit = node::PeerAllowance::kServingLimit;
  uint64_t charged = 0;
  node::serving::Window window() {
    return {[this](uint64_t b) {
              charged += b;
              return charged <= limit;
            },
            [this] { return charged >= limit; }};
  }
};

// What the node sends on its own and is no answer to a request.
bool unasked(const wire::Message& m) {
  return m.get<msg::GetHeaders>() || m.get<msg::TipNotice>() || m.get<msg::Ping>() || m.get<msg::GetAddr>();
}

// The answers to `m`: everything the node sends before it answers the
// ping that follows, less what it sends unasked.
std::optional<std::vector<wire::Message>> ask(RawPeer& p, const wire::Message& m, uint64_t nonce) {
  if (!p.send(m) || !p.send(wire::Message(msg::Ping{nonce}))) return std::nullopt;
  std::vector<wire::Message> out;
  for (;;) {
    auto got = p.read();
    if (!got) return std::nullopt;
    if (const auto* pong = got->get<msg::Pong>(); pong && pong->nonce == nonce) return out;
    if (!unasked(*got)) out.push_back(std::move(*got));
  }
}

TEST(NetServing, EveryServedKindIsAnsweredAsTheStoreHoldsItAndChargedToTheWindow) {
  auto ref = nt::empty_node();
  nt::feed(*ref, 1, nt::kMadeHeight);
  std::vector<node::BlockId> active = ref->chain.with_lock([](node::chain::Chain& c) { return c.active(); });
  TempDir dir;
  {
    std::filesystem::create_directories(dir.path() / "a");
    auto c = node::chain::Chain::open_at(dir.path() / "a" / "chain", node::chain::testing::regtest_params());
    ASSERT_TRUE(c) << c.error().text();
    for (uint64_t h = 1; h <= nt::kMadeHeight; ++h) {
      const consensus::Block& b = nt::made_chain().at(h).block;
      ASSERT_TRUE(node::chain::store_block(*c, b, b.header.time));
    }
  }
  NodeProcess a(dir.path() / "a", ip(220));
  ASSERT_TRUE(a.started());
  RawPeer p = RawPeer::dial(a.addr(), RawPeer::from(221));
  ASSERT_TRUE(p.greet(nt::hello()) && p.ready());

  const Hash32 root = ref->chain.with_lock([](node::chain::Chain& c) {
    return consensus::stake_root::stake_root(c.stake_summary_at(c.tip_height()).value().value());
  });
  const std::vector<Hash32> locator = {active[100], active[50]};
  std::vector<Hash32> ten(active.begin() + 1, active.begin() + 11);
  const std::vector<wire::Message> requests = {
      msg::Inventory{locator},
      msg::GetData{ten},
      msg::GetHeaderProofs{locator},
      msg::GetExtensions{140, 30},
      msg::GetTail{active[120]},
      msg::GetIdList{},
      msg::IdQuery{{Hash32{1}}},
      msg::GetStatus{},
      msg::GetRelayInfo{},
      msg::RelayPost{Hash32{5}, Bytes(100, 7), 0},
      msg::RelayFetch{{{}}, 0},
      msg::RelayDelete{Hash32{}, {}, {Hash32{}, Hash32{}}},
      msg::GetTxPage{active[120], 0},
      msg::GetStakePage{root, 0},
      msg::GetHeaders{7, locator},
      msg::GetProvenHeaders{8, locator},
      msg::GetFinality{active[150]},
      msg::GetChainState{root},
  };
  // The node's window starts with the first charge, here.
  const auto started = std::chrono::steady_clock::now();
  Meter meter;
  node::serving::Asker asker{meter.window(), 31, true, nullptr, nullptr, 0, 0};
  uint64_t nonce = 1;
  for (const wire::Message& r : requests) {
    SCOPED_TRACE(static_cast<int>(r.kind()));
    const std::vector<wire::Message> want = node::serving::answer(*ref, asker, r);
    auto got = ask(p, r, nonce++);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  // Addresses once on an inbound connection.
  auto addrs = ask(p, msg::GetAddr{}, nonce++);
  ASSERT_TRUE(addrs);
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_TRUE((*addrs)[0].get<msg::Addr>());
  EXPECT_EQ(ask(p, msg::GetAddr{}, nonce++)->size(), 0u);
  meter.charged += node::serving::kRequestCost * 2;

  // Blocks until the window is spent: exactly the ones whose charge fits.
  const std::vector<Hash32> all(active.begin() + 1, active.end());
  uint64_t fits = 0;
  for (uint64_t c = meter.charged;;) {
    const consensus::Block& b = nt::made_chain().at(1 + fits % nt::kMadeHeight).block;
    c += common::codec::to_bytes(b).size();
    if (c > meter.limit) break;
    ++fits;
  }
  uint64_t blocks = 0;
  for (uint64_t asked = 0; asked < fits + all.size(); asked += all.size()) {
    auto got = ask(p, msg::GetData{all}, nonce++);
    ASSERT_TRUE(got);
    for (const auto& m : *got) blocks += m.get<msg::Block>() ? 1 : 0;
  }
  // Within one window the count is exact; a flood slower than the window's
  // 60 s gets a new window, so only the bound holds then.
  if (std::chrono::steady_clock::now() - started < std::chrono::seconds(50))
    EXPECT_EQ(blocks, fits);
  else
    EXPECT_GE(blocks, fits);
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace tallwick::net_test
