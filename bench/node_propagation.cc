// A block mined on A reaches C through B: three node processes in a line on
// loopback, timed from A's mining call returning to C's tip being the block
// (C is asked its height through its pipe in a tight loop). Beside it, in
// this process and the same run: store_block of the same block into two
// stores at its parent (what B and C must do, bare) plus two round trips of
// the block's bytes over a loopback TCP connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "components/node/peers/connections_testing.h"
#include "components/node/templates/template_testing.h"
#include "tests/net/net_process.h"

using namespace tallwick;
using namespace tallwick::node;
using Steady = std::chrono::steady_clock;
namespace ct = chain::testing;
namespace json = common::json;

namespace {

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The miner's active chain stored into a chain folder.
chain::Chain seeded(ct::TemplateMiner& m, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto c = chain::Chain::open_at(folder / "chain", ct::regtest_params());
  if (!c) std::abort();
  for (uint64_t h = 1; h < m.chain().active().size(); ++h) {
    auto b = m.chain().load_block(m.chain().active()[h]);
    if (!b || !*b || !chain::store_block(*c, **b, (*b)->header.time)) std::abort();
  }
  return std::move(*c);
}

// Both ends of one loopback TCP connection, driven by this thread alone
// (the payloads fit the socket buffers).
struct LoopbackPair {
  int client = -1, server = -1;
  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    const int one = 1;
    for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LoopbackPair() {
    ::close(client);
    ::close(server);
  }
  static void move(int from, int to, const Bytes& out, Bytes& in) {
    if (::write(from, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::abort();
    std::size_t got = 0;
    while (got < in.size()) {
      const ssize_t n = ::read(to, in.data() + got, in.size() - got);
      if (n <= 0) std::abort();
      got += static_cast<std::size_t>(n);
    }
  }
  // There and back.
  void round_trip(const Bytes& payload) {
    Bytes in(payload.size());
    move(client, server, payload, in);
    move(server, client, in, in);
  }
};

void BlockFromAReachesCThroughB(benchmark::State& state) {
  ct::TemplateMiner miner;
  if (!miner.mine(105)) std::abort();
  net_test::TempDir dir;
  for (const char* n : {"a", "b", "c"}) (void)seeded(miner, dir.path() / n);
  chain::Chain bare_b = seeded(miner, dir.path() / "bare-b");
  chain::Chain bare_c = seeded(miner, dir.path() / "bare-c");
  net_test::NodeProcess a(dir.path() / "a", net_test::ip(131));
  net_test::NodeProcess b(dir.path() / "b", net_test::ip(132), {"--dial", a.addr().to_string()});
  net_test::NodeProcess c(dir.path() / "c", net_test::ip(133), {"--dial", b.addr().to_string()});
  if (!a.started() || !b.started() || !c.started()) std::abort();
  auto peers = [](net_test::NodeProcess& p) { return p.result("test_peers").items().size(); };
  if (!node::testing::eventually([&] { return peers(b) == 2 && peers(c) == 1; }, std::chrono::seconds(20)))
    std::abort();
  LoopbackPair wire;

  auto height_of = [](net_test::NodeProcess& p) {
    auto r = p.call("getblockcount");
    const json::Value* v = r ? r->find("result") : nullptr;
    return v ? json::as_u64(*v).value_or(0) : 0;
  };
  double travel = 0, store = 0, trips = 0;
  for (auto _ : state) {
    const uint64_t height = json::as_u64(a.result("test_mine", "[1]")).value_or(0);
    const auto t0 = Steady::now();
    const auto until = t0 + std::chrono::seconds(20);
    while (height_of(c) < height)
      if (Steady::now() > until) std::abort();
    const double took = seconds(Steady::now() - t0);
    travel += took;
    state.SetIterationTime(took);

    const std::string tip = json::as_string(a.result("getbestblockhash")).value_or("");
    if (json::as_string(c.result("getbestblockhash")).value_or("") != tip) std::abort();
    const json::Value got = a.result("getblock", "[\"" + tip + "\"]");
    const json::Value* text = got.find("hex");
    auto bytes = text ? hex::decode(text->str()) : std::nullopt;
    if (!bytes) std::abort();
    auto blk = common::codec::decode_all(*bytes, consensus::Block::decode);
    if (!blk) std::abort();
    const auto t1 = Steady::now();
    for (chain::Chain* ch : {&bare_b, &bare_c})
      if (!chain::store_block(*ch, *blk, blk->header.time)) std::abort();
    const auto t2 = Steady::now();
    wire.round_trip(*bytes);
    wire.round_trip(*bytes);
    const auto t3 = Steady::now();
    store += seconds(t2 - t1);
    trips += seconds(t3 - t2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["a_to_c_ms"] = 1e3 * travel / n;
  state.counters["bare_2_stores_ms"] = 1e3 * store / n;
  state.counters["bare_2_round_trips_ms"] = 1e3 * trips / n;
  state.counters["ratio"] = travel / (store + trips);
  for (auto* p : {&a, &b, &c}) p->stop();
}

}  // namespace

BENCHMARK(BlockFromAReachesCThroughB)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
