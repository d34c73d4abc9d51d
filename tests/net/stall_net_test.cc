// Peers that begin something and stop, against a node process whose clocks
// the test holds still and moves on: each stall shape is dropped at the
// second its rule gives (a message begun: what the bandwidth floor allows
// for its announced length, at most 120 s; silence: the upkeep's 121 s),
// not a second before, while an honest peer is served; and peers stalled
// in many /16 groups cannot keep an honest inbound peer out.
#include <gtest/gtest.h>

#include <functional>

#include "components/node/peers/connections_testing.h"
#include "tests/net/net_process.h"
#include "tests/net/rpc_calls.h"

namespace tallwick::net_test {
namespace {

namespace msg = wire::msg;
namespace nt = node::testing;
using nt::RawPeer;

// Writes to the socket, or of the next write only its first `cut` bytes,
// holding the rest back until release().
class HoldingWriter final : public transport::WriteAll {
 public:
  explicit HoldingWriter(std::shared_ptr<transport::Socket> s) : out_(std::move(s)) {}
  void cut_next(std::size_t n) { cut_ = n; }
  IoResult<void> write_all(ByteView data) override {
    if (cut_) {
      const std::size_t n = std::min(*cut_, data.size());
      held_.assign(data.begin() + static_cast<std::ptrdiff_t>(n), data.end());
      data = data.first(n);
      cut_.reset();
    }
    return out_.write_all(data);
  }
  IoResult<void> release() {
    const Bytes b = std::move(held_);
    held_.clear();
    return out_.write_all(b);
  }

 private:
  transport::SocketWriter out_;
  std::optional<std::size_t> cut_;
  Bytes held_;
};

// A registered peer whose writes can be cut.
struct StallPeer {
  RawPeer raw;
  std::shared_ptr<HoldingWriter> writer;

  static StallPeer greeted(NodeProcess& n, const wire::SocketAddr& from) {
    StallPeer p{RawPeer::dial(n.addr(), from), nullptr};
    p.writer = std::make_shared<HoldingWriter>(p.raw.socket);
    transport::Link link{std::make_shared<transport::TimedStream>(p.raw.socket), p.writer};
    auto s = transport::initiate(link, nt::fixed_key(0x99), nt::kRegtestMagic);
    EXPECT_TRUE(s.has_value());
    if (!s) return p;
    link.in->clear_deadline();
    p.raw.socket->set_read_timeout(10s);
    p.raw.stream.emplace(std::move(*s));
    EXPECT_TRUE(p.raw.greet(nt::hello()) && p.raw.ready());
    return p;
  }
  std::string address() const { return raw.socket->local_address().value().to_string(); }
  bool write(ByteView plain) { return raw.stream->write(plain).has_value(); }
};

// Pongs come after whatever the node queued before them: its pings every
// period, header requests, its tip.
bool pong(RawPeer& p, uint64_t nonce) {
  if (!p.send(wire::Message(msg::Ping{nonce}))) return false;
  for (int i = 0; i < 20'000; ++i) {
    auto m = p.read();
    if (!m) return false;
    if (const auto* g = m->get<msg::Pong>(); g && g->nonce == nonce) return true;
  }
  return false;
}

Bytes frame_of(const wire::Message& m) { return m.encode_for_protocol(nt::kRegtestMagic, 31).value(); }

// A relay post (answered on a node without a relay, whatever it holds)
// whose payload is exactly n bytes.
wire::Message post_of(std::size_t n) {
  for (std::size_t e = n - 41; e + 50 > n; --e) {
    wire::Message m(msg::RelayPost{Hash32{}, Bytes(e, 0x5a), 0});
    if (m.payload_len() == n) return m;
  }
  std::abort();
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One way to stall: what the peer sends and stops at, and the rest that
// makes its message whole (empty: the peer only stops talking).
struct Shape {
  const char* name;
  std::chrono::seconds rule;
  bool timed;  // by the reader's deadline, not by the upkeep
  std::function<bool(StallPeer&)> stall;
  std::function<bool(StallPeer&)> finish;
};

std::vector<Shape> shapes() {
  // A record of 1,000 bytes: its plaintext is a ping and a post.
  const Bytes record_plain = concat(frame_of(wire::Message(msg::Ping{7})), frame_of(post_of(984 - 21 - 13)));
  const Bytes frame10k = frame_of(post_of(10'000));
  // An unasked answer of 2,000 headers, which the node reads and drops.
  const Bytes headers =
      frame_of(wire::Message(msg::Headers{1, std::vector<consensus::HeaderWithHash>(2'000)}));
  const auto headers_rule = std::chrono::seconds(30 + headers.size() / 16'384);
  // A header list's frame announcing its kind's cap; it never comes whole.
  Bytes frame4m = wire::encode_frame(nt::kRegtestMagic, msg::ProvenHeaders::kKind, {}).value();
  frame4m[5] = 0x00, frame4m[6] = 0x09, frame4m[7] = 0x3d, frame4m[8] = 0x00;  // 4,000,000
  frame4m.resize(100, 0x11);
  auto first100 = [](const Bytes& f) {
    return [f](StallPeer& p) { return p.write(ByteView(f).first(100)); };
  };
  auto rest = [](const Bytes& f) { return [f](StallPeer& p) { return p.write(ByteView(f).subspan(100)); }; };
  return {
      {"a record cut after 100 of its 1,000 bytes", 30s, true,
       [record_plain](StallPeer& p) {
         p.writer->cut_next(100);
         return p.write(record_plain);
       },
       [](StallPeer& p) { return p.writer->release().has_value(); }},
      {"a frame announcing 10,000 bytes cut after 100", 30s, true, first100(frame10k), rest(frame10k)},
      {"one byte of a record's length", 30s, true,
       [](StallPeer& p) {
         p.writer->cut_next(1);
         return p.write(frame_of(wire::Message(msg::Ping{8})));
       },
       [](StallPeer& p) { return p.writer->release().has_value(); }},
      {"silent after the greeting", 121s, false, [](StallPeer&) { return true; },
       [](StallPeer&) { return true; }},
      {"a frame of 2,000 headers cut after 100 of its bytes", headers_rule, true, first100(headers),
       rest(headers)},
      {"a frame announcing 4,000,000 bytes cut after 100: the silence rule's most", 120s, true,
       first100(frame4m), nullptr},
  };
}

// A node process with held clocks and an upkeep pass every 200 ms.
NodeProcess held_node(TempDir& dir, int at) {
  return NodeProcess(dir.path() / "a", ip(at), {"--held-clock", "1", "--maintenance-ms", "200"});
}

void advance(NodeProcess& n, std::chrono::seconds by) {
  ASSERT_FALSE(n.result("test_advance_clock", "[" + std::to_string(by.count()) + "]").is_null());
}

// The node's row of the peer at `address`; none when it is not registered.
std::optional<json::Value> row_of(NodeProcess& n, const std::string& address) {
  const json::Value peers = n.result("test_peers");
  for (const json::Value& r : *json::as_array(peers).value())
    if (field(r, "address") == address) return r;
  return std::nullopt;
}

// Seconds left on the peer's message deadline, as the node counts them.
std::optional<int64_t> deadline_in(NodeProcess& n, const std::string& address) {
  auto r = row_of(n, address);
  if (!r || r->find("deadline_in")->is_null()) return std::nullopt;
  return json::as_i64(*r->find("deadline_in")).value();
}

// The payload of the next upkeep ping the peer reads: the node's clock.
std::optional<uint64_t> next_ping(RawPeer& p) {
  for (int i = 0; i < 20'000; ++i) {
    auto m = p.read();
    if (!m) return std::nullopt;
    if (const auto* g = m->get<msg::Ping>()) return g->nonce;
  }
  return std::nullopt;
}

// Each shape on two peers at once: the one that finishes a second before
// its rule's time is served on, the other is dropped at that second; an
// honest peer is served throughout, and no one is banned.
TEST(NetStall, EachStallIsDroppedAtItsRulesSecondAndNotBefore) {
  TempDir dir;
  NodeProcess a = held_node(dir, 140);
  ASSERT_TRUE(a.started());
  RawPeer honest = RawPeer::dial(a.addr(), RawPeer::from(141));
  ASSERT_TRUE(honest.greet(nt::hello()) && honest.ready());
  uint64_t nonce = 1000;
  uint8_t host = 1;
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    StallPeer finisher = StallPeer::greeted(a, RawPeer::from(142, 0, host++));
    StallPeer stuck = StallPeer::greeted(a, RawPeer::from(143, 0, host++));
    std::optional<uint64_t> held_at;
    if (!s.timed) held_at = next_ping(stuck.raw);
    ASSERT_TRUE(pong(honest, nonce++));
    if (s.finish) {
      ASSERT_TRUE(s.stall(finisher));
    }
    ASSERT_TRUE(s.stall(stuck));
    // The reader times the message from its first byte: the whole rule.
    if (s.timed) {
      EXPECT_TRUE(nt::eventually([&] { return deadline_in(a, stuck.address()) == s.rule.count(); }));
      if (s.finish) {
        EXPECT_TRUE(nt::eventually([&] { return deadline_in(a, finisher.address()) == s.rule.count(); }));
      }
    } else {
      EXPECT_EQ(deadline_in(a, stuck.address()), std::nullopt);
    }

    advance(a, s.rule - 1s);
    if (s.finish) {
      ASSERT_TRUE(s.finish(finisher));
      EXPECT_TRUE(pong(finisher.raw, nonce++)) << "finished a second early, it is served";
    }
    if (s.timed) {
      EXPECT_EQ(deadline_in(a, stuck.address()), 1);
    } else {
      // An upkeep pass at this second pinged it, and left it be.
      std::optional<uint64_t> ping;
      while ((ping = next_ping(stuck.raw)) && *ping < *held_at + uint64_t(s.rule.count() - 1)) {
      }
      EXPECT_EQ(ping, *held_at + uint64_t(s.rule.count() - 1));
    }
    EXPECT_TRUE(row_of(a, stuck.address()));
    ASSERT_TRUE(pong(honest, nonce++));

    advance(a, 1s);
    EXPECT_TRUE(stuck.raw.closed());
    EXPECT_TRUE(nt::eventually([&] { return !row_of(a, stuck.address()); }));
    if (s.finish) {
      EXPECT_TRUE(pong(finisher.raw, nonce++)) << "between messages nothing is timed";
    }
    ASSERT_TRUE(pong(honest, nonce++));
  }
  EXPECT_EQ(a.stderr_text().find("banning"), std::string::npos) << a.stderr_text();
}

// Every inbound node slot held by peers stalled in as many /16 groups: an
// honest newcomer gets in at once, in the place of a stalled one, and the
// deadlines and the silence rule then clear the rest.
TEST(NetStall, StalledPeersInManyGroupsCannotKeepAnHonestPeerOut) {
  TempDir dir;
  NodeProcess a = held_node(dir, 144);
  ASSERT_TRUE(a.started());
  const std::vector<Shape> all = shapes();
  std::vector<StallPeer> stalled;
  std::vector<bool> silent;
  for (int i = 0; i < 24; ++i) {
    const Shape& s = all[i % 4];
    stalled.push_back(StallPeer::greeted(a, RawPeer::from(uint8_t(150 + i))));
    ASSERT_TRUE(s.stall(stalled.back())) << i;
    silent.push_back(!s.timed);
  }
  ASSERT_TRUE(nt::eventually([&] { return json::as_array(a.result("test_peers")).value()->size() == 24; }));

  RawPeer honest = RawPeer::dial(a.addr(), RawPeer::from(180));
  ASSERT_TRUE(honest.greet(nt::hello()) && honest.ready());
  ASSERT_TRUE(pong(honest, 1));
  const std::string me = honest.socket->local_address().value().to_string();
  EXPECT_TRUE(row_of(a, me));
  // The one dropped for it was a stalled peer.
  const std::string err = a.stderr_text();
  const std::string tail = " to make room for " + me;
  const auto at = err.find(tail);
  ASSERT_NE(at, std::string::npos) << err;
  const auto from = err.rfind("dropping peer ", at);
  ASSERT_NE(from, std::string::npos);
  const std::string victim = err.substr(from + 14, at - from - 14);
  bool was_stalled = false;
  for (const StallPeer& p : stalled) was_stalled = was_stalled || p.address() == victim;
  EXPECT_TRUE(was_stalled) << victim;

  // Past 30 s the cut messages are gone; past 121 s the silent peers.
  advance(a, 30s);
  ASSERT_TRUE(pong(honest, 2));
  for (std::size_t i = 0; i < stalled.size(); ++i)
    if (!silent[i]) {
      EXPECT_TRUE(stalled[i].raw.closed()) << i;
    }
  advance(a, 91s);
  for (std::size_t i = 0; i < stalled.size(); ++i)
    if (silent[i]) {
      EXPECT_TRUE(stalled[i].raw.closed()) << i;
    }
  ASSERT_TRUE(pong(honest, 3));
  EXPECT_TRUE(nt::eventually([&] { return json::as_array(a.result("test_peers")).value()->size() == 1; }));
}

}  // namespace
}  // namespace tallwick::net_test
