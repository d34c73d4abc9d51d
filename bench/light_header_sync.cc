// A light client syncs 10,000 regtest headers from a node process on
// loopback (the handshake, the requests, the answers' decoding and every
// check and write of the store), beside the same headers, fetched once from
// that node, fed to a fresh store in this process 2,000 at a time as the
// node sends them. The ratio is what the network and the sync loop add.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "bench/side_by_side.h"
#include "components/consensus/stake/genesis.h"
#include "components/light/headers.h"
#include "components/light/peer.h"
#include "components/light/source.h"
#include "tests/net/net_process.h"

using namespace tallwick;
using Steady = std::chrono::steady_clock;

namespace {

constexpr uint64_t kHeaders = 10'000;

const consensus::Params& regtest() { return consensus::Params::for_network(consensus::Network::Regtest); }

uint64_t wall_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint64_t>(s.count());
}

[[noreturn]] void die(const std::string& what) {
  std::cerr << what << "\n";
  std::abort();
}

light::HeaderStore fresh_store(const net_test::TempDir& d) {
  auto s = light::HeaderStore::open(d.path() / "headers.db", regtest());
  if (!s) die(s.error().text());
  return std::move(*s);
}

// Every header the node holds past the genesis, asked for as the light
// client asks: the locator of what is already known, 2,000 at a time.
std::vector<consensus::HeaderWithProof> fetch_all(const wire::SocketAddr& node) {
  auto p =
      light::peer::connect(node, wire::magic_from_bytes(regtest().magic), light::peer::random_nonce(), 0);
  if (!p) die(p.error().text());
  std::vector<consensus::HeaderWithProof> all;
  const consensus::Block genesis = consensus::genesis::genesis_block(regtest());
  std::vector<Hash32> locator{consensus::block::block_id(genesis.header, genesis.proof)};
  while (all.size() < kHeaders) {
    auto batch = (*p)->request_headers(wire::msg::GetHeaderProofs{locator});
    if (!batch) die(batch.error().text());
    if (batch->empty()) break;
    all.insert(all.end(), batch->begin(), batch->end());
    locator = {consensus::block::block_id_of_entry(all.back())};
  }
  (*p)->close();
  if (all.size() != kHeaders) die("the node sent " + std::to_string(all.size()) + " headers");
  return all;
}

void BM_HeaderSyncFromNodeProcess(benchmark::State& state) {
  net_test::TempDir dir;
  net_test::NodeProcess node(dir.path() / "node", net_test::ip(241));
  if (!node.started()) die("the node process did not start:\n" + node.stderr_text());
  for (uint64_t mined = 0; mined < kHeaders; mined += 1'000)
    if (!node.call("test_mine", "[1000]", std::chrono::seconds(120))) die("test_mine gave no answer");
  const std::vector<consensus::HeaderWithProof> all = fetch_all(node.addr());
  const light::BlockId tip = consensus::block::block_id_of_entry(all.back());

  double synced = 0, fed = 0;
  for (auto _ : state) {
    {
      net_test::TempDir d;
      light::LightSource src(fresh_store(d), {node.addr()});
      synced += bench::seconds_of([&] {
        if (auto r = src.sync_headers(); !r) die(r.error().text());
      });
      auto best = src.with_store([](light::HeaderStore& s) { return s.best(); });
      if (!best || *best != tip) die("the sync did not reach the node's tip");
    }
    net_test::TempDir d;
    light::HeaderStore s = fresh_store(d);
    const uint64_t now = wall_seconds();
    fed += bench::seconds_of([&] {
      for (std::size_t i = 0; i < all.size(); i += 2'000) {
        const std::size_t n = std::min<std::size_t>(2'000, all.size() - i);
        if (auto r = s.add_headers(std::span(all).subspan(i, n), now); !r) die(r.error().text());
      }
    });
    auto best = s.best();
    if (!best || *best != tip) die("the fed store did not reach the node's tip");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sync_s"] = synced / n;
  state.counters["in_process_s"] = fed / n;
  state.counters["ratio"] = synced / fed;
}
BENCHMARK(BM_HeaderSyncFromNodeProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
