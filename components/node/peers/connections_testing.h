// A listening regtest node in this process, and peers the test plays by
// hand over real loopback sockets: dialled from a chosen 127.x address,
// through the real handshake, saying what the test wants.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "components/node/peers/connections.h"
#include "components/node/store/chain_testing.h"
#include "components/transport/transport.h"

namespace tallwick::node::testing {

using namespace std::chrono_literals;

inline const uint32_t kRegtestMagic = wire::magic_from_bytes({'T', 'L', 'W', 'R'});

inline transport::StaticKey fixed_key(uint8_t v) {
  ByteArray<32> k;
  k.fill(v);
  return transport::StaticKey::from_secret(platform::noise::Secret32(k));
}

// Polls every 10 ms until the condition holds or the bound passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct TestNode {
  std::shared_ptr<Node> node;
  std::shared_ptr<Connections> net;
  wire::SocketAddr addr;

  std::size_t peer_count() const { return net->peer_snapshot().size(); }
};

inline TestNode start_node(ConnectionOptions opts = {}, uint8_t key = 0x11,
                           wire::SocketAddr at = wire::SocketAddr::v4({127, 0, 0, 1}, 0)) {
  TestNode t;
  auto node = Node::create(chain::testing::memory_chain(), fixed_key(key));
  EXPECT_TRUE(node.has_value());
  t.node = *node;
  auto net = Connections::create(t.node, std::move(opts));
  EXPECT_TRUE(net.has_value());
  t.net = *net;
  auto bound = t.net->listen_v4(at);
  EXPECT_TRUE(bound.has_value()) << bound.error().text();
  t.addr = *bound;
  return t;
}

inline wire::msg::Hello hello(uint32_t base = 29, uint64_t nonce = wire::hello_nonce(0x77),
                              std::optional<uint8_t> role = std::nullopt, uint64_t height = 0) {
  return wire::msg::Hello{base, height, nonce, role};
}

// One connection the test drives.
class RawPeer {
 public:
  static RawPeer dial(const wire::SocketAddr& to, std::optional<wire::SocketAddr> from = std::nullopt) {
    transport::ConnectOptions co;
    co.from = from;
    co.timeout = 5000ms;
    auto s = transport::TcpSocket::connect(to, co);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    RawPeer p;
    p.socket = s ? *s : nullptr;
    if (p.socket) p.socket->set_read_timeout(10s);  // the test's bound on every read
    return p;
  }
  static wire::SocketAddr from(uint8_t b, uint8_t c = 0, uint8_t d = 1) {
    return wire::SocketAddr::v4({127, b, c, d}, 0);
  }

  bool handshake(uint32_t magic = kRegtestMagic, const transport::StaticKey& key = fixed_key(0x99)) {
    if (!socket) return false;
    transport::Link link{std::make_shared<transport::TimedStream>(socket),
                         std::make_shared<transport::SocketWriter>(socket)};
    auto s = transport::initiate(link, key, magic);
    if (!s) return false;
    link.in->clear_deadline();
    socket->set_read_timeout(10s);
    stream.emplace(std::move(*s));
    return true;
  }
  bool send(const wire::Message& m, uint32_t protocol = 31, uint32_t magic = kRegtestMagic) {
    auto f = m.encode_for_protocol(magic, protocol);
    return f && stream->write(*f).has_value();
  }
  wire::WireResult<wire::Message> read(uint32_t protocol = 31, uint64_t limit = wire::kMessageLimit) {
    return wire::read_message(stream->receiver, kRegtestMagic, limit, protocol);
  }
  // The node's Hello then Ready, as a registered peer sees them.
  std::optional<wire::msg::Hello> greet(const wire::msg::Hello& ours) {
    if (!stream && !handshake()) return std::nullopt;
    if (!send(wire::Message(ours))) return std::nullopt;
    auto theirs = read(31, wire::kFirstMessageLimit);
    if (!theirs || !theirs->get<wire::msg::Hello>()) return std::nullopt;
    return *theirs->get<wire::msg::Hello>();
  }
  bool ready() {
    auto r = read();
    return r && r->get<wire::msg::HelloAck>();
  }
  // True when the node ends the connection within the socket's read bound.
  bool closed() {
    uint8_t b[4096];
    for (;;) {
      auto n = socket->read(b);
      if (!n) return n.error().kind != IoError::Kind::WouldBlock;
      if (*n == 0) return true;
    }
  }
  // Ends our side's writing: the node reads the end of the stream.
  void finish_writing() { ::shutdown(socket->fd(), SHUT_WR); }
  // Nothing to read and no end seen, without waiting.
  bool quiet() const {
    pollfd p{static_cast<transport::TcpSocket&>(*socket).fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  std::shared_ptr<transport::TcpSocket> socket;
  std::optional<transport::EncryptedStream> stream;
};

// Registers a peer from the address; false when the node did not.
inline bool register_peer(TestNode& n, RawPeer& p, const wire::msg::Hello& h = hello()) {
  const std::size_t before = n.peer_count();
  return p.greet(h) && p.ready() && eventually([&] { return n.peer_count() > before; });
}

}  // namespace tallwick::node::testing
