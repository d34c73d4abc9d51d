// Several node processes on loopback, each on a /16 of its own (127.A.0.1),
// and peers the test plays by hand against them.
#include <gtest/gtest.h>

#include "components/node/peers/connections_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

using node::testing::eventually;
using node::testing::hello;
using node::testing::RawPeer;

json::Value peers_of(NodeProcess& p) { return p.result("test_peers"); }
// The peer list as the node's RPC answers it.
json::Value peer_info(NodeProcess& p) { return p.result("getpeerinfo"); }

std::size_t count(const json::Value& list) { return list.items().size(); }

bool flag(const json::Value& row, const char* key) { return json::as_bool(*row.find(key)).value(); }
uint64_t num(const json::Value& row, const char* key) { return json::as_u64(*row.find(key)).value(); }
std::string text(const json::Value& row, const char* key) { return json::as_string(*row.find(key)).value(); }

TEST(NetHandshake, FourNodesRegisterEachOtherWithDirectionRoleAndProtocol) {
  TempDir dir;
  NodeProcess a(dir.path() / "a", ip(1));
  ASSERT_TRUE(a.started()) << a.stderr_text();
  EXPECT_EQ(json::as_u64(a.result("test_mine", "[3]")).value(), 3u);
  std::vector<std::unique_ptr<NodeProcess>> others;
  for (int i = 2; i <= 4; ++i) {
    others.push_back(std::make_unique<NodeProcess>(dir.path() / std::to_string(i), ip(i),
                                                   std::vector<std::string>{"--dial", a.addr().to_string()}));
    ASSERT_TRUE(others.back()->started()) << others.back()->stderr_text();
  }
  // The fourth also dials the second.
  EXPECT_TRUE(others[2]->result("addnode", "[\"" + others[0]->addr().to_string() + "\"]").is_null());
  ASSERT_TRUE(eventually([&] { return count(peer_info(a)) == 3; }, 20s)) << a.stderr_text();
  const json::Value at_a = peer_info(a);
  for (const json::Value& row : at_a.items()) {
    EXPECT_TRUE(flag(row, "inbound"));
    EXPECT_FALSE(flag(row, "client"));
    EXPECT_FALSE(flag(row, "chat"));
    EXPECT_EQ(num(row, "protocol"), 31u);
    EXPECT_EQ(num(row, "height_at_connect"), 0u);
    // Each dialled from its own /16.
    EXPECT_EQ(text(row, "address").rfind("127.", 0), 0u);
  }
  ASSERT_TRUE(eventually([&] { return count(peer_info(*others[0])) == 2; }, 20s));
  bool saw_out = false, saw_in = false;
  const json::Value at_b = peer_info(*others[0]);
  for (const json::Value& row : at_b.items()) {
    if (flag(row, "inbound")) {
      saw_in = true;
      EXPECT_EQ(text(row, "address").rfind("127.4.0.1:", 0), 0u);
    } else {
      saw_out = true;
      EXPECT_EQ(text(row, "address"), a.addr().to_string());
      EXPECT_EQ(num(row, "height_at_connect"), 3u) << "the height A gave in its Hello";
    }
  }
  EXPECT_TRUE(saw_out && saw_in);
  // The RPC answers through the pipe; "stop" answers, then the program ends.
  // B took A's chain by header sync.
  EXPECT_TRUE(
      eventually([&] { return json::as_u64(others[0]->result("getblockcount")).value_or(0) == 3; }, 20s));
  EXPECT_EQ(json::as_u64(a.result("getblockcount")).value(), 3u);
  EXPECT_EQ(json::as_string(a.result("stop")).value(), "Tallwick node stopping");
  EXPECT_EQ(a.stop(), 0);
  for (auto& o : others) EXPECT_EQ(o->stop(), 0);
}

TEST(NetHandshake, SelfDialIsFoundAndLeavesNothing) {
  TempDir dir;
  NodeProcess a(dir.path() / "a", ip(5));
  ASSERT_TRUE(a.started());
  a.result("addnode", "[\"" + a.addr().to_string() + "\"]");
  ASSERT_TRUE(eventually(
      [&] {
        json::Value s = a.result("test_slots");
        return num(s, "outbound") == 0 && num(s, "inbound") == 0;
      },
      20s));
  EXPECT_EQ(count(peers_of(a)), 0u);
  // A peer that sends the node's own nonce is closed too.
  const uint64_t nonce = json::as_u64(a.result("test_nonce")).value();
  RawPeer p = RawPeer::dial(a.addr(), RawPeer::from(6));
  ASSERT_TRUE(p.greet(hello(29, nonce)));
  EXPECT_TRUE(p.closed());
}

TEST(NetRefusals, EachClosesTheConnection) {
  TempDir dir;
  NodeProcess a(dir.path() / "a", ip(7));
  ASSERT_TRUE(a.started());
  struct Case {
    const char* what;
    std::function<bool(RawPeer&)> act;
  };
  const Case cases[] = {
      {"a 65-byte first message",
       [](RawPeer& p) {
         return p.handshake() && p.send(wire::Message(wire::msg::StatsToken{{}, Bytes(45)}));
       }},
      {"length prefix 0",
       [](RawPeer& p) {
         return p.socket->write(Bytes{0, 0}).has_value();
       }},
      {"length prefix 129",
       [](RawPeer& p) {
         return p.socket->write(Bytes{0, 129}).has_value();
       }},
      {"the wrong magic in the handshake",
       [](RawPeer& p) {
         if (p.handshake(wire::magic_from_bytes({'T', 'L', 'W', 'M'}))) return false;
         p.finish_writing();
         return true;
       }},
      {"the wrong magic in the first frame",
       [](RawPeer& p) {
         return p.handshake() &&
                p.send(wire::Message(hello()), 31, wire::magic_from_bytes({'T', 'L', 'W', 'T'}));
       }},
      {"protocol 28", [](RawPeer& p) { return p.greet(hello(28)).has_value(); }},
      {"protocol 32", [](RawPeer& p) { return p.greet(hello(29, wire::hello_nonce(1, 32))).has_value(); }},
      {"protocol 29 past the format-5 height",
       [](RawPeer& p) { return p.greet(hello(29, wire::hello_nonce(1, 29))).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer p = RawPeer::dial(a.addr(), RawPeer::from(8));
    ASSERT_TRUE(c.act(p));
    EXPECT_TRUE(p.closed());
  }
  EXPECT_EQ(count(peers_of(a)), 0u);
  EXPECT_TRUE(eventually([&] { return num(a.result("test_slots"), "inbound") == 0; }, 20s));
}

TEST(NetAdmission, ThirtyThreePendingHandshakesAndAMappedBan) {
  TempDir dir;
  NodeProcess a(dir.path() / "a", ip(9));
  ASSERT_TRUE(a.started());
  std::vector<RawPeer> quiet;
  for (int g = 0; g < 8; ++g) {
    for (int h = 1; h <= 4; ++h) {
      quiet.push_back(
          RawPeer::dial(a.addr(), RawPeer::from(static_cast<uint8_t>(40 + g), 0, static_cast<uint8_t>(h))));
      ASSERT_TRUE(eventually([&] { return num(a.result("test_slots"), "pending") == quiet.size(); }, 20s));
    }
  }
  RawPeer fifth = RawPeer::dial(a.addr(), RawPeer::from(40, 0, 9));
  EXPECT_TRUE(fifth.closed()) << "group cap 4";
  RawPeer newcomer = RawPeer::dial(a.addr(), RawPeer::from(70));
  EXPECT_TRUE(quiet[0].closed()) << "total 32: the oldest of the most crowded group goes";
  EXPECT_TRUE(eventually([&] { return num(a.result("test_slots"), "pending") == 32; }, 20s));
  for (std::size_t i = 1; i < quiet.size(); ++i) EXPECT_TRUE(quiet[i].quiet()) << i;

  // A ban on ::ffff:127.71.0.1 holds for 127.71.0.1.
  a.result("test_ban", "[\"[::ffff:127.71.0.1]:1\", 600]");
  RawPeer banned = RawPeer::dial(a.addr(), RawPeer::from(71));
  EXPECT_TRUE(banned.closed());
}

TEST(NetSendQueue, APeerThatNeverReadsIsDroppedAndMemoryStaysBounded) {
  TempDir dir;
  NodeProcess a(dir.path() / "a", ip(10));
  ASSERT_TRUE(a.started());
  RawPeer p = RawPeer::dial(a.addr(), RawPeer::from(11));
  ASSERT_TRUE(p.greet(hello()) && p.ready());
  ASSERT_TRUE(eventually([&] { return count(peers_of(a)) == 1; }, 20s));
  const uint64_t rss_before = json::as_u64(a.result("test_rss")).value();
  // Eight 1 MB frames: the socket takes some, the queue holds the rest.
  a.result("test_flood", "[8, 1000000]");
  ASSERT_EQ(count(peers_of(a)), 1u);
  const json::Value rows = peers_of(a);
  const uint64_t queued = num(rows.items()[0], "queued");
  EXPECT_GT(queued, 0u);
  EXPECT_LE(queued, 12'582'912u);
  // Far more than fits: the peer goes, its queue with it.
  a.result("test_flood", "[64, 1000000]");
  EXPECT_TRUE(eventually([&] { return count(peers_of(a)) == 0; }, 20s));
  const uint64_t rss_after = json::as_u64(a.result("test_rss")).value();
  EXPECT_LT(rss_after, rss_before + 48'000'000) << "64 MB were offered, at most 12 MiB queued";
  EXPECT_TRUE(p.closed());
}

// A connection that never starts its handshake is cut at the 10-second
// deadline: not before it, and not long after.
TEST(NetAdmission, AStalledHandshakeIsCutAtTenSeconds) {
  TempDir dir;
  NodeProcess a(dir.path() / "a", ip(155));
  ASSERT_TRUE(a.started());
  const auto start = std::chrono::steady_clock::now();
  RawPeer p = RawPeer::dial(a.addr(), RawPeer::from(156));
  p.socket->set_read_timeout(30s);
  ASSERT_TRUE(eventually([&] { return num(a.result("test_slots"), "pending") == 1; }, 20s));
  ASSERT_TRUE(p.closed());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9'500ms) << "cut before the deadline";
  EXPECT_LE(took, 15s) << "cut long after the deadline";
  EXPECT_TRUE(eventually([&] { return num(a.result("test_slots"), "pending") == 0; }, 20s));
}

// Six inbound nodes of one /16 are admitted and the seventh is not; once 24
// inbound nodes fill the slots, a newcomer is let in by dropping one of the
// newer half, never one of the twelve oldest.
TEST(NetAdmission, InboundNodesPerGroupAndEvictionSparingTheOldest) {
  TempDir dir;
  NodeProcess a(dir.path() / "a", ip(154));
  ASSERT_TRUE(a.started());
  std::vector<RawPeer> peers;
  auto admitted = [&](RawPeer& p) {
    const std::size_t before = count(peers_of(a));
    return p.greet(hello()) && p.ready() && eventually([&] { return count(peers_of(a)) > before; }, 20s);
  };
  for (uint8_t h = 1; h <= 6; ++h) {
    peers.push_back(RawPeer::dial(a.addr(), RawPeer::from(160, 0, h)));
    ASSERT_TRUE(admitted(peers.back())) << int(h);
  }
  RawPeer seventh = RawPeer::dial(a.addr(), RawPeer::from(160, 0, 7));
  ASSERT_TRUE(seventh.greet(hello()));
  EXPECT_TRUE(seventh.closed()) << "a seventh node of one group was admitted";
  EXPECT_EQ(count(peers_of(a)), 6u);
  for (uint8_t g = 0; g < 18; ++g) {
    peers.push_back(RawPeer::dial(a.addr(), RawPeer::from(static_cast<uint8_t>(161 + g))));
    ASSERT_TRUE(admitted(peers.back())) << int(g);
  }
  ASSERT_EQ(count(peers_of(a)), 24u);
  RawPeer late = RawPeer::dial(a.addr(), RawPeer::from(179));
  ASSERT_TRUE(late.greet(hello()) && late.ready());
  ASSERT_TRUE(eventually(
      [&] {
        const json::Value list = peers_of(a);
        return count(list) == 24 && num(list.items().back(), "id") == 25;
      },
      20s));
  // The node talks to its peers (header requests and the like): a peer is
  // dropped when what it reads ends, not when it has something to read.
  auto ended = [](RawPeer& p) {
    p.socket->set_read_timeout(200ms);
    return p.closed();
  };
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (!ended(peers[i])) continue;
    EXPECT_GE(i, 12u) << "one of the twelve oldest was dropped";
    ++dropped;
  }
  EXPECT_EQ(dropped, 1u);
  EXPECT_FALSE(ended(late));
}

// A ban runs on the node's own clock, here an hour behind the system's:
// it holds a little short of its length and is gone after it.
TEST(NetAdmission, ABanEndsOnTheNodesOwnClock) {
  TempDir dir;
  NodeProcess a(dir.path() / "a", ip(157), {"--clock-offset", "-3600"});
  ASSERT_TRUE(a.started());
  const wire::SocketAddr from = RawPeer::from(158);
  auto admitted = [&] {
    RawPeer p = RawPeer::dial(a.addr(), from);
    p.socket->set_read_timeout(2s);
    return p.greet(hello()) && p.ready() && !p.closed();
  };
  ASSERT_TRUE(admitted()) << "the address is refused before any ban";
  a.result("test_ban", "[\"127.158.0.1:1\", 600]");
  EXPECT_FALSE(admitted()) << "the ban does not hold";
  a.result("test_advance_wall_clock", "[595]");
  EXPECT_FALSE(admitted()) << "the ban ended early";
  a.result("test_advance_wall_clock", "[10]");
  EXPECT_TRUE(eventually(admitted, 20s)) << "the ban outlived its length";
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace tallwick::net_test
