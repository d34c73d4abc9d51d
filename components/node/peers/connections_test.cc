// Connections over real loopback sockets: the handshake and the Hello both
// ways, protocol agreement, self-dial, the refusals that close, the slot
// and admission limits driven by real peers, bans, the send path, and
// stopping with every thread joined.
#include "components/node/peers/connections.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "components/node/peers/connections_testing.h"

namespace tallwick::node {
namespace {

using namespace testing;

TEST(PeerHello, BothWaysThenRegistration) {
  TestNode n = start_node();
  RawPeer p = RawPeer::dial(n.addr, RawPeer::from(2));
  auto theirs = p.greet(hello(29, wire::hello_nonce(5), uint8_t{0}, 77));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->version, 29u);
  EXPECT_EQ(theirs->nonce, n.node->identity()->hello_nonce);
  EXPECT_EQ(theirs->nonce >> 48, wire::kHelloMark);
  EXPECT_EQ(theirs->height, 0u) << "the regtest genesis alone";
  EXPECT_EQ(theirs->role, std::nullopt);
  ASSERT_TRUE(p.ready());
  ASSERT_TRUE(eventually([&] { return n.peer_count() == 1; }));
  PeerInfo info = n.net->peer_snapshot()[0];
  EXPECT_EQ(info.protocol, 31u);
  EXPECT_TRUE(info.inbound);
  EXPECT_EQ(info.role(), wire::PeerRole::LightClient);
  EXPECT_EQ(info.start_height, 77u);
  EXPECT_EQ(info.addr, p.socket->local_address().value());
  EXPECT_EQ(info.static_key, fixed_key(0x99).public_key());
  // The pending slot became an admitted one.
  EXPECT_EQ(n.net->slot_counts().pending, 0u);
  EXPECT_EQ(n.net->slot_counts().inbound, 1u);
  // Leaving takes the peer out and frees the slot.
  p.socket->shutdown();
  EXPECT_TRUE(eventually([&] { return n.peer_count() == 0 && n.net->slot_counts().inbound == 0; }));
}

TEST(PeerHello, ProtocolAgreementDecidesRegistration) {
  struct Case {
    const char* what;
    uint32_t base;
    uint64_t nonce;
    std::optional<uint32_t> registered_at;
  };
  const uint64_t low = 0xabcd;
  const Case cases[] = {
      {"mark and 31", 29, wire::hello_nonce(low, 31), 31},
      {"mark and 30", 29, wire::hello_nonce(low, 30), 30},
      // Regtest holds format-5 headers from its first block on.
      {"mark and 29 past the format-5 height", 29, wire::hello_nonce(low, 29), std::nullopt},
      {"wrong mark reads as 29", 29, (uint64_t{0x5450} << 48) | (uint64_t{31} << 32) | low, std::nullopt},
      {"base 28", 28, wire::hello_nonce(low), std::nullopt},
      {"base 32", 32, wire::hello_nonce(low), std::nullopt},
      {"mark and 32", 29, wire::hello_nonce(low, 32), std::nullopt},
  };
  TestNode n = start_node();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer p = RawPeer::dial(n.addr, RawPeer::from(3));
    ASSERT_TRUE(p.greet(hello(c.base, c.nonce)));
    if (!c.registered_at) {
      EXPECT_TRUE(p.closed());
      EXPECT_EQ(n.peer_count(), 0u);
      continue;
    }
    ASSERT_TRUE(p.ready());
    ASSERT_TRUE(eventually([&] { return n.peer_count() == 1; }));
    EXPECT_EQ(n.net->peer_snapshot()[0].protocol, *c.registered_at);
    p.socket->shutdown();
    ASSERT_TRUE(eventually([&] { return n.peer_count() == 0; }));
  }
}

TEST(PeerHello, SelfDialAndOwnNonceAreDropped) {
  TestNode n = start_node();
  ASSERT_TRUE(n.net->connect_to(n.addr).has_value());
  // Both sides end: nothing registered, every slot back.
  EXPECT_TRUE(eventually([&] {
    SlotCounts s = n.net->slot_counts();
    return s.outbound == 0 && s.inbound == 0;
  }));
  EXPECT_EQ(n.peer_count(), 0u);

  // A peer that echoes our own nonce.
  RawPeer p = RawPeer::dial(n.addr, RawPeer::from(4));
  ASSERT_TRUE(p.greet(hello(29, n.node->identity()->hello_nonce)));
  EXPECT_TRUE(p.closed());
  EXPECT_EQ(n.peer_count(), 0u);
}

TEST(PeerRefusals, EachEndsTheConnection) {
  TestNode n = start_node();
  struct Case {
    const char* what;
    std::function<bool(RawPeer&)> act;  // false when the test could not do its part
  };
  const Case cases[] = {
      {"length prefix 0",
       [](RawPeer& p) {
         return p.socket->write(Bytes{0, 0}).has_value();
       }},
      {"length prefix 129",
       [](RawPeer& p) {
         return p.socket->write(Bytes{0, 129}).has_value();
       }},
      {"another network's handshake",
       [](RawPeer& p) {
         if (p.handshake(wire::magic_from_bytes({'T', 'L', 'W', 'T'}))) return false;
         p.finish_writing();  // as a peer that gave up
         return true;
       }},
      {"a 65-byte first message",
       [](RawPeer& p) {
         // 16 key bytes, a u32 length and 45 text bytes.
         return p.handshake() && p.send(wire::Message(wire::msg::StatsToken{{}, Bytes(45)}));
       }},
      {"a frame of another network",
       [](RawPeer& p) {
         return p.handshake() &&
                p.send(wire::Message(hello()), 31, wire::magic_from_bytes({'T', 'L', 'W', 'M'}));
       }},
      {"a first message that is not Hello",
       [](RawPeer& p) { return p.handshake() && p.send(wire::Message(wire::msg::Ping{1})); }},
      {"a second Hello after registration",
       [](RawPeer& p) { return p.greet(hello()) && p.ready() && p.send(wire::Message(hello())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer p = RawPeer::dial(n.addr, RawPeer::from(5));
    ASSERT_TRUE(c.act(p));
    EXPECT_TRUE(p.closed());
    EXPECT_TRUE(eventually([&] { return n.peer_count() == 0 && n.net->slot_counts().inbound == 0; }));
  }
}

TEST(PeerRefusals, OutboundToAClientIsClosed) {
  TestNode n = start_node();
  // A listener that plays a light client answering our dial.
  auto l = transport::TcpListener::bind(wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
  ASSERT_TRUE(n.net->connect_to(l.local_address()).has_value());
  auto s = l.accept(5000ms);
  ASSERT_TRUE(s.has_value());
  (*s)->set_read_timeout(10s);
  transport::Link link{std::make_shared<transport::TimedStream>(*s),
                       std::make_shared<transport::SocketWriter>(*s)};
  auto stream = transport::accept(link, fixed_key(0x42), kRegtestMagic);
  ASSERT_TRUE(stream.has_value());
  auto theirs = wire::read_message(stream->receiver, kRegtestMagic, 64, 31);
  ASSERT_TRUE(theirs && theirs->get<wire::msg::Hello>());
  auto f = wire::Message(hello(29, wire::hello_nonce(9), uint8_t{0})).encode(kRegtestMagic);
  ASSERT_TRUE(stream->write(*f).has_value());
  uint8_t b[64];
  auto r = stream->receiver.read(b);
  EXPECT_TRUE(!r || *r == 0) << "closed without a Ready";
  EXPECT_TRUE(eventually([&] { return n.net->slot_counts().outbound == 0; }));
  EXPECT_EQ(n.peer_count(), 0u);
}

TEST(PeerBans, MappedBanHoldsForThePlainAddressAndExpires) {
  uint64_t now = 1'000'000;
  ConnectionOptions o;
  TestNode n;
  {
    auto node = Node::create(chain::testing::memory_chain(), fixed_key(0x11), [&now] { return now; });
    ASSERT_TRUE(node);
    n.node = *node;
    n.net = Connections::create(n.node, o).value();
    n.addr = n.net->listen_v4(wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
  }
  ByteArray<16> mapped{};
  mapped[10] = mapped[11] = 0xff, mapped[12] = 127, mapped[13] = 7, mapped[14] = 0, mapped[15] = 1;
  n.net->ban(BanKey::ip(wire::SocketAddr::v6(mapped, 1234)), kBanSecs);
  RawPeer banned = RawPeer::dial(n.addr, RawPeer::from(7));
  EXPECT_TRUE(banned.closed()) << "closed at accept, before any handshake";
  // Another address is taken meanwhile.
  RawPeer other = RawPeer::dial(n.addr, RawPeer::from(8));
  EXPECT_TRUE(register_peer(n, other));
  // 600 s on, the ban is gone.
  now += kBanSecs;
  RawPeer later = RawPeer::dial(n.addr, RawPeer::from(7));
  EXPECT_TRUE(register_peer(n, later));
  // Outbound bans hold the exact address.
  n.net->ban(BanKey::exact(wire::SocketAddr::v4({127, 9, 0, 1}, 5)), kBanSecs);
  auto r = n.net->connect_to(wire::SocketAddr::v4({127, 9, 0, 1}, 5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "that peer is banned");
}

TEST(PeerSlots, PendingHandshakesByGroupAndInAll) {
  TestNode n = start_node();
  std::vector<RawPeer> quiet;
  auto pend = [&](uint8_t group, uint8_t host) {
    quiet.push_back(RawPeer::dial(n.addr, RawPeer::from(group, 0, host)));
    return eventually(
        [&] { return n.net->slot_counts().pending == std::min<std::size_t>(quiet.size(), 32); });
  };
  for (uint8_t g = 0; g < 8; ++g)
    for (uint8_t h = 1; h <= 4; ++h) ASSERT_TRUE(pend(static_cast<uint8_t>(20 + g), h));
  ASSERT_EQ(n.net->slot_counts().pending, 32u);
  // A fifth from a full group is closed at once.
  RawPeer fifth = RawPeer::dial(n.addr, RawPeer::from(20, 0, 9));
  EXPECT_TRUE(fifth.closed());
  // The 33rd from a new group pushes out the oldest of the most crowded
  // group (all hold four: the group whose oldest came first).
  RawPeer newcomer = RawPeer::dial(n.addr, RawPeer::from(60));
  EXPECT_TRUE(quiet[0].closed());
  EXPECT_TRUE(eventually([&] { return n.net->slot_counts().pending == 32; }));
  for (std::size_t i = 1; i < quiet.size(); ++i) EXPECT_TRUE(quiet[i].quiet()) << i;
  EXPECT_TRUE(newcomer.quiet());
}

TEST(PeerSlots, AStalledHandshakeIsCutAtItsDeadline) {
  TestNode n = start_node();  // the real 10 s
  RawPeer p = RawPeer::dial(n.addr, RawPeer::from(9));
  p.socket->set_read_timeout(20s);
  ASSERT_TRUE(eventually([&] { return n.net->slot_counts().pending == 1; }));
  EXPECT_TRUE(p.closed());
  EXPECT_TRUE(eventually([&] { return n.net->slot_counts().inbound == 0; }));
}

TEST(PeerSlots, SeventeenthOutboundIsRefused) {
  TestNode n = start_node();
  auto l = transport::TcpListener::bind(wire::SocketAddr::v4({127, 0, 0, 1}, 0), {}).value();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(n.net->connect_to(l.local_address()).has_value()) << i;
  auto r = n.net->connect_to(l.local_address());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "connection limit reached");
  EXPECT_EQ(n.net->slot_counts().outbound, 16u);
}

TEST(PeerAdmission, InboundNodesPerGroupAndEvictionByRealPeers) {
  TestNode n = start_node();
  std::vector<RawPeer> peers;
  // Six inbound nodes of one group; the seventh is closed.
  for (uint8_t h = 1; h <= 6; ++h) {
    peers.push_back(RawPeer::dial(n.addr, RawPeer::from(30, 0, h)));
    ASSERT_TRUE(register_peer(n, peers.back())) << int(h);
  }
  RawPeer seventh = RawPeer::dial(n.addr, RawPeer::from(30, 0, 7));
  ASSERT_TRUE(seventh.greet(hello()));
  EXPECT_TRUE(seventh.closed());
  EXPECT_EQ(n.peer_count(), 6u);
  // 18 more in groups of their own reach 24 inbound nodes.
  for (uint8_t g = 0; g < 18; ++g) {
    peers.push_back(RawPeer::dial(n.addr, RawPeer::from(static_cast<uint8_t>(31 + g))));
    ASSERT_TRUE(register_peer(n, peers.back())) << int(g);
  }
  ASSERT_EQ(n.peer_count(), 24u);
  // The 25th is taken by dropping one peer, never a protected one: the
  // older half (ids 1 to 12) keeps its place whatever the salt.
  RawPeer late = RawPeer::dial(n.addr, RawPeer::from(80));
  ASSERT_TRUE(late.greet(hello()) && late.ready());
  ASSERT_TRUE(eventually([&] {
    auto s = n.net->peer_snapshot();
    return s.size() == 24 && s.back().id == 25;
  }));
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (peers[i].quiet()) continue;
    // The dropped one sees its connection end.
    EXPECT_TRUE(peers[i].closed());
    EXPECT_GE(i, 12u);
    ++dropped;
  }
  EXPECT_EQ(dropped, 1u);
}

TEST(PeerSendPath, FramesReachThePeerAndASilentPeerIsDroppedPastTheHardLimit) {
  TestNode n = start_node();
  RawPeer p = RawPeer::dial(n.addr, RawPeer::from(10));
  ASSERT_TRUE(register_peer(n, p));
  std::shared_ptr<Peer> peer = n.net->peer(n.net->peer_snapshot()[0].id);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->send(wire::Message(wire::msg::Ping{42}), kRegtestMagic).has_value());
  auto m = p.read();
  ASSERT_TRUE(m && m->get<wire::msg::Ping>());
  EXPECT_EQ(m->get<wire::msg::Ping>()->nonce, 42u);

  // Now the peer stops reading; broadcasts fill the socket, then the queue.
  const Bytes frame = wire::encode_frame(kRegtestMagic, 8, Bytes(1'000'000)).value();
  uint64_t most = 0;
  for (int i = 0; i < 200 && n.peer_count() == 1; ++i) {
    n.net->broadcast_frame(frame);
    most = std::max(most, peer->queue.queued_bytes());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(n.peer_count(), 0u) << "dropped";
  EXPECT_LE(most, PeerSendQueue::kHardLimit);
  EXPECT_GT(most, PeerSendQueue::kHardLimit - 2'000'000) << "the queue did fill";
  EXPECT_TRUE(peer->queue.closed());
  EXPECT_EQ(peer->queue.queued_bytes(), 0u);
}

TEST(PeerListeners, IpV6OnlyListenerAndWhatTheListenersRefuse) {
  TestNode n = start_node();
  ByteArray<16> loop6{};
  loop6[15] = 1;
  auto v6 = n.net->listen_v6(wire::SocketAddr::v6(loop6, 0));
  ASSERT_TRUE(v6.has_value()) << v6.error().text();
  EXPECT_EQ(n.net->ipv6_port(), v6->port);
  EXPECT_FALSE(n.net->ipv6_reachable());
  RawPeer p = RawPeer::dial(*v6);
  ASSERT_TRUE(register_peer(n, p));
  EXPECT_TRUE(n.net->ipv6_reachable()) << "an IPv6 peer came in";
  EXPECT_EQ(n.net->peer_snapshot()[0].addr.family, wire::SocketAddr::Family::V6);

  ByteArray<16> mapped{};
  mapped[10] = mapped[11] = 0xff, mapped[12] = 127, mapped[15] = 1;
  for (const wire::SocketAddr& bad :
       {wire::SocketAddr::v4({127, 0, 0, 1}, 0), wire::SocketAddr::v6(mapped, 0)}) {
    auto r = n.net->listen_v6(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoError::Kind::InvalidInput);
    EXPECT_EQ(r.error().text(), "not an IPv6 address");
  }
  auto none = n.net->listen_v4(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "could not resolve to any addresses");
}

// With no thread to be had, each place that starts one says so and leaves
// nothing behind: the listener, the dial and its slot, an inbound
// connection and its slot, the writer of a peer in its hello.
TEST(PeerThreads, AThreadThatCannotStartIsAnErrorAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    int failing_spawn;  // the spawn that fails, counted from 1 after listening
  };
  auto refuse = std::make_shared<std::atomic<int>>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  ConnectionOptions o;
  o.spawn_fails_for_testing = [refuse, calls] {
    const int n = ++*calls;
    return *refuse < 0 || n == *refuse;
  };
  *refuse = -1;
  auto node = Node::create(chain::testing::memory_chain(), fixed_key(0x11)).value();
  auto net = Connections::create(node, o).value();
  auto refused = net->listen_v4(wire::SocketAddr::v4({127, 0, 0, 1}, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoError::Kind::Other);
  EXPECT_EQ(refused.error().text(), "failed to spawn thread");

  *refuse = 0;
  TestNode n{node, net, net->listen_v4(wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value()};
  TestNode other = start_node({}, 0x22, wire::SocketAddr::v4({127, 0, 0, 2}, 0));

  // The dial's connection thread.
  *calls = 0;
  *refuse = 1;
  auto dialled = n.net->connect_to(other.addr);
  ASSERT_FALSE(dialled.has_value());
  EXPECT_EQ(dialled.error().text(), "failed to spawn thread");
  EXPECT_EQ(n.net->slot_counts().outbound, 0u);

  // An inbound connection's thread, then the writer of one in its hello.
  for (const Case& c : {Case{"connection thread", 1}, Case{"writer thread", 2}}) {
    SCOPED_TRACE(c.what);
    *calls = 0;
    *refuse = c.failing_spawn;
    RawPeer p = RawPeer::dial(n.addr, RawPeer::from(3));
    if (c.failing_spawn == 2) {
      ASSERT_TRUE(p.greet(hello()));
      EXPECT_FALSE(p.ready());
    }
    EXPECT_TRUE(p.closed());
    EXPECT_TRUE(eventually([&] {
      const SlotCounts s = n.net->slot_counts();
      return s.inbound == 0 && s.pending == 0;
    }));
    EXPECT_EQ(n.peer_count(), 0u);
  }

  // Threads to be had again: the same listener takes a peer.
  *refuse = 0;
  RawPeer p = RawPeer::dial(n.addr, RawPeer::from(4));
  EXPECT_TRUE(register_peer(n, p));
}

TEST(PeerStopping, FiftyOpenCloseCyclesOfOneChainFolder) {
  const auto dir = std::filesystem::temp_directory_path() / ("tw-peers-cycles-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  for (int cycle = 0; cycle < 50; ++cycle) {
    SCOPED_TRACE(cycle);
    auto chain = chain::Chain::open_at(dir, chain::testing::regtest());
    ASSERT_TRUE(chain.has_value()) << chain.error().text();
    auto node = Node::create(std::move(*chain), fixed_key(0x11)).value();
    auto net = Connections::create(node).value();
    const auto at = net->listen_v4(wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
    // A registered peer, one stuck in its handshake and a dial still
    // waiting for its answer, each with its threads.
    TestNode view{node, net, at};
    RawPeer peer = RawPeer::dial(at, RawPeer::from(11));
    ASSERT_TRUE(register_peer(view, peer));
    RawPeer stuck = RawPeer::dial(at, RawPeer::from(12));
    ASSERT_TRUE(net->connect_to(at).has_value());
    net->shutdown_and_join();
    EXPECT_TRUE(peer.closed());
    EXPECT_TRUE(stuck.closed());
    // Every thread is gone, so nothing holds the node but us.
    view = {};
    net.reset();
    EXPECT_EQ(node.use_count(), 1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallwick::node
