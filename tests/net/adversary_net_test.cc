// Bad peers played by hand against a node process over loopback, through
// the real handshake: one that never answers a header request (the node's
// loop clock moved on by the test), one that floods block ids past what a
// connection may have in flight, and one that sends bytes that are no
// message. Each costs the peer what it should and no more, and the node
// goes on serving everyone else.
#include <gtest/gtest.h>

#include <random>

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

// One mined regtest chain for the whole test program.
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

// A node process whose store holds the first `height` mined blocks.
struct Subject {
  TempDir dir;
  std::optional<NodeProcess> node;

  Subject(uint64_t height, int at, std::vector<std::string> extra = {}) {
    const std::filesystem::path folder = dir.path() / "a";
    std::filesystem::create_directories(folder);
    {
      auto c = node::chain::Chain::open_at(folder / "chain", ct::regtest_params());
      if (!c) std::abort();
      for (uint64_t h = 0; h < height; ++h)
        if (!node::chain::store_block(*c, mined()[h], mined()[h].header.time)) std::abort();
    }
    node.emplace(folder, ip(at), std::move(extra));
  }
  NodeProcess& operator*() { return *node; }
  NodeProcess* operator->() { return &*node; }
};

RawPeer greeted(NodeProcess& n, const wire::SocketAddr& from) {
  RawPeer p = RawPeer::dial(n.addr(), from);
  EXPECT_TRUE(p.greet(nt::hello()) && p.ready());
  return p;
}

// What the node sends up to its answer to a ping of ours, the ping's pong
// left out; none when the connection ends first.
std::optional<std::vector<wire::Message>> until_pong(RawPeer& p, uint64_t nonce) {
  if (!p.send(wire::Message(msg::Ping{nonce}))) return std::nullopt;
  std::vector<wire::Message> out;
  for (int i = 0; i < 200; ++i) {
    auto m = p.read();
    if (!m) return std::nullopt;
    if (const auto* pong = m->get<msg::Pong>(); pong && pong->nonce == nonce) return out;
    out.push_back(std::move(*m));
  }
  return std::nullopt;
}

// The one header request among `got`, of either kind.
struct Asked {
  uint32_t id = 0;
  bool proofs = false;
  std::vector<Hash32> locator;
  bool operator==(const Asked&) const = default;
};
std::vector<Asked> header_requests(const std::vector<wire::Message>& got) {
  std::vector<Asked> out;
  for (const wire::Message& m : got) {
    if (const auto* g = m.get<msg::GetHeaders>()) out.push_back({g->request_id, false, g->locator});
    if (const auto* g = m.get<msg::GetProvenHeaders>()) out.push_back({g->request_id, true, g->locator});
  }
  return out;
}

// The header requests the node sends before answering a ping.
std::vector<Asked> asked_by_ping(RawPeer& p, uint64_t nonce) {
  auto got = until_pong(p, nonce);
  EXPECT_TRUE(got) << "the connection ended";
  return got ? header_requests(*got) : std::vector<Asked>{};
}

msg::Headers headers_answer(uint32_t id, uint64_t from, uint64_t to) {
  msg::Headers h{id, {}};
  for (uint64_t i = from; i < to; ++i) h.headers.push_back({mined()[i].header, mined()[i].proof.hash()});
  return h;
}

msg::ProvenHeaders proven_answer(uint32_t id, uint64_t from, uint64_t to) {
  msg::ProvenHeaders h{id, {}};
  for (uint64_t i = from; i < to; ++i) h.headers.push_back({mined()[i].header, mined()[i].proof});
  return h;
}

void advance(NodeProcess& n, uint64_t secs) {
  ASSERT_FALSE(n.result("test_advance_clock", "[" + std::to_string(secs) + "]").is_null());
}

bool no_ban_line(NodeProcess& n) { return n.stderr_text().find("banning") == std::string::npos; }

// A header request is asked again under a new number each time 61 seconds
// pass without its answer, three times, then header sync starts over from
// the node's own chain; the peer is neither dropped nor banned, and once it
// answers the sync goes through.
TEST(NetAdversary, AHeaderRequestNeverAnsweredIsAskedAgainThenStartedOver) {
  constexpr uint64_t kHave = 20, kAll = 60;
  // The loop's clock moves only when the test moves it.
  Subject a(kHave, 230, {"--frozen-loop-clock", "1"});
  ASSERT_TRUE(a->started());
  const Hash32 tip = mined()[kHave - 1].id();
  RawPeer p = greeted(*a, RawPeer::from(231));
  uint64_t nonce = 1;

  // The first request, then 60 seconds of silence: nothing new.
  std::vector<Asked> first = asked_by_ping(p, nonce++);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, 1u);
  EXPECT_FALSE(first[0].proofs);
  ASSERT_FALSE(first[0].locator.empty());
  EXPECT_EQ(first[0].locator.front(), tip);
  advance(*a, 60);
  EXPECT_TRUE(asked_by_ping(p, nonce++).empty());

  // At 61 seconds, with no presync running: a fresh request from the chain.
  advance(*a, 1);
  std::vector<Asked> again = asked_by_ping(p, nonce++);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], (Asked{2, false, first[0].locator}));

  // Headers beyond the node's tip start a presync, which asks for proofs.
  ASSERT_TRUE(p.send(wire::Message(headers_answer(2, kHave, kAll))));
  std::vector<Asked> proofs = asked_by_ping(p, nonce++);
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0].id, 3u);
  EXPECT_TRUE(proofs[0].proofs);
  ASSERT_FALSE(proofs[0].locator.empty());
  EXPECT_EQ(proofs[0].locator.front(), tip);

  // Left unanswered: the same request three more times, each under a new
  // number, 61 seconds apart.
  for (uint32_t retry = 1; retry <= 3; ++retry) {
    advance(*a, 61);
    std::vector<Asked> r = asked_by_ping(p, nonce++);
    ASSERT_EQ(r.size(), 1u) << "retry " << retry;
    EXPECT_EQ(r[0], (Asked{3 + retry, true, proofs[0].locator})) << "retry " << retry;
  }
  // The fourth time-out drops the presync: headers again, from the chain.
  advance(*a, 61);
  std::vector<Asked> over = asked_by_ping(p, nonce++);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0], (Asked{7, false, first[0].locator}));

  // An answer to the stale request counts for nothing.
  ASSERT_TRUE(p.send(wire::Message(proven_answer(6, kHave, kAll))));
  EXPECT_TRUE(asked_by_ping(p, nonce++).empty());

  // Answered now, the sync runs to the peer's tip.
  ASSERT_TRUE(p.send(wire::Message(headers_answer(7, kHave, kAll))));
  std::vector<Asked> proofs2 = asked_by_ping(p, nonce++);
  ASSERT_EQ(proofs2.size(), 1u);
  EXPECT_EQ(proofs2[0].id, 8u);
  EXPECT_TRUE(proofs2[0].proofs);
  ASSERT_TRUE(p.send(wire::Message(proven_answer(8, kHave, kAll))));
  std::optional<msg::GetData> wanted;
  for (int i = 0; i < 50 && !wanted; ++i) {
    auto m = p.read();
    ASSERT_TRUE(m) << "the connection ended";
    if (const auto* g = m->get<msg::GetData>()) wanted = *g;
  }
  ASSERT_TRUE(wanted);
  ASSERT_EQ(wanted->ids.size(), kAll - kHave);
  for (uint64_t i = kHave; i < kAll; ++i) {
    EXPECT_EQ(wanted->ids[i - kHave], mined()[i].id());
    ASSERT_TRUE(p.send(wire::Message(msg::Block{mined()[i]})));
  }
  const std::string want = hex::encode(mined()[kAll - 1].id());
  EXPECT_TRUE(nt::eventually([&] { return text(a->result("getbestblockhash")) == want; }, 30s));
  EXPECT_TRUE(no_ban_line(*a)) << a->stderr_text();
}

std::vector<Hash32> unknown_ids(std::size_t n, uint16_t tag) {
  std::vector<Hash32> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].fill(0xb0);
    out[i][0] = static_cast<uint8_t>(i);
    out[i][1] = static_cast<uint8_t>(i >> 8);
    out[i][2] = static_cast<uint8_t>(tag);
  }
  return out;
}

// At most 1,000 block ids may be in flight on one connection: ids past that
// end it, without a ban; ids already in flight or known take no room.
TEST(NetAdversary, BlockIdsBeyondAThousandInFlightEndTheConnectionWithoutABan) {
  struct Step {
    std::vector<Hash32> ids;
    std::size_t asked;  // ids the node asks for in return
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ends;
  };
  const Hash32 known = mined()[4].id();
  std::vector<Hash32> with_known = unknown_ids(499, 3);
  with_known.push_back(known);
  const std::vector<Case> cases = {
      {"a thousand", {{unknown_ids(500, 1), 500}, {unknown_ids(500, 2), 500}}, false},
      {"one past a thousand",
       {{unknown_ids(500, 1), 500}, {unknown_ids(500, 2), 500}, {unknown_ids(1, 3), 0}},
       true},
      {"repeats and known ids take no room",
       {{unknown_ids(500, 1), 500}, {unknown_ids(500, 1), 0}, {with_known, 499}, {unknown_ids(1, 4), 1}},
       false},
      {"a flood of full lists",
       {{unknown_ids(500, 1), 500},
        {unknown_ids(500, 2), 500},
        {unknown_ids(500, 3), 0},
        {unknown_ids(500, 4), 0}},
       true},
  };
  Subject a(10, 232);
  ASSERT_TRUE(a->started());
  uint8_t from = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p = greeted(*a, RawPeer::from(233, from++));
    uint64_t nonce = 100;
    bool ended = false;
    for (const Step& s : c.steps) {
      if (!p.send(wire::Message(msg::TxInventory{s.ids}))) {
        ended = true;
        break;
      }
      auto got = until_pong(p, nonce++);
      if (!got) {
        ended = true;
        break;
      }
      std::size_t asked = 0;
      for (const wire::Message& m : *got)
        if (const auto* g = m.get<msg::GetData>()) asked += g->ids.size();
      EXPECT_EQ(asked, s.asked);
    }
    EXPECT_EQ(ended, c.ends);
    if (c.ends) {
      EXPECT_TRUE(p.closed());
    }
    // The same address is let in again at once.
    RawPeer back = greeted(*a, RawPeer::from(233, from - 1));
    EXPECT_TRUE(until_pong(back, 7).has_value());
  }
  EXPECT_TRUE(no_ban_line(*a)) << a->stderr_text();
}

// Bytes that are no message, right after the handshake, end that
// connection without a ban; a peer connected beside it is served on.
TEST(NetAdversary, RandomBytesAfterTheHandshakeEndTheConnectionWithoutABan) {
  std::mt19937_64 rng(20261227);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  using Send = std::function<bool(RawPeer&)>;
  struct Case {
    const char* name;
    Send send;
  };
  const std::vector<Case> cases = {
      // More than the longest encrypted frame, so that one is complete.
      {"on the socket, past the encryption",
       [&](RawPeer& p) {
         const Bytes b = random_bytes(70'000);
         for (std::size_t at = 0; at < b.size();) {
           auto n = p.socket->write(ByteView(b).subspan(at));
           if (!n) return false;
           at += *n;
         }
         return true;
       }},
      {"encrypted, as no frame", [&](RawPeer& p) { return p.stream->write(random_bytes(700)).has_value(); }},
      {"a frame of a kind nobody speaks",
       [&](RawPeer& p) {
         return p.stream->write(wire::encode_frame(nt::kRegtestMagic, 200, random_bytes(300)).value())
             .has_value();
       }},
      {"a block frame of random bytes",
       [&](RawPeer& p) {
         return p.stream
             ->write(wire::encode_frame(nt::kRegtestMagic, msg::Block::kKind, random_bytes(3000)).value())
             .has_value();
       }},
      {"a frame of another network",
       [&](RawPeer& p) {
         const uint32_t other = wire::magic_from_bytes({'X', 'Y', 'Z', 'W'});
         return p.stream->write(wire::encode_frame(other, msg::Ping::kKind, random_bytes(8)).value())
             .has_value();
       }},
  };
  Subject a(10, 234);
  ASSERT_TRUE(a->started());
  RawPeer bystander = greeted(*a, RawPeer::from(235, 200));
  uint8_t from = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p = greeted(*a, RawPeer::from(235, from));
    ASSERT_TRUE(until_pong(p, 1));
    ASSERT_TRUE(c.send(p));
    EXPECT_TRUE(p.closed());
    RawPeer back = greeted(*a, RawPeer::from(235, from++));
    EXPECT_TRUE(until_pong(back, 2).has_value());
    EXPECT_TRUE(until_pong(bystander, 3).has_value());
  }
  EXPECT_TRUE(no_ban_line(*a)) << a->stderr_text();
}

}  // namespace
}  // namespace tallwick::net_test
