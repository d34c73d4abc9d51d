// Made-up header chains against a node process over loopback: peers that
// answer the node's first header request with 2,000 headers that follow
// its tip (the tip's version, bits and algorithm, times a second apart,
// random proof hashes) and never give their proofs. Each such presync is
// charged to the address for its unproven headers until the address may
// start no more; at most two run at once from one address group; and an
// honest node syncs from the same node meanwhile.
#include <gtest/gtest.h>

#include <random>

#include "components/node/peers/connections_testing.h"
#include "components/node/templates/template_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

namespace msg = wire::msg;
namespace nt = node::testing;
namespace ct = node::chain::testing;
using node::testing::eventually;
using nt::RawPeer;

const std::vector<consensus::Block>& mined() {
  static const auto* blocks = [] {
    auto* m = new ct::TemplateMiner;
    if (!m->mine(80)) std::abort();
    auto* out = new std::vector<consensus::Block>;
    for (uint64_t h = 1; h < m->chain().active().size(); ++h)
      out->push_back(*m->chain().load_block(m->chain().active()[h]).value());
    return out;
  }();
  return *blocks;
}

void seed(const std::filesystem::path& folder, uint64_t height) {
  std::filesystem::create_directories(folder);
  auto c = node::chain::Chain::open_at(folder / "chain", ct::regtest_params());
  if (!c) std::abort();
  for (uint64_t h = 0; h < height; ++h)
    if (!node::chain::store_block(*c, mined()[h], mined()[h].header.time)) std::abort();
}

// 2,000 headers on the block at `height`, chained by ids made with random
// proof hashes.
msg::Headers made_up(uint32_t request_id, uint64_t height, std::mt19937_64& rng) {
  const consensus::Block& tip = mined()[height - 1];
  msg::Headers out{request_id, {}};
  consensus::BlockId prev = tip.id();
  for (uint64_t i = 0; i < 2'000; ++i) {
    consensus::BlockHeader h = tip.header;
    h.prev_id = prev;
    h.time = tip.header.time + i + 1;
    h.nonce = rng();
    Hash32 proof{};
    for (auto& b : proof) b = static_cast<uint8_t>(rng());
    prev = consensus::block::block_id_with_proof_hash(h, proof);
    out.headers.push_back({h, proof});
  }
  return out;
}

// A peer from `from` with its own node key, greeted.
std::optional<RawPeer> greeted(NodeProcess& n, const wire::SocketAddr& from, uint8_t key) {
  RawPeer p = RawPeer::dial(n.addr(), from);
  if (!p.socket || !p.handshake(nt::kRegtestMagic, nt::fixed_key(key))) return std::nullopt;
  if (!p.greet(nt::hello()) || !p.ready()) return std::nullopt;
  return p;
}

// Reads until the node asks for headers of the given kind (answering its
// pings); false when the connection ends or 200 messages pass first.
template <class Request>
std::optional<uint32_t> await_request(RawPeer& p) {
  for (int i = 0; i < 200; ++i) {
    auto m = p.read();
    if (!m) return std::nullopt;
    if (const auto* g = m->get<Request>()) return g->request_id;
    if (const auto* ping = m->get<msg::Ping>()) p.send(wire::Message(msg::Pong{ping->nonce}));
  }
  return std::nullopt;
}

// Whether the node asks for anything after our ping, up to its pong.
bool asks_before_pong(RawPeer& p, uint64_t nonce) {
  if (!p.send(wire::Message(msg::Ping{nonce}))) return true;
  for (int i = 0; i < 200; ++i) {
    auto m = p.read();
    if (!m) return true;
    if (const auto* pong = m->get<msg::Pong>(); pong && pong->nonce == nonce) return false;
    if (m->get<msg::GetHeaders>() || m->get<msg::GetProvenHeaders>() || m->get<msg::GetData>()) return true;
  }
  return true;
}

TEST(NetHeaderFlood, AnAddressIsChargedForUnprovenHeadersUntilItMayStartNoPresync) {
  TempDir dir;
  seed(dir.path() / "a", 60);
  NodeProcess node(dir.path() / "a", ip(150));
  ASSERT_TRUE(node.started());
  std::mt19937_64 rng(7);
  // Three presyncs of 2,000 unproven headers fit the address's 4,000 a
  // minute (the third goes over it as it ends); the fourth connection is
  // asked for no headers at all.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto p = greeted(node, RawPeer::from(151), static_cast<uint8_t>(0x40 + round));
    ASSERT_TRUE(p);
    if (round == 3) {
      EXPECT_FALSE(asks_before_pong(*p, 3));
      // Headers it sends anyway start nothing.
      ASSERT_TRUE(p->send(wire::Message(made_up(1, 60, rng))));
      EXPECT_FALSE(asks_before_pong(*p, 4));
      p.reset();
      break;
    }
    auto asked = await_request<msg::GetHeaders>(*p);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(p->send(wire::Message(made_up(*asked, 60, rng))));
    // The branch has more work than the tip: the node asks for its proofs.
    EXPECT_TRUE(await_request<msg::GetProvenHeaders>(*p));
    p.reset();
    // Gone from the node's table: its presync has been charged.
    ASSERT_TRUE(eventually([&] { return node.result("test_peers").items().empty(); }, 10s));
  }
  // Another address is not charged for it, and nobody was banned: the
  // headers were a cost, not a proven fault.
  auto other = greeted(node, RawPeer::from(152), 0x50);
  ASSERT_TRUE(other);
  auto asked = await_request<msg::GetHeaders>(*other);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(other->send(wire::Message(made_up(*asked, 60, rng))));
  EXPECT_TRUE(await_request<msg::GetProvenHeaders>(*other));
  EXPECT_EQ(node.stderr_text().find("banning"), std::string::npos);
}

TEST(NetHeaderFlood, TwoPresyncsRunFromOneGroupWhileAnHonestNodeSyncs) {
  TempDir dir;
  seed(dir.path() / "a", 40);
  seed(dir.path() / "b", 80);
  NodeProcess node(dir.path() / "a", ip(155));
  ASSERT_TRUE(node.started());
  std::mt19937_64 rng(9);
  // Three peers of one /16, each holding its presync open.
  std::vector<RawPeer> flood;
  for (uint8_t i = 0; i < 3; ++i) {
    auto p = greeted(node, RawPeer::from(156, i, 1), static_cast<uint8_t>(0x60 + i));
    ASSERT_TRUE(p);
    auto asked = await_request<msg::GetHeaders>(*p);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(p->send(wire::Message(made_up(*asked, 40, rng))));
    // The first two are followed and asked for proofs; the third is not.
    if (i < 2) {
      EXPECT_TRUE(await_request<msg::GetProvenHeaders>(*p));
    }
    flood.push_back(std::move(*p));
  }
  EXPECT_FALSE(asks_before_pong(flood[2], 5)) << "the group's third presync did not start";

  // An honest node with 40 more blocks: the node takes them all.
  NodeProcess honest(dir.path() / "b", ip(157), {"--dial", node.addr().to_string()});
  ASSERT_TRUE(honest.started());
  const std::string tip = hex::encode(mined()[79].id());
  EXPECT_TRUE(
      eventually([&] { return json::as_string(node.result("getbestblockhash")).value_or("") == tip; }, 60s))
      << node.stderr_text();
}

}  // namespace
}  // namespace tallwick::net_test
