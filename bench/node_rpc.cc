// rpc::call("getblockcount") beside the bare read it wraps, the tip height
// under the chain lock, measured in turns in one run: the ratio is the
// dispatcher's cost (name lookup, the answer's JSON value, the key sort)
// over one lock and unlock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "components/node/rpc/rpc.h"
#include "components/node/store/chain_testing.h"

using namespace tallwick;
using namespace tallwick::node;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBatch = 10'000;

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kBatch; ++i) f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::shared_ptr<Connections> node_of_height(uint64_t height) {
  chain::Chain c = chain::testing::memory_chain();
  for (uint64_t h = 0; h < height; ++h) {
    const consensus::BlockHeader parent = c.index_entry(c.tip())->header;
    if (!chain::testing::store_and_extend(c, chain::testing::child_block(parent, h))) std::abort();
  }
  ByteArray<32> k;
  k.fill(0x42);
  auto node = Node::create(std::move(c), transport::StaticKey::from_secret(platform::noise::Secret32(k)));
  if (!node) std::abort();
  auto net = Connections::create(*node);
  if (!net) std::abort();
  return *net;
}

void BM_RpcGetBlockCount(benchmark::State& state) {
  auto net = node_of_height(10);
  Node& node = net->node();
  const std::vector<common::json::Value> no_params;
  auto ours = [&] {
    auto a = rpc::call(*net, "getblockcount", no_params);
    if (!a) std::abort();
    benchmark::DoNotOptimize(a->str().data());
  };
  auto bare = [&] {
    const uint64_t h = node.chain.with_lock([](chain::Chain& c) { return c.tip_height(); });
    benchmark::DoNotOptimize(h);
  };
  double ours_s = 0, bare_s = 0;
  for (auto _ : state) {
    ours_s += seconds(ours);
    state.PauseTiming();
    bare_s += seconds(bare);
    state.ResumeTiming();
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["rpc_call_ns"] = ours_s * 1e9 / calls;
  state.counters["bare_locked_height_ns"] = bare_s * 1e9 / calls;
  state.counters["ratio"] = ours_s / bare_s;
}
BENCHMARK(BM_RpcGetBlockCount)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
