// A block template over a full mempool (about 1 MB of payments), in ms,
// beside the bare connect check of the same block in the same run: the
// template's own work (selection, record checks, rewards, roots) is the
// ratio above 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/model/subsidy.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template.h"
#include "components/node/templates/template_testing.h"

using namespace tallwick;
using namespace tallwick::node;
using namespace tallwick::node::chain;
using Clock = std::chrono::steady_clock;
namespace nt = tallwick::node::chain::testing;

namespace {

constexpr std::size_t kOutputsPerSplit = 300;

struct Full {
  std::unique_ptr<nt::TemplateMiner> miner;
  uint64_t now = 0;
};

// Splits the early coinbase coins into many small ones, mines them, then
// fills the mempool with one payment per small coin until 1 MB is pending.
Full& full() {
  static Full* f = [] {
    auto* out = new Full;
    out->miner = std::make_unique<nt::TemplateMiner>();
    nt::TemplateMiner& m = *out->miner;
    if (!m.mine(120)) std::abort();
    for (const auto& coin : m.spendable()) {
      consensus::Transaction t;
      const uint64_t part = (coin.second.output.amount - 100'000) / kOutputsPerSplit;
      for (std::size_t i = 0; i < kOutputsPerSplit; ++i)
        t.outputs.push_back(consensus::testing::pay_output(part, m.payout()));
      if (!m.mempool().admit(m.wallet().sign(t, {coin}), m.chain())) std::abort();
    }
    const uint64_t now = m.next_now();
    auto b = m.build(now);
    if (!b || !m.submit(std::move(*b), now)) std::abort();
    for (const auto& coin : m.spendable()) {
      if (m.mempool().bytes() >= 1'000'000) break;
      if (coin.second.coinbase) continue;
      auto r = m.mempool().admit(m.pay(coin, 10'000, 1'000), m.chain());
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        std::abort();
      }
    }
    out->now = m.next_now();
    return out;
  }();
  return *f;
}

void TemplateOfAFullMempool(benchmark::State& state) {
  Full& f = full();
  nt::TemplateMiner& m = *f.miner;
  double built = 0, bare = 0;
  std::size_t txs = 0, bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto b = m.build(f.now);
    built += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!b) std::abort();
    t0 = Clock::now();
    auto fx = try_on_tip(m.chain(), *b, f.now);
    bare += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!fx) std::abort();
    txs = b->transactions.size();
    bytes = b->size_without_proof();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["template_ms"] = built / n * 1e3;
  state.counters["bare_connect_ms"] = bare / n * 1e3;
  state.counters["ratio"] = built / bare;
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
