// Proof-of-work hashers beside the bare primitives they wrap.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level SHA-256 calls are the baseline
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <randomx.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "components/common/hash.h"
#include "components/pow-algos/kawpow.h"
#include "components/pow-algos/randomx.h"
#include "components/pow-algos/scrypt_pow.h"

namespace {

using namespace tallwick;
using namespace tallwick::pow_algos;

// The chain's encoded header is 217 bytes.
Bytes header_bytes() {
  Bytes h(217);
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(i * 31 + 7);
  return h;
}

// The bare baseline: OpenSSL's low-level SHA-256, twice, as a caller would
// write it by hand.
void bare_sha256d(const Bytes& h, uint8_t out[32]) {
  uint8_t once[32];
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, h.data(), h.size());
  SHA256_Final(once, &c);
  SHA256_Init(&c);
  SHA256_Update(&c, once, sizeof once);
  SHA256_Final(out, &c);
}

void BM_Sha256d_Header(benchmark::State& state) {
  const Bytes h = header_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(common::hash::sha256d(h));
}
BENCHMARK(BM_Sha256d_Header);

void BM_LowLevelSha256Twice_Header(benchmark::State& state) {
  const Bytes h = header_bytes();
  uint8_t b[32];
  for (auto _ : state) {
    bare_sha256d(h, b);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_LowLevelSha256Twice_Header);

// Both in turn in every iteration (a batch of 256 headers each, so the clock
// reads do not weigh), so that a busy machine slows them alike; the time is
// sha256d's for the batch, "ns" and "bare_ns" per header, "ratio" sha256d
// over the bare low-level calls.
void BM_Sha256dOverLowLevel_Header(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 256;
  Bytes h = header_bytes();
  uint8_t b[32];
  double ours = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const Hash32 d = common::hash::sha256d(h);
      h[0] = d[0];
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      bare_sha256d(h, b);
      h[0] = b[0];
    }
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ns"] = benchmark::Counter(ours * 1e9 / kBatch, benchmark::Counter::kAvgIterations);
  state.counters["bare_ns"] = benchmark::Counter(bare * 1e9 / kBatch, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_Sha256dOverLowLevel_Header)->UseManualTime();

void BM_Scrypt_Header(benchmark::State& state) {
  Bytes h = header_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(scrypt_pow::hash(h));
    ++h[0];
  }
}
BENCHMARK(BM_Scrypt_Header);

// One 256 MiB cache serves both light-mode hashers.
std::shared_ptr<const RandomxCache> shared_cache() {
  static const auto cache = *RandomxCache::new_(as_bytes("bench seed"));
  return cache;
}

// Ours and the library's light-mode hash in turn in every iteration, on
// one cache, so that a busy machine slows them alike; the time is ours,
// "ms" and "bare_ms" per hash, "ratio" ours over the library's.
void BM_RandomxLightOverLibrary_Hash(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 4;
  const auto cache = shared_cache();
  auto ours_vm = *RandomxVm::from_cache(cache);
  randomx_vm* bare_vm = randomx_create_vm(cache->flags(), cache->raw(), nullptr);
  Bytes h = header_bytes();
  uint8_t out[32];
  // A machine's first hash sets it up; neither side is timed on it.
  benchmark::DoNotOptimize(ours_vm.hash(h));
  randomx_calculate_hash(bare_vm, h.data(), h.size(), out);
  double ours = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(ours_vm.hash(h));
      ++h[0];
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      randomx_calculate_hash(bare_vm, h.data(), h.size(), out);
      benchmark::DoNotOptimize(out);
      ++h[0];
    }
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  randomx_destroy_vm(bare_vm);
  state.counters["ms"] = benchmark::Counter(ours * 1e3 / kBatch, benchmark::Counter::kAvgIterations);
  state.counters["bare_ms"] = benchmark::Counter(bare * 1e3 / kBatch, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_RandomxLightOverLibrary_Hash)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Kawpow_EpochContext(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kawpow::epoch_context(uint64_t(state.range(0))));
}
BENCHMARK(BM_Kawpow_EpochContext)->Arg(0)->Arg(339)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Kawpow_LightHash(benchmark::State& state) {
  static const auto epoch = *kawpow::epoch_context(0);
  const Hash32 header{};
  uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(epoch.hash(1000, header, nonce++));
}
BENCHMARK(BM_Kawpow_LightHash)->Unit(benchmark::kMillisecond);

void BM_Kawpow_FinalHashFromMix(benchmark::State& state) {
  const Hash32 header{}, mix{};
  uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kawpow::final_hash(1000, header, mix, nonce++));
}
BENCHMARK(BM_Kawpow_FinalHashFromMix);

}  // namespace
