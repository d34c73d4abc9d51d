// Votes and evidence across three node processes in a line A-B-C over one
// staking chain: a stake vote and a finality vote cast on A reach C's pools;
// a peer's vote contradicting A's makes evidence on A that reaches every
// pool and C's next template; a peer flooding votes for undrawn stakes is
// banned.
#include <gtest/gtest.h>

#include "components/consensus/stake/ffg_signing.h"
#include "components/node/peers/connections_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

namespace nt = node::chain::testing;
using node::testing::eventually;
using node::testing::hello;
using node::testing::RawPeer;

// A tip whose slot has a committee, with finality on.
constexpr uint64_t kTip = 202;

struct Staked {
  nt::BranchMaker maker;
  std::vector<consensus::Block> blocks;
};

Staked& staked() {
  static Staked* s = [] {
    auto* out = new Staked;
    out->maker.grow_to(kTip);
    out->blocks = out->maker.active_blocks();
    return out;
  }();
  return *s;
}

void seed_folder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto c = node::chain::Chain::open_at(folder / "chain", nt::regtest_params());
  ASSERT_TRUE(c) << c.error().text();
  for (const consensus::Block& b : staked().blocks) {
    auto r = node::chain::store_block(*c, b, b.header.time);
    ASSERT_TRUE(r) << r.error().text();
  }
}

std::string payload_params(const wire::Message& m) {
  return "[" + std::to_string(m.kind()) + ",\"" + hex::encode(m.encode_payload(wire::PROTOCOL_VERSION)) +
         "\"]";
}

uint64_t pool(NodeProcess& p, const char* which) {
  const json::Value v = p.result("test_pools");
  const json::Value* n = v.find(which);
  return n ? json::as_u64(*n).value_or(0) : 0;
}

// One committee member's vote on the tip, and the same member signing
// another target block of the same epoch.
struct MemberVotes {
  consensus::Attestation honest, contradicting;
  BlsKey48 key{};
};

std::optional<MemberVotes> member_votes() {
  const nt::Wallet& w = staked().maker.wallet();
  const auto whole = staked().maker.chain().make_attestation(
      [&](const BlsKey48& k, const Hash32& m) { return w.sign_finality(k, m); });
  if (!whole) return std::nullopt;
  node::chain::Chain c = nt::memory_chain(nt::regtest_params());
  for (const consensus::Block& b : staked().blocks)
    if (!node::chain::store_block(c, b, b.header.time)) return std::nullopt;
  auto signers = node::chain::check_attestation_at_tip(c, *whole);
  if (!signers || signers->empty()) return std::nullopt;
  std::size_t first = 0;
  while (!(whole->bits[first / 8] >> (first % 8) & 1)) ++first;
  MemberVotes v;
  v.key = (*signers)[0].key;
  const auto sign = [&](const consensus::AttestationData& d) {
    return w.sign_finality(v.key, consensus::ffg_signing_hash(nt::regtest_params(), "vote", d.to_bytes()));
  };
  v.honest = *whole;
  v.honest.bits.assign(whole->bits.size(), 0);
  v.honest.bits[first / 8] = static_cast<uint8_t>(1u << (first % 8));
  auto s = sign(v.honest.data);
  if (!s) return std::nullopt;
  v.honest.signature = *s;
  v.contradicting = v.honest;
  v.contradicting.data.target_id.fill(0x77);
  s = sign(v.contradicting.data);
  if (!s) return std::nullopt;
  v.contradicting.signature = *s;
  return v;
}

struct Line {
  TempDir dir;
  std::unique_ptr<NodeProcess> a, b, c;

  explicit Line(int base) {
    for (const char* n : {"a", "b", "c"}) seed_folder(dir.path() / n);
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

TEST(NetVoteGossip, VotesCastOnAReachCAndADoubleVoteBecomesEvidenceEverywhere) {
  ASSERT_EQ(staked().blocks.size(), kTip) << staked().maker.failures().front();
  const auto member = member_votes();
  ASSERT_TRUE(member) << "no committee member's vote at the tip";
  const nt::Wallet& w = staked().maker.wallet();
  const auto votes = staked().maker.chain().make_votes(
      0, [&](const Key33& k, const Hash32& m) { return w.sign_vote(k, m); });
  ASSERT_FALSE(votes.empty());

  Line l(51);
  ASSERT_TRUE(l.a->started() && l.b->started() && l.c->started());
  ASSERT_TRUE(l.linked()) << l.b->stderr_text();

  // A stake vote of a drawn voter, cast on A, is pooled on C.
  const json::Value fresh =
      l.a->result("test_local", payload_params(wire::Message(wire::msg::Vote{votes[0]})));
  EXPECT_TRUE(json::as_bool(fresh).value_or(false));
  EXPECT_TRUE(eventually([&] { return pool(*l.c, "votes") == 1; }, 20s)) << l.c->stderr_text();
  EXPECT_EQ(pool(*l.b, "votes"), 1u);

  // So is A's own finality vote.
  const wire::Message honest(wire::msg::FinalityVote{member->honest, member->key});
  EXPECT_TRUE(json::as_bool(l.a->result("test_local", payload_params(honest))).value_or(false));
  EXPECT_TRUE(eventually([&] { return pool(*l.c, "attestations") == 1; }, 20s)) << l.c->stderr_text();
  EXPECT_EQ(pool(*l.b, "attestations"), 1u);

  // A peer relays the same member signing another block of the epoch: A
  // turns the two into evidence, which every node pools and C's next block
  // would carry.
  RawPeer peer = RawPeer::dial(l.a->addr(), RawPeer::from(54));
  ASSERT_TRUE(peer.greet(hello(31)) && peer.ready());
  ASSERT_TRUE(peer.send(wire::Message(wire::msg::FinalityVote{member->contradicting, member->key})));
  for (NodeProcess* p : {l.a.get(), l.b.get(), l.c.get()})
    EXPECT_TRUE(eventually([&] { return pool(*p, "evidence") >= 1; }, 20s))
        << json::dump(p->result("test_pools")) << p->stderr_text();
  const json::Value next = l.c->result("test_template");
  ASSERT_TRUE(next.find("evidence") && next.find("votes"));
  EXPECT_EQ(json::as_u64(*next.find("evidence")).value_or(0), 1u);
  EXPECT_EQ(json::as_u64(*next.find("votes")).value_or(0), 1u);
  for (auto* p : {l.a.get(), l.b.get(), l.c.get()}) EXPECT_EQ(p->stop(), 0);
}

// Whether the peer's ping is answered before the connection ends.
bool answers_ping(RawPeer& p, uint64_t nonce) {
  if (!p.send(wire::Message(wire::msg::Ping{nonce}))) return false;
  for (int i = 0; i < 200; ++i) {
    auto m = p.read();
    if (!m) return false;
    if (const auto* pong = m->get<wire::msg::Pong>(); pong && pong->nonce == nonce) return true;
  }
  return false;
}

// Stake votes (kind 10) on the tip for stakes it did not draw: each is
// charged to its sender as an invalid item, twenty are borne, the
// twenty-first ends the connection with a ban on the address; a drawn
// voter's vote through the node is still taken.
TEST(NetVoteGossip, AFloodOfUndrawnVotesIsChargedAndEndsInABan) {
  ASSERT_EQ(staked().blocks.size(), kTip) << staked().maker.failures().front();
  TempDir dir;
  seed_folder(dir.path() / "a");
  NodeProcess a(dir.path() / "a", ip(152));
  ASSERT_TRUE(a.started());
  const wire::SocketAddr from = RawPeer::from(153);
  RawPeer flood = RawPeer::dial(a.addr(), from);
  ASSERT_TRUE(flood.greet(hello(31)) && flood.ready());
  const consensus::BlockId tip = staked().blocks.back().id();
  auto undrawn = [&](uint32_t i) {
    consensus::Vote v;
    v.voter = consensus::OutPoint{Hash32{0x42}, i};
    v.block_id = tip;
    v.vote = 1;
    return wire::Message(wire::msg::Vote{v});
  };
  for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(flood.send(undrawn(i)));
  ASSERT_TRUE(answers_ping(flood, 1)) << "twenty invalid votes ended the connection";
  ASSERT_TRUE(flood.send(undrawn(20)));
  EXPECT_FALSE(answers_ping(flood, 2)) << "the twenty-first invalid vote was borne";
  EXPECT_TRUE(
      eventually([&] { return a.stderr_text().find("too many invalid votes") != std::string::npos; }, 10s))
      << a.stderr_text();
  RawPeer again = RawPeer::dial(a.addr(), from);
  EXPECT_FALSE(again.greet(hello(31)) && again.ready()) << "the address was not banned";

  const nt::Wallet& w = staked().maker.wallet();
  const auto votes = staked().maker.chain().make_votes(
      0, [&](const Key33& k, const Hash32& m) { return w.sign_vote(k, m); });
  ASSERT_FALSE(votes.empty());
  EXPECT_TRUE(json::as_bool(a.result("test_local", payload_params(wire::Message(wire::msg::Vote{votes[0]}))))
                  .value_or(false));
  EXPECT_EQ(pool(a, "votes"), 1u);
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace tallwick::net_test
