// KawPow on OpenCL (pocl on the processor here): the search beside the
// processor hasher over the same nonces on every core, and the per-period
// program generation and compilation. No goal: pocl is not a graphics card.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "components/miner/kawpow_cl.h"
#include "components/miner/opencl_device.h"
#include "components/miner/opencl_kernels.h"
#include "components/miner/opencl_testing.h"

namespace {

using namespace tallwick;
using namespace tallwick::miner;
using Steady = std::chrono::steady_clock;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

using opencl::testing::any_device;

// State shared by the search and compilation benchmarks. The dataset time is kept here because the
// dataset is built once, outside the loops that later report it.
struct Setup {
  const opencl::ClApi* api = nullptr;
  cl_device_id device = nullptr;
  std::unique_ptr<OpenClDevice> dev;
  std::optional<pow_algos::KawpowEpoch> epoch;
  double dataset_s = 0;
};

Setup& setup() {
  // The static local runs this lambda on the first call only, so later callers reuse the same open
  // device and its dataset. A missing platform, device or epoch aborts the process, which spares
  // the benchmarks from testing for a half-built setup.
  static Setup s = [] {
    Setup s;
    s.api = opencl::api();
    if (!s.api) std::abort();
    s.device = any_device(*s.api);
    if (!s.device) std::abort();
    auto dev = OpenClDevice::open(*s.api, s.device, GpuInfo{});
    if (!dev) std::abort();
    s.dev = std::move(*dev);
    auto e = pow_algos::kawpow::epoch_context(0);
    if (!e) std::abort();
    s.epoch.emplace(std::move(*e));
    // The clock starts after the epoch context is made, so the reported build time covers only the
    // dataset on the device.
    const auto t0 = Steady::now();
    if (!s.dev->ensure_dataset(EpochData::of(*s.epoch))) std::abort();
    s.dataset_s = seconds(Steady::now() - t0);
    return s;
  }();
  return s;
}

void BM_SearchBesideProcessor(benchmark::State& state) {
  auto& s = setup();
  const auto nonces = static_cast<uint64_t>(state.range(0));
  const Hash32 header{};
  // The standard lets hardware_concurrency return 0 when the count is unknown; the max keeps one
  // worker, without which no nonce would be hashed.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  double device = 0, cpu = 0;
  uint64_t start = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    // Both sides get the same epoch, header, block number 100 and nonce range, which is what makes
    // their times comparable.
    auto hits = s.dev->search(EpochData::of(*s.epoch), header, 100, 0, start, nonces);
    if (!hits) std::abort();
    const auto t1 = Steady::now();
    std::atomic<uint64_t> next{start};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        // Threads draw nonces from one shared counter, so each nonce is hashed once whatever the
        // speed of a thread. With start 0 and 4,096 nonces, the draw of 4,095 is the last one
        // hashed; each thread then draws one value past the end and stops.
        for (uint64_t n; (n = next.fetch_add(1)) < start + nonces;) {
          benchmark::DoNotOptimize(s.epoch->hash(100, header, n));
        }
      });
    }
    // The joins come before t2, so the processor's time includes starting the threads and waiting
    // for the slowest. They also keep the counter, captured by reference, alive while it is used.
    for (auto& t : pool) t.join();
    const auto t2 = Steady::now();
    device += seconds(t1 - t0);
    cpu += seconds(t2 - t1);
    // Each pass takes the next range: 0 to 4,095, then 4,096 to 8,191, then 8,192 to 12,287.
    start += nonces;
  }
  const double n = double(state.iterations()) * double(nonces);
  state.counters["device_hashes_per_s"] = n / device;
  state.counters["cpu_hashes_per_s"] = n / cpu;
  state.counters["cpu_threads"] = threads;
  // A ratio of times, not of rates: 2 means the device took twice as long as the processor for the
  // same nonces.
  state.counters["ratio"] = device / cpu;
  state.counters["dataset_build_s"] = s.dataset_s;
}
BENCHMARK(BM_SearchBesideProcessor)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);

// The period goes up on each pass, so the cost is averaged over different programs.
void BM_ProgramGeneration(benchmark::State& state) {
  uint64_t period = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kawpow_cl::program_source(period++));
}
BENCHMARK(BM_ProgramGeneration)->Unit(benchmark::kMicrosecond);

// One period's search program compiled beside the fixed dataset program.
void BM_ProgramCompilation(benchmark::State& state) {
  auto& s = setup();
  cl_int err = CL_SUCCESS;
  // A context of its own, apart from the one the shared device works with; it is released after
  // the loop, once the programs built in it are.
  cl_context ctx = s.api->CreateContext(nullptr, 1, &s.device, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) std::abort();
  uint64_t period = 1'000;
  double search = 0, dataset = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    // The period's source is generated inside the timed stretch, so the search figure is
    // generation plus compilation.
    auto p = opencl::build_program(*s.api, ctx, s.device, kawpow_cl::program_source(period++));
    const auto t1 = Steady::now();
    auto q = opencl::build_program(*s.api, ctx, s.device, opencl::dataset_program());
    const auto t2 = Steady::now();
    // Both results are checked and released after t2, so neither figure includes the cleanup.
    if (!p || !q) std::abort();
    s.api->ReleaseProgram(*p);
    s.api->ReleaseProgram(*q);
    search += seconds(t1 - t0);
    dataset += seconds(t2 - t1);
  }
  s.api->ReleaseContext(ctx);
  state.counters["search_program_ms"] = 1e3 * search / double(state.iterations());
  state.counters["dataset_program_ms"] = 1e3 * dataset / double(state.iterations());
  state.counters["ratio"] = search / dataset;
}
BENCHMARK(BM_ProgramCompilation)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
