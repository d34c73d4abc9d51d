// What a node process sends as answers, against askers who want more than
// their due: an id named again in one request is sent once and charged
// each time, and a few addresses asking for everything they can get leave
// the node's upload window to everyone else.
#include <gtest/gtest.h>

#include "components/node/peers/connections_testing.h"
#include "components/node/templates/template_testing.h"
#include "tests/net/net_process.h"
#include "tests/net/rpc_calls.h"

namespace tallwick::net_test {
namespace {

namespace msg = wire::msg;
namespace nt = node::testing;
namespace ct = node::chain::testing;
using nt::RawPeer;

const std::vector<consensus::Block>& mined() {
  static const auto* blocks = [] {
    auto* m = new ct::TemplateMiner;
    if (!m->mine(60)) std::abort();
    auto* out = new std::vector<consensus::Block>;
    for (uint64_t h = 1; h < m->chain().active().size(); ++h)
      out->push_back(*m->chain().load_block(m->chain().active()[h]).value());
    return out;
  }();
  return *blocks;
}

uint64_t size_of(const consensus::Block& b) { return common::codec::to_bytes(b).size(); }

// The blocks a GetData brings, up to the pong of the ping sent after it.
std::optional<std::vector<consensus::Block>> blocks_for(RawPeer& p, const std::vector<Hash32>& ids,
                                                        uint64_t nonce) {
  if (!p.send(wire::Message(msg::GetData{ids})) || !p.send(wire::Message(msg::Ping{nonce})))
    return std::nullopt;
  std::vector<consensus::Block> out;
  for (int i = 0; i < 20'000; ++i) {
    auto m = p.read();
    if (!m) return std::nullopt;
    if (const auto* pong = m->get<msg::Pong>(); pong && pong->nonce == nonce) return out;
    if (const auto* b = m->get<msg::Block>()) out.push_back(b->block);
  }
  return std::nullopt;
}

struct Upload {
  uint64_t sent = 0, taken = 0, charged = 0;
};
Upload upload_of(NodeProcess& n, const RawPeer& p) {
  const json::Value v =
      n.result("test_upload", "[" + quoted(p.socket->local_address().value().to_string()) + "]");
  return {number(*v.find("sent")), number(*v.find("taken")), number(*v.find("charged"))};
}

TEST(NetUpload, ARepeatedIdIsSentOnceAndAFewAddressesCannotTakeTheWholeUpload) {
  constexpr uint64_t kLimit = 4'000'000, kHalf = kLimit / 2, kShare = kLimit / 32;
  TempDir dir;
  const std::filesystem::path folder = dir.path() / "a";
  std::filesystem::create_directories(folder);
  {
    auto c = node::chain::Chain::open_at(folder / "chain", ct::regtest_params());
    ASSERT_TRUE(c);
    for (const consensus::Block& b : mined()) ASSERT_TRUE(node::chain::store_block(*c, b, b.header.time));
  }
  // The window never turns over: the node's clock is held.
  NodeProcess a(folder, ip(146), {"--held-clock", "1", "--upload-limit", std::to_string(kLimit)});
  ASSERT_TRUE(a.started());
  std::vector<Hash32> all;
  uint64_t all_bytes = 0, largest = 0;
  for (const consensus::Block& b : mined()) {
    all.push_back(b.id());
    all_bytes += size_of(b);
    largest = std::max(largest, size_of(b));
  }
  ASSERT_LT(all_bytes, kShare) << "an honest asker's whole chain fits in one share";
  uint64_t nonce = 1;

  // 500 copies of the tip: one block out, 500 charged to the asker.
  RawPeer repeat = RawPeer::dial(a.addr(), RawPeer::from(147));
  ASSERT_TRUE(repeat.greet(nt::hello()) && repeat.ready());
  const consensus::Block& tip = mined().back();
  auto once = blocks_for(repeat, std::vector<Hash32>(500, tip.id()), nonce++);
  ASSERT_TRUE(once);
  ASSERT_EQ(once->size(), 1u);
  EXPECT_EQ((*once)[0], tip);
  Upload u = upload_of(a, repeat);
  EXPECT_EQ(u.charged, 500 * size_of(tip));
  EXPECT_EQ(u.taken, size_of(tip));
  EXPECT_EQ(u.sent, size_of(tip));

  // Four addresses take what they can: the first up to half the window,
  // each other one its share, and nothing more after.
  uint64_t sent = size_of(tip);
  std::vector<RawPeer> greedy;
  greedy.reserve(4);
  for (uint8_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(int(i));
    greedy.push_back(RawPeer::dial(a.addr(), RawPeer::from(uint8_t(148 + i))));
    RawPeer& g = greedy.back();
    ASSERT_TRUE(g.greet(nt::hello()) && g.ready());
    uint64_t got = 0;
    for (int round = 0; round < 1'000; ++round) {
      auto blocks = blocks_for(g, all, nonce++);
      ASSERT_TRUE(blocks);
      if (blocks->empty()) break;
      for (const consensus::Block& b : *blocks) got += size_of(b);
    }
    sent += got;
    if (i == 0) {
      EXPECT_LE(got, kHalf);
      EXPECT_GT(got + largest + size_of(tip), kHalf);
    } else {
      // Half may not have been quite reached: at most a block more.
      EXPECT_LE(got, kShare + largest);
      EXPECT_GT(got + largest, kShare);
    }
    EXPECT_EQ(upload_of(a, g).taken, got);
    EXPECT_EQ(upload_of(a, g).sent, sent);
  }
  EXPECT_LE(sent, kHalf + 3 * (kShare + largest));
  for (RawPeer& g : greedy) EXPECT_EQ(blocks_for(g, all, nonce++)->size(), 0u);

  // Someone else still gets the whole chain.
  RawPeer honest = RawPeer::dial(a.addr(), RawPeer::from(153));
  ASSERT_TRUE(honest.greet(nt::hello()) && honest.ready());
  auto chain = blocks_for(honest, all, nonce++);
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, mined());
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace tallwick::net_test
