// What the node benches share: a miner's chain whose early coinbase coins
// are split into many small ones, a mempool filled from them to about 1 MB,
// and the timing of a path beside its bare baseline in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "components/node/templates/template_testing.h"

namespace tallwick::bench {

namespace nt = tallwick::node::chain::testing;

inline constexpr std::size_t kOutputsPerSplit = 300;
inline constexpr uint64_t kFullPoolBytes = 1'000'000;

// 120 blocks, then one block of split coins; built once per process.
inline nt::TemplateMiner& split_coin_miner() {
  static nt::TemplateMiner* m = [] {
    auto* miner = new nt::TemplateMiner;
    if (!miner->mine(120)) std::abort();
    for (const auto& coin : miner->spendable()) {
      consensus::Transaction t;
      const uint64_t part = (coin.second.output.amount - 100'000) / kOutputsPerSplit;
      for (std::size_t i = 0; i < kOutputsPerSplit; ++i)
        t.outputs.push_back(consensus::testing::pay_output(part, miner->payout()));
      if (!miner->mempool().admit(miner->wallet().sign(t, {coin}), miner->chain())) std::abort();
    }
    const uint64_t now = miner->next_now();
    auto b = miner->build(now);
    if (!b || !miner->submit(std::move(*b), now)) std::abort();
    return miner;
  }();
  return *m;
}

// One small payment per split coin through `admit` (which answers an error
// text, empty when taken) until `pool_bytes` reaches about 1 MB.
inline void fill_pool(nt::TemplateMiner& m,
                      const std::function<std::string(const consensus::Transaction&)>& admit,
                      const std::function<uint64_t()>& pool_bytes) {
  for (const auto& coin : m.spendable()) {
    if (pool_bytes() >= kFullPoolBytes) break;
    if (coin.second.coinbase) continue;
    if (const std::string e = admit(m.pay(coin, 10'000, 1'000)); !e.empty()) {
      std::fprintf(stderr, "%s\n", e.c_str());
      std::abort();
    }
  }
}

// Seconds spent in a path and in its bare baseline, taken in turns.
class Paired {
 public:
  template <class F>
  void ours(F&& f) {
    ours_ += timed(std::forward<F>(f));
  }
  template <class F>
  void bare(F&& f) {
    bare_ += timed(std::forward<F>(f));
  }
  // "<name>_<unit>" for each per call (`calls` calls in all, `scale` per
  // second, 1e3 for ms) and "ratio".
  void report(benchmark::State& state, const std::string& name, const std::string& bare_name, double calls,
              double scale, const std::string& unit) const {
    state.counters[name + "_" + unit] = ours_ / calls * scale;
    state.counters[bare_name + "_" + unit] = bare_ / calls * scale;
    state.counters["ratio"] = bare_ > 0 ? ours_ / bare_ : 0;
  }

 private:
  template <class F>
  static double timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double ours_ = 0, bare_ = 0;
};

}  // namespace tallwick::bench
