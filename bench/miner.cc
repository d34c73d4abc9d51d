// Mining lanes beside the bare hashing they drive, on the same threads and
// in the same run: a SHA-256d lane beside the plain double hash of its
// headers, a RandomX lane (light mode, and full mode where the memory
// allows) beside threads calling randomx_calculate_hash over the same seed,
// and the RandomX preparation beside randomx_init_cache and
// randomx_init_dataset split the same way. "ratio" is lane over bare:
// hashes per second, or for the preparation bare time over ours.
//
// RandomX runs in rounds: a lane over its window, then the bare loop over
// the cache or dataset that lane built, both on the same processors, so
// that they read the same memory from the same cores and a shift in the
// machine's load falls on both. The ratio is over the sums of all rounds;
// "worst" and "best" are single rounds; "cpu_ratio" compares hashes per
// processor second of the hashing threads.
//
// Args: thread count. The lane goals: SHA-256d at least 0.9, RandomX at
// least 0.95.
#include <benchmark/benchmark.h>
#include <randomx.h>

#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/pow/pow.h"
#include "components/miner/engine.h"
#include "components/miner/probe.h"
#include "components/pow-algos/randomx.h"

namespace {

using namespace tallwick;
using namespace tallwick::miner;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

constexpr auto kWindow = 3s;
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

// Hashes over a measured stretch of time, and the processor time the
// hashing side got in it: hashes per processor second leave out the time
// the other work on the machine took from it.
struct Phase {
  double hashes = 0;
  double secs = 0;
  double cpu_secs = 0;
  double rate() const { return secs > 0 ? hashes / secs : 0; }
  double cpu_rate() const { return cpu_secs > 0 ? hashes / cpu_secs : 0; }
  void add(const Phase& p) {
    hashes += p.hashes;
    secs += p.secs;
    cpu_secs += p.cpu_secs;
  }
};

double thread_cpu_secs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The task ids of this process's threads but the calling one.
std::vector<std::string> other_threads() {
  const std::string self = std::to_string(::gettid());
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    if (e.path().filename() != self) out.push_back(e.path().filename().string());
  return out;
}

double threads_cpu_secs(const std::vector<std::string>& tids) {
  double total = 0;
  for (const std::string& t : tids) {
    std::ifstream in("/proc/self/task/" + t + "/schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  return total;
}

// The hashing threads of lane and bare loop run on the same processors,
// the highest n this process may use (taskset picks others), and the
// bench's own thread on the rest: on a shared machine the core a thread
// lands on moves a light-mode hash rate by more than the goal's margin.
class Pinning {
 public:
  explicit Pinning(uint64_t n) {
    static const cpu_set_t allowed = [] {
      cpu_set_t m;
      CPU_ZERO(&m);
      ::sched_getaffinity(0, sizeof m, &m);
      return m;
    }();
    CPU_ZERO(&hashing_);
    CPU_ZERO(&rest_);
    uint64_t taken = 0;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
      if (!CPU_ISSET(c, &allowed)) continue;
      if (taken < n) {
        CPU_SET(c, &hashing_);
        ++taken;
      } else {
        CPU_SET(c, &rest_);
      }
    }
    ::sched_setaffinity(0, sizeof(cpu_set_t), CPU_COUNT(&rest_) > 0 ? &rest_ : &allowed);
  }
  void hashing(pid_t tid) const { ::sched_setaffinity(tid, sizeof(cpu_set_t), &hashing_); }
  int count() const { return CPU_COUNT(&hashing_); }

 private:
  cpu_set_t hashing_, rest_;
};

// A running lane with its work published and every machine built.
class LaneUnderTest {
 public:
  LaneUnderTest(consensus::Algo algo, uint64_t threads, bool full, const Pinning& pins)
      : miner_(start(algo, threads, full)) {
    while (!miner_.shared()->current_work.with_lock([](auto& w) { return w != nullptr; }))
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);  // every thread has its machine
    tids_ = other_threads();             // the lane's own threads
    for (const std::string& t : tids_) pins.hashing(static_cast<pid_t>(std::stol(t)));
  }

  // The window starts and ends where the count moves, as the threads count
  // whole batches. The watch polls sparingly, so that it takes little from
  // the hashing threads.
  Phase measure(std::chrono::seconds window) {
    const auto& total = miner_.shared()->total_hashes;
    const auto next_count = [&] {
      const uint64_t was = total.load();
      while (total.load() == was) std::this_thread::sleep_for(10ms);
      return std::pair(total.load(), BenchClock::now());
    };
    const auto [h0, t0] = next_count();
    const double c0 = threads_cpu_secs(tids_);
    std::this_thread::sleep_for(window);
    const auto [h1, t1] = next_count();
    const double c1 = threads_cpu_secs(tids_);
    return {static_cast<double>(h1 - h0), std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
  }

  // What the lane hashes over, kept past the lane by the holder.
  RandomxData data() {
    return miner_.shared()->randomx_data.with_lock([](RandomxData& d) { return d; });
  }
  bool full() const { return miner_.stats().randomx_light == std::optional<bool>(false); }

 private:
  static Miner start(consensus::Algo algo, uint64_t threads, bool full) {
    MinerSettings s = MinerSettings::new_(Hash32{}, common::Network::Testnet);
    s.algorithm = algo;
    s.threads = threads;
    s.full_dataset = full;
    s.large_pages = false;
    s.pause_on_battery = false;
    return Miner::start_cpu(std::make_shared<OneWork>(algo), std::make_shared<NoProbe>(std::nullopt), s);
  }

  Miner miner_;
  std::vector<std::string> tids_;
};

// n threads running `body(i, ready, stop, count)` while `during()` runs.
template <class Body, class During>
Phase bare_phase_during(const Pinning& pins, uint64_t threads, Body&& body, During&& during) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> ready{0};
  std::mutex cpu_mutex;
  double cpu = 0;
  std::vector<std::thread> ts;
  for (uint64_t i = 0; i < threads; ++i)
    ts.emplace_back([&, i] {
      pins.hashing(0);
      const double c0 = thread_cpu_secs();
      uint64_t n = 0;
      body(i, ready, stop, n);
      total.fetch_add(n);
      std::lock_guard l(cpu_mutex);
      cpu += thread_cpu_secs() - c0;
    });
  while (ready.load() < threads) std::this_thread::sleep_for(5ms);
  const auto t0 = BenchClock::now();
  during();
  stop.store(true);
  for (auto& t : ts) t.join();
  return {static_cast<double>(total.load()), std::chrono::duration<double>(BenchClock::now() - t0).count(),
          cpu};
}

template <class Body>
Phase bare_phase(const Pinning& pins, uint64_t threads, Body&& body, std::chrono::seconds window) {
  return bare_phase_during(pins, threads, body, [&] { std::this_thread::sleep_for(window); });
}

void report(benchmark::State& state, const Phase& ours, const Phase& bare) {
  state.counters["lane_Hps"] = ours.rate();
  state.counters["bare_Hps"] = bare.rate();
  state.counters["ratio"] = bare.rate() > 0 ? ours.rate() / bare.rate() : 0;
  state.counters["cpu_ratio"] = bare.cpu_rate() > 0 ? ours.cpu_rate() / bare.cpu_rate() : 0;
}

void BM_Sha256dLaneOverBareDoubleHash(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    const Pinning pins(n);
    const Phase ours = LaneUnderTest(consensus::Algo::Sha256d, n, false, pins).measure(kWindow);
    const consensus::BlockHeader h =
        OneWork(consensus::Algo::Sha256d).block_template(Hash32{}, consensus::Algo::Sha256d)->header;
    const uint256_t target = *consensus::pow::target_from_bits(h.bits);
    const Phase bare = bare_phase(
        pins, n,
        [&](uint64_t i, auto& ready, auto& stop, uint64_t& count) {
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
        },
        kWindow);
    report(state, ours, bare);
  }
}
BENCHMARK(BM_Sha256dLaneOverBareDoubleHash)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

// n threads each with its own machine, created with the same flags the
// lane's machines get, over the lane's own cache or dataset.
template <class During>
Phase bare_randomx(const Pinning& pins, uint64_t n, const RandomxData& data, During&& during) {
  randomx_cache* cache = nullptr;
  randomx_dataset* dataset = nullptr;
  randomx_flags flags = RANDOMX_FLAG_DEFAULT;
  if (const auto* c = std::get_if<std::shared_ptr<const pow_algos::RandomxCache>>(&data.data)) {
    cache = (*c)->raw();
    flags = (*c)->flags();
  } else if (const auto* d = std::get_if<std::shared_ptr<const pow_algos::RandomxDataset>>(&data.data)) {
    dataset = (*d)->raw();
    flags = (*d)->flags();
  }
  return bare_phase_during(
      pins, n,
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
      during);
}

// Rounds of a lane and then the bare loop over the lane's memory.
void randomx_rounds(benchmark::State& state, bool full, int rounds, std::chrono::seconds window) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const Pinning pins(n);
  Phase ours, bare;
  double worst = 1e9, best = 0;
  bool all_full = true;
  for (int r = 0; r < rounds; ++r) {
    RandomxData data;
    Phase lane_phase;
    {
      LaneUnderTest lane(consensus::Algo::RandomX, n, full, pins);
      lane_phase = lane.measure(window);
      data = lane.data();
      all_full = all_full && lane.full();
    }  // the lane's threads are joined here
    if (std::holds_alternative<std::monostate>(data.data)) {
      state.SkipWithError("the lane kept no RandomX data");
      return;
    }
    const Phase b = bare_randomx(pins, n, data, [&] { std::this_thread::sleep_for(window); });
    const double ratio = b.rate() > 0 ? lane_phase.rate() / b.rate() : 0;
    worst = std::min(worst, ratio);
    best = std::max(best, ratio);
    ours.add(lane_phase);
    bare.add(b);
  }
  report(state, ours, bare);
  state.counters["worst"] = worst;
  state.counters["best"] = best;
  state.counters["rounds"] = rounds;
  state.counters["cpus"] = pins.count();
  if (full) state.counters["lane_full"] = all_full;
}

void BM_RandomxLightLaneOverBareHash(benchmark::State& state) {
  for (auto _ : state) randomx_rounds(state, false, 8, 8s);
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
  for (auto _ : state) randomx_rounds(state, true, 3, 10s);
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
