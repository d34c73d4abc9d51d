// The reachability and statistics kinds of the message loop (46 to 49) and
// the probe exchange of a statistics dial, against peers the test plays on
// loopback: the node's outbound connections to a seed, and inbound peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "components/node/peers/connections_testing.h"
#include "components/node/peers/discovery_loop.h"
#include "components/node/peers/message_loop.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node {
namespace {

using namespace testing;
using Family = wire::SocketAddr::Family;

// Each test builds a World, a node whose message loop runs over stubs and shared records, and
// plays the peer itself. For outbound cases the test binds a listener, marks its address as a seed
// and has the node dial it; Dialled then completes the handshake and exchanges messages. The
// inbound case dials World's own listener instead. Results come from the messages read back and
// from the parts World shares with the loop, looked at once a later message or the connection's
// end shows that the loop has got that far.
constexpr uint16_t kOurPort = 39'444;

struct Folder {
  Folder() {
    std::string t = (std::filesystem::temp_directory_path() / "tw-reach-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so t must be a writable buffer and is
    // copied to path only afterwards.
    if (!::mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The destructor body joins the network's threads before any member goes. The folder is declared
// first and so removed last, after the recorder that was given its path.
struct World {
  Folder folder;
  std::shared_ptr<Node> node;
  std::shared_ptr<Connections> net;
  DispatchServices services;
  wire::SocketAddr addr;
  std::shared_ptr<int> checks_answered = std::make_shared<int>(0);

  World() {
    node = Node::create(chain::testing::memory_chain(), fixed_key(0x11)).value();
    services.address_book = make_address_book(*node);
    services.stats_reporter = std::make_shared<DayToken>("0.0.0-test");
    services.dial_sets = std::make_shared<DialSets>();
    services.stats_collector = std::make_shared<NetStatsRecorder>(
        folder.path, [](const netstats::Ip&) { return std::nullopt; }, std::nullopt, node->now());
    // Only IPv4 reports a port, so a check can be due for that family alone. The number is merely
    // announced; the real listener below binds port 0 and gets whatever port is free.
    services.listen_port = [](Family f) { return f == Family::V4 ? kOurPort : uint16_t{0}; };
    // Stands in for the real dial: it counts the call and says the port answered. The counter is
    // captured as a shared pointer, so copies of the function add to the same count.
    services.check_reachable = [n = checks_answered](const wire::SocketAddr&) {
      ++*n;
      return std::optional<bool>(true);
    };
    ConnectionOptions co;
    // The services are passed by value, so they must be complete here. The tests still see the
    // loop's effects because both copies point at the same objects.
    co.message_loop = message_loop(services);
    net = Connections::create(node, std::move(co)).value();
    addr = net->listen_v4(wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
  }
  ~World() { net->shutdown_and_join(); }
};

// The far end of a connection the node dialled, registered as a node.
struct Dialled {
  // Empty until answer() has finished the encrypted handshake; send() and read() dereference it
  // unchecked, so answer() must succeed first.
  std::optional<transport::EncryptedStream> stream;

  bool answer(World& w, transport::TcpListener& l) {
    auto s = l.accept(5000ms);
    if (!s) return false;
    (*s)->set_read_timeout(10s);
    transport::Link link{std::make_shared<transport::TimedStream>(*s),
                         std::make_shared<transport::SocketWriter>(*s)};
    auto st = transport::accept(link, fixed_key(0x42), kRegtestMagic);
    if (!st) return false;
    link.in->clear_deadline();
    (*s)->set_read_timeout(10s);
    stream.emplace(std::move(*st));
    // The dialling node speaks first: its Hello is read, ours is sent, and its HelloAck completes
    // the registration.
    auto theirs = read();
    if (!theirs || !theirs->get<wire::msg::Hello>()) return false;
    if (!send(wire::Message(hello(29, wire::hello_nonce(9))))) return false;
    auto ack = read();
    (void)w;
    return ack && ack->get<wire::msg::HelloAck>();
  }
  bool send(const wire::Message& m) {
    auto f = m.encode_for_protocol(kRegtestMagic, 31);
    return f && stream->write(*f).has_value();
  }
  wire::WireResult<wire::Message> read() {
    return wire::read_message(stream->receiver, kRegtestMagic, wire::kMessageLimit, 31);
  }
  // Reads until a message of kind T, dropping others; none after 50.
  template <class T>
  std::optional<T> until() {
    // Messages skipped here are lost, so successive calls must name kinds in the order the node
    // sends them.
    for (int i = 0; i < 50; ++i) {
      auto m = read();
      if (!m) return std::nullopt;
      if (const T* v = m->get<T>()) return *v;
    }
    return std::nullopt;
  }
  bool ended() {
    // Messages already on their way are drained first; a failed read is taken as the end.
    for (int i = 0; i < 100; ++i)
      if (!read()) return true;
    return false;
  }
};

TEST(ProbeExchange, AStatisticsDialSendsItsSampleChecksThePortAndLeaves) {
  World w;
  auto l = transport::TcpListener::bind(wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
  const wire::SocketAddr seed = l.local_address();
  w.services.dial_sets->add_seed(seed);
  // The seed and the statistics mark must be in place before the dial, as the loop consults them
  // when the connection starts.
  w.services.dial_sets->add_stats_dial(seed, w.node->now());
  // Returns before the handshake is done, since this same thread plays the far end only
  // afterwards.
  ASSERT_TRUE(w.net->connect_to(seed).has_value());
  Dialled d;
  ASSERT_TRUE(d.answer(w, l));
  ASSERT_TRUE(d.until<wire::msg::StatsToken>());
  const auto check = d.until<wire::msg::CheckReachable>();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->port, kOurPort);
  const auto ping = d.until<wire::msg::Ping>();
  ASSERT_TRUE(ping);
  // Another message is dropped; the answers end the exchange.
  ASSERT_TRUE(d.send(wire::Message(wire::msg::Ping{7})));
  ASSERT_TRUE(d.send(wire::Message(wire::msg::ReachableReply{true})));
  // The Pong must carry the nonce of the node's own Ping.
  ASSERT_TRUE(d.send(wire::Message(wire::msg::Pong{ping->nonce})));
  EXPECT_TRUE(d.ended());
  EXPECT_TRUE(w.node->port_reachable(Family::V4));
  EXPECT_FALSE(w.services.stats_reporter->should_send(seed, w.node->now())) << "the sample counts as sent";
  EXPECT_FALSE(w.services.dial_sets->is_stats_dial(seed));
}

TEST(ProbeExchange, APongAloneEndsItWhenNoCheckWasAsked) {
  World w;
  // The port was checked a moment ago: no check is due.
  w.node->record_reachability(Family::V4, true, w.node->now());
  auto l = transport::TcpListener::bind(wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
  const wire::SocketAddr seed = l.local_address();
  w.services.dial_sets->add_seed(seed);
  w.services.dial_sets->add_stats_dial(seed, w.node->now());
  ASSERT_TRUE(w.net->connect_to(seed).has_value());
  Dialled d;
  ASSERT_TRUE(d.answer(w, l));
  ASSERT_TRUE(d.until<wire::msg::StatsToken>());
  bool asked_check = false;
  std::optional<wire::msg::Ping> ping;
  // Reads by hand rather than with until(), which would silently drop a CheckReachable sent before
  // the Ping.
  for (int i = 0; i < 50 && !ping; ++i) {
    auto m = d.read();
    ASSERT_TRUE(m);
    asked_check |= m->get<wire::msg::CheckReachable>() != nullptr;
    if (const auto* p = m->get<wire::msg::Ping>()) ping = *p;
  }
  ASSERT_TRUE(ping);
  EXPECT_FALSE(asked_check);
  ASSERT_TRUE(d.send(wire::Message(wire::msg::Pong{ping->nonce})));
  EXPECT_TRUE(d.ended());
}

// An outbound connection to a seed that is no statistics dial: the check
// asked at the start is answered (kind 49), and a reached port is told back.
TEST(ReachabilityKinds, AnAnsweredCheckIsRecordedAndTheReachedPortSent) {
  World w;
  auto l = transport::TcpListener::bind(wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
  const wire::SocketAddr seed = l.local_address();
  w.services.dial_sets->add_seed(seed);
  // With today's sample already marked as sent to this seed, none is due and the connection runs
  // as an ordinary one.
  w.services.stats_reporter->mark_sent(seed, w.node->now());
  ASSERT_TRUE(w.net->connect_to(seed).has_value());
  Dialled d;
  ASSERT_TRUE(d.answer(w, l));
  ASSERT_TRUE(d.until<wire::msg::GetAddr>());
  const auto check = d.until<wire::msg::CheckReachable>();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->port, kOurPort);
  EXPECT_FALSE(w.node->port_reachable(Family::V4));
  ASSERT_TRUE(d.send(wire::Message(wire::msg::ReachableReply{true})));
  const auto told = d.until<wire::msg::ListenPort>();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->port, kOurPort);
  EXPECT_TRUE(w.node->port_reachable(Family::V4));
  // An answer nobody asked for changes nothing.
  w.node->record_reachability(Family::V4, false, w.node->now());
  w.node->record_reachability(Family::V4, false, w.node->now());
  ASSERT_TRUE(d.send(wire::Message(wire::msg::ReachableReply{true})));
  ASSERT_TRUE(d.send(wire::Message(wire::msg::Ping{5})));
  // Messages are handled one at a time in order, so this Pong proves that the reply before it has
  // been dealt with.
  ASSERT_TRUE(d.until<wire::msg::Pong>());
  EXPECT_FALSE(w.node->port_reachable(Family::V4));
}

// An inbound node peer: its listening port (kind 46) goes into the book
// once; its check requests (kind 48) are answered at most every 600 s.
TEST(ReachabilityKinds, AnInboundPeersPortAndCheckRequests) {
  World w;
  RawPeer p = RawPeer::dial(w.addr, RawPeer::from(61));
  TestNode view{w.node, w.net, w.addr};
  ASSERT_TRUE(register_peer(view, p));
  const auto book_size = [&] {
    return w.services.address_book->with_lock([](AddrBook& b) { return b.size(); });
  };
  ASSERT_TRUE(p.send(wire::Message(wire::msg::ListenPort{4'321})));
  ASSERT_TRUE(p.send(wire::Message(wire::msg::ListenPort{4'322})));
  ASSERT_TRUE(p.send(wire::Message(wire::msg::CheckReachable{4'321})));
  ASSERT_TRUE(p.send(wire::Message(wire::msg::CheckReachable{4'321})));
  // Marks the end of the batch: once nonce 9 comes back, all four earlier messages have been
  // handled and the reply count is final.
  ASSERT_TRUE(p.send(wire::Message(wire::msg::Ping{9})));
  int replies = 0;
  for (int i = 0; i < 50; ++i) {
    auto m = p.read();
    ASSERT_TRUE(m);
    if (const auto* r = m->get<wire::msg::ReachableReply>()) {
      ++replies;
      EXPECT_TRUE(r->reachable);
    }
    if (const auto* pong = m->get<wire::msg::Pong>(); pong && pong->nonce == 9) break;
  }
  EXPECT_EQ(replies, 1);
  // The second request was not even tried, rather than tried and left unanswered.
  EXPECT_EQ(*w.checks_answered, 1);
  EXPECT_EQ(book_size(), 1u);
  // A size of 1 would also fit the second port having replaced the first, so the entries are
  // searched for 4322 itself.
  const bool second_port_known = w.services.address_book->with_lock([](AddrBook& b) {
    for (const auto& [a, e] : b.entries())
      if (a.port == 4'322) return true;
    return false;
  });
  EXPECT_FALSE(second_port_known);
}

}  // namespace
}  // namespace tallwick::node
