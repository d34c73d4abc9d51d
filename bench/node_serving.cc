// GetFilters for the same 300 blocks asked by 64 clients at once, served
// through the node's serving cache, beside the bare work those answers
// stand for: each client's blocks loaded from the store and their filters
// built, on as many threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "components/consensus/model/filter.h"
#include "components/node/peers/served_kinds.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"

using namespace tallwick;
using namespace tallwick::node;
using Steady = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBlocks = 300;
constexpr int kClients = 64;

// One node serves all five iterations, so answers it keeps from one pass are there for the next.
Node& served() {
  static Node* n = [] {
    chain::testing::BranchMaker m;
    m.set_payments(20);
    m.grow_to(kBlocks);
    auto* node = new Node(chain::testing::memory_chain(chain::testing::regtest_params()));
    for (const auto& b : m.active_blocks())
      (void)node->chain.with_lock([&](chain::Chain& c) { return chain::store_block(c, b, b.header.time); });
    return node;
  }();
  return *n;
}

// Wall time from before the first thread starts until the last one ends, so the slowest client
// decides it. Starting the threads is included for both sides alike. Each thread runs its own copy
// of f, but what f captures by reference is shared.
template <class F>
double on_clients(F&& f) {
  const auto t0 = Steady::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) ts.emplace_back(f);
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

void FiltersTo64Clients(benchmark::State& state) {
  Node& node = served();
  double serve = 0, bare = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    serve += on_clients([&] {
      serving::Window w{[](uint64_t) { return true; }, [] { return false; }};
      serving::Asker a{w, 31, true, nullptr, nullptr, 0, 0};
      auto got = serving::answer(node, a, wire::msg::GetExtensions{1, static_cast<uint32_t>(kBlocks)});
      benchmark::DoNotOptimize(got);
      items = got.empty() ? 0 : got[0].get<wire::msg::Extensions>()->items.size();
    });
    // Nothing is shared between clients here: 64 times 300 makes 19,200 loads and filter builds
    // per pass.
    bare += on_clients([&] {
      for (uint64_t h = 1; h <= kBlocks; ++h) {
        // The lock covers the load alone. The filter is built after it is released, so the threads
        // can build side by side.
        auto b = node.chain.with_lock([&](chain::Chain& c) { return c.load_block(c.active()[h]); });
        auto f = consensus::filter::block_filter(**b);
        benchmark::DoNotOptimize(f);
      }
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["serve_ms"] = serve / n * 1e3;
  state.counters["bare_builds_ms"] = bare / n * 1e3;
  // Below 1 when serving costs less than each client's blocks being loaded and filtered anew.
  state.counters["ratio"] = serve / bare;
  state.counters["items"] = static_cast<double>(items);
}

}  // namespace

BENCHMARK(FiltersTo64Clients)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
