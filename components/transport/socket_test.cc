// TCP sockets on real addresses: both families, a dial from a chosen source
// address, IPV6_V6ONLY, a non-blocking accept, connect failures by kind; and
// the encrypted receiver's read-ahead over a real socket.
#include "components/transport/socket.h"

#include <gtest/gtest.h>

#include <thread>

#include "components/transport/encrypted_stream.h"
#include "components/transport/timed_stream.h"

namespace tallwick::transport {
namespace {

using namespace std::chrono_literals;
using wire::SocketAddr;
namespace noise = platform::noise;

// This is ::1, with the octets in network order, so the 1 goes in the last of the 16 bytes.
SocketAddr v6_loopback(uint16_t port) {
  ByteArray<16> ip{};
  ip[15] = 1;
  return SocketAddr::v6(ip, port);
}
// The all-zero address :: takes connections on every local interface, and IPv4 ones too when
// IPV6_V6ONLY is off.
SocketAddr v6_any(uint16_t port) { return SocketAddr::v6({}, port); }

// The 5 s limit makes a dial that gets no answer fail its test rather than wait out the system's
// own time-out.
ConnectOptions dial(std::optional<SocketAddr> from = std::nullopt) {
  ConnectOptions o;
  o.from = from;
  o.timeout = 5000ms;
  return o;
}
ListenOptions only_v6(bool on) {
  ListenOptions o;
  o.v6_only = on;
  return o;
}

// Polls a non-blocking listener until a connection is there, for at most 5 s.
IoResult<std::shared_ptr<TcpSocket>> accept_soon(TcpListener& l) {
  for (int i = 0; i < 500; ++i) {
    auto s = l.try_accept();
    // Only WouldBlock is worth another try. A socket or any other error goes back at once, so that
    // a real failure is not hidden behind the time-out below.
    if (s || s.error().kind != IoError::Kind::WouldBlock) return s;
    std::this_thread::sleep_for(10ms);
  }
  return fail(IoError::of(IoError::Kind::TimedOut, "nobody came"));
}

TEST(TcpSockets, BothFamiliesReportTheirEnds) {
  const SocketAddr binds[] = {SocketAddr::v4({127, 0, 0, 1}, 0), v6_loopback(0)};
  for (const SocketAddr& at : binds) {
    SCOPED_TRACE(at.to_string());
    auto l = TcpListener::bind(at);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    EXPECT_NE(l->port(), 0);
    EXPECT_EQ(l->local_address().family, at.family);
    // The bind asked for port 0, so the address to dial must take the port that the listener
    // reports.
    SocketAddr to = at;
    to.port = l->port();
    auto c = TcpSocket::connect(to, dial());
    ASSERT_TRUE(c.has_value()) << c.error().text();
    auto s = l->accept(5s);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // The client named no source, so the system chose its address and port; both ends must still
    // report the same pair.
    EXPECT_EQ((*s)->peer_address().value(), (*c)->local_address().value());
    EXPECT_EQ((*c)->peer_address().value(), to);
    ASSERT_TRUE((*c)->write(Bytes{1, 2, 3}).has_value());
    // The bytes come from one small write, so one read is expected to take all 3. The time-out
    // keeps a lost write from hanging the test.
    uint8_t b[3];
    (*s)->set_read_timeout(5s);
    EXPECT_EQ((*s)->read(b).value(), 3u);
  }
}

TEST(TcpSockets, DialFromAChosenSourceAddress) {
  auto l = TcpListener::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(l.has_value());
  for (const ByteArray<4>& src : {ByteArray<4>{127, 3, 0, 1}, ByteArray<4>{127, 4, 9, 1}}) {
    auto c = TcpSocket::connect(SocketAddr::v4({127, 0, 0, 1}, l->port()), dial(SocketAddr::v4(src, 0)));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    auto s = l->accept(5s);
    ASSERT_TRUE(s.has_value());
    SocketAddr seen = (*s)->peer_address().value();
    EXPECT_EQ(seen.family, SocketAddr::Family::V4);
    // An IPv4 address fills the first four octets. The port is left out of the comparison because
    // source port 0 lets the system pick one.
    EXPECT_TRUE(std::equal(src.begin(), src.end(), seen.octets.begin()));
  }
  // A source of the other family is refused before any system call.
  auto mixed = TcpSocket::connect(SocketAddr::v4({127, 0, 0, 1}, l->port()), dial(v6_loopback(0)));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().kind, IoError::Kind::InvalidInput);
}

TEST(TcpSockets, OnlyIpv6KeepsIpv4Out) {
  for (bool v6_only : {true, false}) {
    SCOPED_TRACE(v6_only);
    auto l = TcpListener::bind(v6_any(0), only_v6(v6_only));
    ASSERT_TRUE(l.has_value()) << l.error().text();
    auto c = TcpSocket::connect(SocketAddr::v4({127, 0, 0, 1}, l->port()), dial());
    // With the option on, nothing listens for IPv4 on this port. No connection is queued either,
    // so the accept below would only wait out its 5 s; hence the continue.
    if (v6_only) {
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().kind, IoError::Kind::ConnectionRefused);
      continue;
    }
    ASSERT_TRUE(c.has_value()) << c.error().text();
    auto s = l->accept(5s);
    ASSERT_TRUE(s.has_value());
    // An IPv4 peer on a dual socket shows as ::ffff:127.0.0.1.
    SocketAddr seen = (*s)->peer_address().value();
    EXPECT_EQ(seen.family, SocketAddr::Family::V6);
    // In a mapped address bytes 0 to 9 are zero, 10 and 11 are 0xff, and the IPv4 address follows
    // in 12 to 15, so 127 is found at index 12.
    EXPECT_EQ(seen.octets[10], 0xff);
    EXPECT_EQ(seen.octets[12], 127);
  }
}

TEST(TcpSockets, NonBlockingAcceptAnswersAtOnce) {
  auto l = TcpListener::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(l->set_nonblocking(true).has_value());
  // This must come before any client dials, as the queue has to be empty for WouldBlock to be the
  // right answer.
  auto none = l->try_accept();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, IoError::Kind::WouldBlock);
  auto c = TcpSocket::connect_loopback(l->port());
  ASSERT_TRUE(c.has_value());
  // Polling covers a gap between the client's connect returning and the connection showing in the
  // listener's queue; a single try_accept could still find nobody.
  auto s = accept_soon(*l);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // The accepted socket blocks: a read with a time-out waits for data.
  ASSERT_TRUE((*c)->write(Bytes{9}).has_value());
  (*s)->set_read_timeout(5s);
  uint8_t b[1];
  EXPECT_EQ((*s)->read(b).value(), 1u);
}

TEST(TcpSockets, ConnectFailuresKeepTheirKind) {
  // A port that was just free: nobody listens.
  uint16_t port;
  {
    // The block ends the listener's life before the dial below. While it was still listening, the
    // connect would succeed instead of being refused.
    auto l = TcpListener::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(l.has_value());
    port = l->port();
  }
  auto refused = TcpSocket::connect(SocketAddr::v4({127, 0, 0, 1}, port), dial());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoError::Kind::ConnectionRefused);
  // A source address this host does not have.
  auto foreign =
      TcpSocket::connect(SocketAddr::v4({127, 0, 0, 1}, port), dial(SocketAddr::v4({192, 0, 2, 1}, 0)));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind, IoError::Kind::AddrNotAvailable);
}

// Sender and receiver each build a cipher state from this same key; with differing keys no frame
// would open.
noise::Secret32 record_key() {
  ByteArray<32> k;
  k.fill(0x5a);
  return noise::Secret32(k);
}

// Gathers the sealed frames in memory, so that the test can put both into a single socket write.
class Collect : public WriteAll {
 public:
  IoResult<void> write_all(ByteView d) override {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return {};
  }
  Bytes bytes;
};

TEST(ReadAhead, TwoMessagesInOneWriteAreBothTakenWithoutWaiting) {
  auto l = TcpListener::bind_loopback();
  ASSERT_TRUE(l.has_value());
  auto c = TcpSocket::connect_loopback(l->port());
  ASSERT_TRUE(c.has_value());
  auto s = l->accept(5s);
  ASSERT_TRUE(s.has_value());

  // Two frames sealed into one buffer, sent by one write.
  const uint32_t magic = wire::magic_from_bytes({'T', 'L', 'W', 'R'});
  auto out = std::make_shared<Collect>();
  EncryptedSender sender(noise::CipherState(record_key()), out);
  // Kinds 8 and 9 and payloads of 1s and 2s tell the frames apart. The cipher's nonce advances
  // with use, so the receiver must open them in the order they were sealed.
  ASSERT_TRUE(sender.send_frame(magic, 8, Bytes(8, 1)).has_value());
  ASSERT_TRUE(sender.send_frame(magic, 9, Bytes(8, 2)).has_value());
  ASSERT_EQ((*c)->write(out->bytes).value(), out->bytes.size());
  // Waits until the kernel holds both frames. If the receiver read earlier, it might take only the
  // first, and the checks on its read-ahead would fail by chance.
  for (int i = 0; i < 500 && (*s)->pending_bytes().value() < out->bytes.size(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ((*s)->pending_bytes().value(), out->bytes.size());

  // This stream has neither a deadline nor a pace, so its reads go straight to the socket and
  // leave the socket's time-out as the test sets it.
  EncryptedReceiver receiver(noise::CipherState(record_key()), std::make_shared<TimedStream>(*s));
  EXPECT_EQ(receiver.buffered(), 0u);
  auto first = receiver.read_frame(magic, wire::kMessageLimit);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->kind, 8);
  // The socket is empty, yet the second message is held.
  EXPECT_EQ((*s)->pending_bytes().value(), 0u);
  EXPECT_GT(receiver.buffered(), 0u);
  // A socket read now could only fail: it would find nothing at once.
  (*s)->set_read_timeout(1ns);
  // Success here shows that the frame came from the receiver's own buffer, since the socket has
  // nothing to give.
  auto second = receiver.read_frame(magic, wire::kMessageLimit);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->kind, 9);
  EXPECT_EQ(second->payload, Bytes(8, 2));
  EXPECT_EQ(receiver.buffered(), 0u);
  uint8_t b[1];
  // The buffer is used up, so this read reaches the socket. With no deadline set, TimedStream
  // passes WouldBlock on unchanged instead of trying again.
  auto more = receiver.read(b);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().kind, IoError::Kind::WouldBlock);
}

}  // namespace
}  // namespace tallwick::transport
