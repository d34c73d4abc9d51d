// Mining lanes beside the bare hashing they drive, on the same threads and
// in the same run: a SHA-256d lane beside the plain double hash of its
// headers, a RandomX lane (light mode, and full mode where the memory
// allows) beside threads calling randomx_calculate_hash over the same seed,
// and the RandomX preparation beside randomx_init_cache and
// randomx_init_dataset split the same way. "ratio" is lane over bare:
// hashes per second, or for the preparation bare time over ours.
//
// Args: thread count. The lane goals: SHA-256d at least 0.9, RandomX at
// least 0.95.
#include <benchmark/benchmark.h>
#include <randomx.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/pow/pow.h"
#include "components/miner/engine.h"
#include "components/miner/probe.h"

namespace {

using namespace tallwick;
using namespace tallwick::miner;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

// RandomX counts its hashes in batches of 32, a few seconds each in light
// mode: its window is long and starts and ends on a batch boundary.
constexpr auto kWindow = 3s;
constexpr auto kRandomxWindow = 30s;
// A target no hash meets, so the lane never leaves its work.
constexpr uint32_t kHopelessBits = 0x03000001;

Hash32 seed() {
  Hash32 s;
  s.fill(0x5e);
  return s;
}

class OneWork : public WorkSource {
 public:
  explicit OneWork(consensus::Algo a) : algo_(a) {}
  Result<consensus::BlockId, std::string> tip_id() override { return consensus::BlockId{}; }
  Result<std::optional<uint64_t>, WorkError> tip_height() override { return std::optional<uint64_t>(); }
  Result<consensus::Block, WorkError> block_template(const Hash32&, consensus::Algo) override {
    consensus::Block b;
    b.header.version = 5;
    b.header.bits = kHopelessBits;
    b.header.algo = algo_;
    if (algo_ == consensus::Algo::RandomX) b.header.extra = seed();
    b.transactions.emplace_back();
    return b;
  }
  Result<void, WorkError> submit_block(const consensus::Block&) override { return {}; }
  std::optional<uint256_t> share_target(const consensus::Block&) override { return std::nullopt; }
  uint64_t nonce_base() override { return 0; }

 private:
  consensus::Algo algo_;
};

class NoProbe : public NullPowerProbe {
 public:
  explicit NoProbe(std::optional<uint64_t> memory) : memory_(memory) {}
  std::optional<uint64_t> available_memory() override { return memory_; }

 private:
  std::optional<uint64_t> memory_;
};

// Hashes per second of a lane over the window, once its work is published.
double lane_rate(consensus::Algo algo, uint64_t threads, bool full, bool* got_full = nullptr) {
  MinerSettings s = MinerSettings::new_(Hash32{}, common::Network::Testnet);
  s.algorithm = algo;
  s.threads = threads;
  s.full_dataset = full;
  s.large_pages = false;
  s.pause_on_battery = false;
  Miner m = Miner::start_cpu(std::make_shared<OneWork>(algo), std::make_shared<NoProbe>(std::nullopt), s);
  while (!m.shared()->current_work.with_lock([](auto& w) { return w != nullptr; }))
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);  // every thread has its machine
  const auto& total = m.shared()->total_hashes;
  const auto next_count = [&] {
    const uint64_t was = total.load();
    while (total.load() == was) std::this_thread::sleep_for(1ms);
    return std::pair(total.load(), BenchClock::now());
  };
  const auto [h0, t0] = next_count();
  std::this_thread::sleep_for(algo == consensus::Algo::RandomX ? kRandomxWindow : kWindow);
  const auto [h1, t1] = next_count();
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  if (got_full) *got_full = m.stats().randomx_light == std::optional<bool>(false);
  return static_cast<double>(h1 - h0) / secs;
}

// n threads running `body(stop, count)` for the window; hashes per second.
template <class Body>
double bare_rate(uint64_t threads, Body&& body, std::chrono::seconds window = kWindow) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> ready{0};
  std::vector<std::thread> ts;
  for (uint64_t i = 0; i < threads; ++i)
    ts.emplace_back([&, i] {
      uint64_t n = 0;
      body(i, ready, stop, n);
      total.fetch_add(n);
    });
  while (ready.load() < threads) std::this_thread::sleep_for(5ms);
  const auto t0 = BenchClock::now();
  std::this_thread::sleep_for(window);
  stop.store(true);
  for (auto& t : ts) t.join();
  return static_cast<double>(total.load()) / std::chrono::duration<double>(BenchClock::now() - t0).count();
}

void report(benchmark::State& state, double ours, double bare) {
  state.counters["lane_Hps"] = ours;
  state.counters["bare_Hps"] = bare;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}

void BM_Sha256dLaneOverBareDoubleHash(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    const double ours = lane_rate(consensus::Algo::Sha256d, n, false);
    const consensus::BlockHeader h =
        OneWork(consensus::Algo::Sha256d).block_template(Hash32{}, consensus::Algo::Sha256d)->header;
    const uint256_t target = *consensus::pow::target_from_bits(h.bits);
    const double bare = bare_rate(n, [&](uint64_t i, auto& ready, auto& stop, uint64_t& count) {
      Bytes enc = common::codec::to_bytes(h);
      uint64_t nonce = i;
      ready.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 1000; ++k, nonce += 8) {
          for (int b = 0; b < 8; ++b) enc[177 + b] = static_cast<uint8_t>(nonce >> (8 * b));
          const Hash32 d = common::hash::sha256d(enc);
          benchmark::DoNotOptimize(consensus::pow::hash_meets_target(d, false, target));
        }
        count += 1000;
      }
    });
    report(state, ours, bare);
  }
}
BENCHMARK(BM_Sha256dLaneOverBareDoubleHash)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

double bare_randomx(uint64_t n, randomx_cache* cache, randomx_dataset* dataset, randomx_flags flags) {
  return bare_rate(
      n,
      [&](uint64_t i, auto& ready, auto& stop, uint64_t& count) {
        randomx_vm* vm = randomx_create_vm(flags, cache, dataset);
        Bytes enc(217, 0);
        uint64_t nonce = i;
        uint8_t out[RANDOMX_HASH_SIZE];
        ready.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) {
          for (int b = 0; b < 8; ++b) enc[177 + b] = static_cast<uint8_t>(nonce >> (8 * b));
          randomx_calculate_hash(vm, enc.data(), enc.size(), out);
          nonce += n;
          ++count;
        }
        randomx_destroy_vm(vm);
      },
      kRandomxWindow);
}

void BM_RandomxLightLaneOverBareHash(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    const double ours = lane_rate(consensus::Algo::RandomX, n, false);
    const randomx_flags flags = randomx_get_flags();
    randomx_cache* cache = randomx_alloc_cache(flags);
    const Hash32 key = seed();
    randomx_init_cache(cache, key.data(), key.size());
    const double bare = bare_randomx(n, cache, nullptr, flags);
    randomx_release_cache(cache);
    report(state, ours, bare);
  }
}
BENCHMARK(BM_RandomxLightLaneOverBareHash)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

bool memory_for_full_mode() {
  const auto m = PowerProbe::new_()->available_memory();
  return m && *m >= kFullModeBytes + (2ull << 30);
}

// Bare fill of the dataset split as the layer splits it.
void bare_fill(randomx_dataset* ds, randomx_cache* cache, uint32_t threads) {
  const unsigned long items = randomx_dataset_item_count();
  const unsigned long each = items / threads;
  std::vector<std::thread> ts;
  for (uint32_t t = 0; t < threads; ++t)
    ts.emplace_back(
        [=] { randomx_init_dataset(ds, cache, t * each, t + 1 == threads ? items - t * each : each); });
  for (auto& t : ts) t.join();
}

void BM_RandomxFullLaneOverBareHash(benchmark::State& state) {
  if (!memory_for_full_mode()) {
    state.SkipWithError("too little memory for the 2 GB dataset");
    return;
  }
  const auto n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    bool full = false;
    const double ours = lane_rate(consensus::Algo::RandomX, n, true, &full);
    const randomx_flags flags = randomx_get_flags();
    randomx_cache* cache = randomx_alloc_cache(flags);
    const Hash32 key = seed();
    randomx_init_cache(cache, key.data(), key.size());
    randomx_dataset* ds = randomx_alloc_dataset(flags | RANDOMX_FLAG_FULL_MEM);
    bare_fill(ds, cache, static_cast<uint32_t>(std::min<uint64_t>(n, 64)));
    const double bare = bare_randomx(n, nullptr, ds, flags | RANDOMX_FLAG_FULL_MEM);
    randomx_release_dataset(ds);
    randomx_release_cache(cache);
    report(state, ours, bare);
    state.counters["lane_full"] = full;
  }
}
BENCHMARK(BM_RandomxFullLaneOverBareHash)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

// Arg: dataset threads; 0 times the cache alone.
void BM_RandomxPreparationOverBareInit(benchmark::State& state) {
  const auto threads = static_cast<uint64_t>(state.range(0));
  const bool full = threads > 0;
  if (full && !memory_for_full_mode()) {
    state.SkipWithError("too little memory for the 2 GB dataset");
    return;
  }
  for (auto _ : state) {
    NoProbe probe(std::nullopt);
    double ours = 0, bare = 0;
    {
      MinerShared shared;
      const auto t0 = BenchClock::now();
      if (!prepare_randomx(shared, probe, full, false, threads, seed()))
        state.SkipWithError("preparation failed");
      ours = std::chrono::duration<double>(BenchClock::now() - t0).count();
    }
    {
      const auto t0 = BenchClock::now();
      const randomx_flags flags = randomx_get_flags();
      randomx_cache* cache = randomx_alloc_cache(flags);
      const Hash32 key = seed();
      randomx_init_cache(cache, key.data(), key.size());
      randomx_dataset* ds = nullptr;
      if (full) {
        ds = randomx_alloc_dataset(flags | RANDOMX_FLAG_FULL_MEM);
        bare_fill(ds, cache, static_cast<uint32_t>(std::min<uint64_t>(threads, 64)));
      }
      bare = std::chrono::duration<double>(BenchClock::now() - t0).count();
      if (ds) randomx_release_dataset(ds);
      randomx_release_cache(cache);
    }
    state.counters["ours_s"] = ours;
    state.counters["bare_s"] = bare;
    state.counters["ratio"] = ours > 0 ? bare / ours : 0;
  }
}
BENCHMARK(BM_RandomxPreparationOverBareInit)->Arg(0)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
