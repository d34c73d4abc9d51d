// The node's peer connections beside the bare transport, in one run:
// connections set up per second (TCP, handshake, Hello both ways, Ready,
// registration) against bare transport handshakes on fresh TCP pairs; and
// 64 KiB frames through a registered peer's send path (queue, writer
// thread, socket) against the same frames sent straight on an encrypted
// loopback stream, with its goal of at least 90 % of the bare rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "components/node/peers/connections.h"
#include "components/node/store/chain_testing.h"
#include "components/transport/transport.h"

using namespace tallwick;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The dialled peer, the bare handshakes and every frame sent here use this one value, so both
// sides of each comparison carry the same framing.
const uint32_t kMagic = wire::magic_from_bytes({'T', 'L', 'W', 'R'});

// Repeats one byte 32 times to make the secret, so the node (0x11) and the bare server (0x42) have
// distinct keys that stay the same from run to run. The dialling sides generate theirs.
transport::StaticKey fixed_key(uint8_t v) {
  ByteArray<32> k;
  k.fill(v);
  return transport::StaticKey::from_secret(platform::noise::Secret32(k));
}

struct Listening {
  std::shared_ptr<node::Node> node;
  std::shared_ptr<node::Connections> net;
  wire::SocketAddr addr;
};

// Port 0 lets the system choose a free port, so the address to dial is the one listen_v4 returns,
// not the one passed in. Benchmarks end by calling shutdown_and_join on net.
Listening listening_node() {
  Listening l;
  l.node = node::Node::create(node::chain::testing::memory_chain(), fixed_key(0x11)).value();
  l.net = node::Connections::create(l.node).value();
  l.addr = l.net->listen_v4(wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
  return l;
}

// Wraps the same socket once for reading and once for writing, so a shutdown of that socket ends
// both directions of the link.
transport::Link link_of(const std::shared_ptr<transport::TcpSocket>& s) {
  return {std::make_shared<transport::TimedStream>(s), std::make_shared<transport::SocketWriter>(s)};
}

// A peer dialled from 127.g.0.1 that shakes hands, says Hello and reads
// the node's Hello and Ready.
std::optional<transport::EncryptedStream> connect_peer(const wire::SocketAddr& to, uint8_t group,
                                                       std::shared_ptr<transport::TcpSocket>& socket) {
  transport::ConnectOptions co;
  co.from = wire::SocketAddr::v4({127, group, 0, 1}, 0);
  co.timeout = 5000ms;
  auto s = transport::TcpSocket::connect(to, co);
  if (!s) return std::nullopt;
  // Handed out before the handshake, because the caller needs the socket itself later: shutting it
  // down is how a benchmark ends this connection.
  socket = *s;
  transport::Link link = link_of(socket);
  auto k = transport::StaticKey::generate();
  if (!k) return std::nullopt;
  auto e = transport::initiate(link, *k, kMagic);
  if (!e) return std::nullopt;
  auto hello = wire::Message(wire::msg::Hello{29, 0, wire::hello_nonce(group), std::nullopt}).encode(kMagic);
  if (!hello || !e->write(*hello)) return std::nullopt;
  // The two replies must be read in this order, the first under a limit of 64 and the second under
  // the general message limit. Consuming both here means a later reader of the stream starts with
  // whatever follows Ready.
  auto theirs = wire::read_message(e->receiver, kMagic, 64, 31);
  auto ready = wire::read_message(e->receiver, kMagic, wire::kMessageLimit, 31);
  if (!theirs || !ready) return std::nullopt;
  // The stream outlives this call, and in the frame benchmark a thread blocks on it through idle
  // stretches, so no deadline from the setup may remain.
  link.in->clear_deadline();
  return std::move(*e);
}

// Polls until the table holds exactly n peers, not at least n, and gives up with false after 5
// seconds. It yields instead of sleeping because the wait for registration lies inside the timed
// span, where a sleep would round the result up.
bool wait_peers(node::Connections& net, std::size_t n) {
  const auto until = Clock::now() + 5s;
  while (net.peer_snapshot().size() != n) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Each iteration times one full connection to the node and then one bare handshake, so a busy
// machine slows both alike. The reported time is the node's part alone; the bare part shows only
// in the counters.
void BM_ConnectionsOverBareHandshake(benchmark::State& state) {
  Listening l = listening_node();
  auto bare_listener = transport::TcpListener::bind_loopback().value();
  const transport::StaticKey server_key = fixed_key(0x42);
  double conn_s = 0, bare_s = 0;
  uint8_t group = 1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::shared_ptr<transport::TcpSocket> socket;
    auto peer = connect_peer(l.addr, group, socket);
    if (!peer || !wait_peers(*l.net, 1)) state.SkipWithError("no registration");
    const auto t1 = Clock::now();
    // The bare handshake: a fresh TCP pair, the two sides on two threads.
    auto c = transport::TcpSocket::connect_loopback(bare_listener.port()).value();
    auto s = bare_listener.accept(5000ms).value();
    std::optional<bool> answered;
    // The two sides of a handshake wait for each other, so the answering side needs its own
    // thread. It writes answered, which may be read only after the join below.
    std::thread responder([&] { answered = transport::accept(link_of(s), server_key, kMagic).has_value(); });
    auto k = transport::StaticKey::generate().value();
    const bool ok = transport::initiate(link_of(c), k, kMagic).has_value();
    responder.join();
    if (!ok || !*answered) state.SkipWithError("bare handshake failed");
    const auto t2 = Clock::now();
    conn_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Out of the table before the next one, outside the timing.
    socket->shutdown();
    // The table must be empty again before the next round, or its wait for one peer could be met
    // by the old connection.
    if (!wait_peers(*l.net, 0)) state.SkipWithError("the peer stayed");
    // Cycles through 1 to 250: 249 gives 250, and 250 gives 1. The value thus stays a valid octet
    // and never becomes 0.
    group = static_cast<uint8_t>(group % 250 + 1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["connections_per_s"] = conn_s > 0 ? n / conn_s : 0;
  state.counters["bare_handshakes_per_s"] = bare_s > 0 ? n / bare_s : 0;
  // Equals the connection rate divided by the bare rate: 2 ms per connection against 1 ms per bare
  // handshake gives 0.5.
  state.counters["of_bare"] = conn_s > 0 ? bare_s / conn_s : 0;
  l.net->shutdown_and_join();
}
BENCHMARK(BM_ConnectionsOverBareHandshake)->UseManualTime()->Unit(benchmark::kMillisecond);

// Counts frames received on a reader thread and lets the benchmark thread wait for a total. The
// count never goes back to zero, so callers wait for a running sum. One wake-up per add is enough
// because each instance has a single waiter.
class Progress {
 public:
  void add(uint64_t n) {
    std::lock_guard l(mu_);
    done_ += n;
    cv_.notify_one();
  }
  void wait_for(uint64_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t done_ = 0;
};

// Runs on its own thread until a read fails, which is also its normal end: the benchmark shuts the
// socket down and then joins.
void read_frames(transport::EncryptedReceiver& in, Progress& progress) {
  for (;;) {
    auto f = in.read_frame(kMagic, wire::kMessageLimit);
    if (!f) return;
    progress.add(1);
  }
}

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kPerIteration = 256;  // 16 MiB each way per iteration

void BM_SendPathFramesOverBareFrames64KiB(benchmark::State& state) {
  Listening l = listening_node();
  std::shared_ptr<transport::TcpSocket> socket;
  auto peer_end = connect_peer(l.addr, 1, socket);
  if (!peer_end || !wait_peers(*l.net, 1)) {
    state.SkipWithError("no registration");
    return;
  }
  std::shared_ptr<node::Peer> peer = l.net->peer(l.net->peer_snapshot()[0].id);
  Progress via_peer;
  std::thread peer_reader([&] { read_frames(peer_end->receiver, via_peer); });

  // The bare stream: the same frames written straight to an encrypted
  // loopback connection.
  auto bl = transport::TcpListener::bind_loopback().value();
  auto bc = transport::TcpSocket::connect_loopback(bl.port()).value();
  auto bs = bl.accept(5000ms).value();
  // Filled in by the accepting thread, hence the optional: it is empty until accept returns and is
  // read only after the join.
  std::optional<Result<transport::EncryptedStream, transport::TransportError>> bare_server;
  const transport::StaticKey server_key = fixed_key(0x42);
  std::thread t([&] { bare_server.emplace(transport::accept(link_of(bs), server_key, kMagic)); });
  auto bare_client =
      transport::initiate(link_of(bc), transport::StaticKey::generate().value(), kMagic).value();
  t.join();
  transport::EncryptedStream bare_in = std::move(*bare_server).value();
  // Each reader sits idle while the other path is being timed, so a read timeout left on these
  // sockets could end read_frames in the middle of the run.
  bc->set_read_timeout(std::nullopt);
  bs->set_read_timeout(std::nullopt);
  Progress via_bare;
  std::thread bare_reader([&] { read_frames(bare_in.receiver, via_bare); });

  const Bytes payload(kChunk, 0x33);
  // The queue takes a frame that is already encoded, so this is done once outside the timing. The
  // bare sender gets the type and payload and frames them on each call.
  const Bytes frame = wire::encode_frame(kMagic, 6, payload).value();
  double path_s = 0, bare_s = 0;
  uint64_t sent = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerIteration; ++i) {
      if (peer->queue.push(frame) != node::PeerSendQueue::Pushed::Queued) state.SkipWithError("queue closed");
    }
    sent += kPerIteration;
    // Waits for arrival at the far end, so the time covers the whole path and not just the pushes.
    // The target is cumulative: 256 after the first iteration, 768 after the third.
    via_peer.wait_for(sent);
    const auto t1 = Clock::now();
    for (int i = 0; i < kPerIteration; ++i) {
      if (!bare_client.sender.send_frame(kMagic, 6, payload)) state.SkipWithError("send failed");
    }
    via_bare.wait_for(sent);
    const auto t2 = Clock::now();
    path_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // Each path carried this many bytes, so the one figure serves both rates.
  const double bytes = static_cast<double>(sent * kChunk);
  state.SetBytesProcessed(static_cast<int64_t>(sent * kChunk));
  state.counters["path_MBps"] = path_s > 0 ? bytes / path_s / 1e6 : 0;
  state.counters["bare_MBps"] = bare_s > 0 ? bytes / bare_s / 1e6 : 0;
  state.counters["of_bare"] = path_s > 0 ? bare_s / path_s : 0;
  // The shutdowns must come before the joins: they make the blocked reads fail, and without them
  // the reader threads would not return.
  socket->shutdown();
  bc->shutdown();
  peer_reader.join();
  bare_reader.join();
  l.net->shutdown_and_join();
}
BENCHMARK(BM_SendPathFramesOverBareFrames64KiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
