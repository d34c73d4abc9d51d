// The mempool's refresh after a block that mined part of a large pool,
// beside the bare removal of that block's txids from a copy of the same
// pool in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "components/node/templates/template_testing.h"

using namespace tallwick;
using namespace tallwick::node;
using Steady = std::chrono::steady_clock;
namespace nt = tallwick::node::chain::testing;

namespace {

constexpr std::size_t kOutputsPerSplit = 1'500;

struct Pool {
  std::unique_ptr<nt::TemplateMiner> miner;
  consensus::Block block;  // a template of the pool, about 1 MB
};

// Built once: coins are split, the splits are mined, the pool is refilled with one payment per
// split coin, and a template is taken from it.
Pool& pool() {
  static Pool* p = [] {
    auto* out = new Pool;
    out->miner = std::make_unique<nt::TemplateMiner>();
    nt::TemplateMiner& m = *out->miner;
    if (!m.mine(120)) std::abort();
    for (const auto& coin : m.spendable()) {
      consensus::Transaction t;
      // The division leaves at least 200,000 unspent by the outputs. A coin of 5,000,000,000 gives
      // 1,500 outputs of 3,333,200 each. The subtraction is unsigned, so the coin must hold at
      // least 200,000.
      const uint64_t part = (coin.second.output.amount - 200'000) / kOutputsPerSplit;
      for (std::size_t i = 0; i < kOutputsPerSplit; ++i)
        t.outputs.push_back(consensus::testing::pay_output(part, m.payout()));
      if (!m.mempool().admit(m.wallet().sign(t, {coin}), m.chain())) std::abort();
    }
    // Mines until the pool is empty, however many blocks the splits need, so their outputs are
    // confirmed before they are spent below.
    while (m.mempool().size() > 0)
      if (!m.mine(1)) std::abort();
    for (const auto& coin : m.spendable()) {
      if (coin.second.coinbase) continue;
      // The last argument varies with the output index, from 1,000 for output 0 to 2,499 for
      // output 1,499, so the payments are not all alike.
      if (auto r = m.mempool().admit(m.pay(coin, 10'000, 1'000 + coin.first.index), m.chain()); !r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        std::abort();
      }
    }
    // The block is built but not submitted, so the miner's pool stays full and each pass can copy
    // it again.
    auto b = m.build(m.next_now());
    if (!b) std::abort();
    out->block = std::move(*b);
    return out;
  }();
  return *p;
}

void RefreshAfterABlock(benchmark::State& state) {
  Pool& p = pool();
  nt::TemplateMiner& m = *p.miner;
  double refresh = 0, bare = 0;
  for (auto _ : state) {
    // Both paths empty the pool they work on, so each gets its own copy, made before the clock
    // starts.
    Mempool a = m.mempool(), b = m.mempool();
    auto t0 = Steady::now();
    a.refresh_after_block(std::span(&p.block, 1), {}, m.chain());
    refresh += std::chrono::duration<double>(Steady::now() - t0).count();
    t0 = Steady::now();
    // Computing each txid is part of the baseline's time.
    for (const consensus::Transaction& t : p.block.transactions) b.remove(consensus::tx::txid(t));
    bare += std::chrono::duration<double>(Steady::now() - t0).count();
    // Equal sizes show that the refresh dropped as many entries as the plain removal, so the two
    // times cover the same result.
    if (a.size() != b.size()) std::abort();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["refresh_ms"] = refresh / n * 1e3;
  state.counters["bare_removal_ms"] = bare / n * 1e3;
  state.counters["ratio"] = refresh / bare;
  state.counters["pool_bytes"] = static_cast<double>(m.mempool().bytes());
  state.counters["block_txs"] = static_cast<double>(p.block.transactions.size());
}

}  // namespace

BENCHMARK(RefreshAfterABlock)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
