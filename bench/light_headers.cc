// The light client's header path: adding headers to headers.db beside the
// bare header checks of the same headers (the rest is the store's SQLite
// share), and a header sync from a node on loopback beside the same store
// fed in-process; each figure with its baseline from the same run, as a ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "components/consensus/pow/merged.h"
#include "components/consensus/rules/branch.h"
#include "components/consensus/rules/validate_block.h"
#include "components/light/fake_node_testing.h"
#include "components/light/headers.h"
#include "components/light/headers_testing.h"
#include "components/light/source.h"

using namespace tallwick;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const std::vector<consensus::HeaderWithProof>& headers(std::size_t n) {
  static std::map<std::size_t, std::vector<consensus::HeaderWithProof>> made;
  auto& v = made[n];
  if (v.empty()) v = light::testing::chain(n);
  return v;
}

void feed(light::HeaderStore& s, const std::vector<consensus::HeaderWithProof>& all) {
  for (std::size_t i = 1; i < all.size(); i += 2'000) {
    std::vector<consensus::HeaderWithProof> run(all.begin() + i,
                                                all.begin() + std::min(all.size(), i + 2'000));
    if (!s.add_headers(run, light::testing::test_now())) std::abort();
  }
}

// The header rules alone: context, proof and timing, on a history kept in memory.
void bare_checks(const std::vector<consensus::HeaderWithProof>& all) {
  const auto& p = light::testing::regtest();
  auto engines = consensus::PowEngines::new_(1, 2);
  light::LightPowContext ctx(engines);
  consensus::PowHistory history;
  history.next_height = 1;
  std::vector<uint64_t> times{all[0].header.time};
  for (std::size_t h = 1; h < all.size(); ++h) {
    const auto& e = all[h];
    const consensus::HeaderContext context{times, history, light::testing::id_of(all[0])};
    auto pow = consensus::validate::check_header(e.header, e.proof, e.header.prev_id, context,
                                                 light::testing::test_now(), ctx, p);
    if (!pow) std::abort();
    auto work = consensus::validate::check_header_timing(e.header, all[h - 1].header, h - 1, history, p);
    if (!work) std::abort();
    benchmark::DoNotOptimize(consensus::merged::block_seed(e.header, **pow));
    if (!history.push_header(e.header, h, light::testing::id_of(all[0]))) std::abort();
    times.push_back(e.header.time);
    if (times.size() > 11) times.erase(times.begin());
  }
}

void BM_AddHeaders(benchmark::State& state) {
  const auto& all = headers(static_cast<std::size_t>(state.range(0)));
  double store = 0, bare = 0, store_cpu = 0, bare_cpu = 0;
  for (auto _ : state) {
    light::testing::TempDir d;
    auto s = light::HeaderStore::open(d.db(), light::testing::regtest());
    if (!s) std::abort();
    double c0 = thread_cpu();
    store += seconds([&] { feed(*s, all); });
    double c1 = thread_cpu();
    bare += seconds([&] { bare_checks(all); });
    double c2 = thread_cpu();
    store_cpu += c1 - c0;
    bare_cpu += c2 - c1;
  }
  // Wall time includes waiting for the disk's syncs at each commit.
  state.counters["cpu_ratio"] = store_cpu / bare_cpu;
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(all.size() - 1);
  state.counters["headers_per_s"] = n / store;
  state.counters["bare_headers_per_s"] = n / bare;
  state.counters["ratio"] = store / bare;
  state.counters["sqlite_share"] = (store - bare) / store;
}
BENCHMARK(BM_AddHeaders)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyncFromNode(benchmark::State& state) {
  const auto& all = headers(10'000);
  light::testing::FakeNode node(light::testing::regtest(), all);
  double synced = 0, fed = 0;
  for (auto _ : state) {
    {
      light::testing::TempDir d;
      auto s = light::HeaderStore::open(d.db(), light::testing::regtest());
      if (!s) std::abort();
      light::LightSource src(std::move(*s), {node.addr()});
      synced += seconds([&] {
        if (!src.sync_headers()) std::abort();
      });
    }
    light::testing::TempDir d;
    auto s = light::HeaderStore::open(d.db(), light::testing::regtest());
    if (!s) std::abort();
    fed += seconds([&] { feed(*s, all); });
  }
  state.counters["sync_s"] = synced / static_cast<double>(state.iterations());
  state.counters["in_process_s"] = fed / static_cast<double>(state.iterations());
  state.counters["ratio"] = synced / fed;
}
BENCHMARK(BM_SyncFromNode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
