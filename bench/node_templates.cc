// A block template over a full mempool (about 1 MB of payments), in ms,
// beside the bare connect check of the same block in the same run: the
// template's own work (selection, record checks, rewards, roots) is the
// ratio above 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bench/node_bench_support.h"

#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/model/subsidy.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template.h"

using namespace tallwick;
using namespace tallwick::node;
using namespace tallwick::node::chain;
using Clock = std::chrono::steady_clock;
namespace nt = tallwick::node::chain::testing;

namespace {

struct Full {
  nt::TemplateMiner* miner = nullptr;
  uint64_t now = 0;
};

// The split coins' miner with its own mempool filled to about 1 MB.
Full& full() {
  static Full* f = [] {
    nt::TemplateMiner& m = bench::split_coin_miner();
    bench::fill_pool(
        m,
        [&](const consensus::Transaction& t) {
          auto r = m.mempool().admit(t, m.chain());
          return r ? std::string() : r.error().text();
        },
        [&] { return m.mempool().bytes(); });
    return new Full{&m, m.next_now()};
  }();
  return *f;
}

void TemplateOfAFullMempool(benchmark::State& state) {
  Full& f = full();
  nt::TemplateMiner& m = *f.miner;
  bench::Paired time;
  std::size_t txs = 0, bytes = 0;
  for (auto _ : state) {
    std::optional<consensus::Block> b;
    time.ours([&] { b = m.build(f.now).value(); });
    time.bare([&] {
      if (!try_on_tip(m.chain(), *b, f.now)) std::abort();
    });
    txs = b->transactions.size();
    bytes = b->size_without_proof();
  }
  time.report(state, "template", "bare_connect", static_cast<double>(state.iterations()), 1e3, "ms");
  state.counters["txs"] = static_cast<double>(txs);
  state.counters["block_bytes"] = static_cast<double>(bytes);
  state.counters["pool_bytes"] = static_cast<double>(m.mempool().bytes());
}

// The template beside its bare parts in the same iteration: the selection
// from the pool, the Merkle root and the filter over the block it built,
// and the coinbase's split of the reward (goal: at most 2 x). The pool was
// filled through admission, so its signatures were checked on entry.
void TemplateOverBareSelectionRootsCoinbase(benchmark::State& state) {
  Full& f = full();
  nt::TemplateMiner& m = *f.miner;
  const consensus::Params& p = m.chain().params();
  const Hash32 parent_filter = tip_filter_header(m.chain());
  double built = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto b = m.build(f.now);
    const auto t1 = Clock::now();
    if (!b) std::abort();
    const BlockSelection chosen = m.mempool().select_for_block(kTemplateTxBytes, p.max_block_signatures);
    const auto split = consensus::subsidy::split_funds(chosen.fees);
    benchmark::DoNotOptimize(split);
    benchmark::DoNotOptimize(consensus::block::merkle_root(*b));
    benchmark::DoNotOptimize(consensus::filter::filter_header(*b, parent_filter));
    const auto t2 = Clock::now();
    built += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["txs"] = static_cast<double>(b->transactions.size());
  }
  state.counters["bare_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare > 0 ? built / bare : 0;
}

void BareSelection(benchmark::State& state) {
  Full& f = full();
  for (auto _ : state) benchmark::DoNotOptimize(f.miner->mempool().select_for_block(kTemplateTxBytes, 512));
}

}  // namespace

BENCHMARK(TemplateOfAFullMempool)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(TemplateOverBareSelectionRootsCoinbase)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BareSelection)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
