// Proof-of-work hashers beside the bare primitives they wrap.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <randomx.h>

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

void BM_Sha256d_Header(benchmark::State& state) {
  const Bytes h = header_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(common::hash::sha256d(h));
}
BENCHMARK(BM_Sha256d_Header);

void BM_OpenSsl_Sha256Twice_Header(benchmark::State& state) {
  const Bytes h = header_bytes();
  uint8_t a[32], b[32];
  for (auto _ : state) {
    SHA256(h.data(), h.size(), a);
    SHA256(a, 32, b);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_OpenSsl_Sha256Twice_Header);

void BM_OpenSsl_Sha256_Header(benchmark::State& state) {
  const Bytes h = header_bytes();
  uint8_t a[32];
  for (auto _ : state) {
    SHA256(h.data(), h.size(), a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_OpenSsl_Sha256_Header);

void BM_Scrypt_Header(benchmark::State& state) {
  Bytes h = header_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(scrypt_pow::hash(h));
    ++h[0];
  }
}
BENCHMARK(BM_Scrypt_Header);

// One 256 MiB cache serves both light-mode benchmarks.
std::shared_ptr<const RandomxCache> shared_cache() {
  static const auto cache = *RandomxCache::new_(as_bytes("bench seed"));
  return cache;
}

void BM_RandomxLight_Hash(benchmark::State& state) {
  auto vm = *RandomxVm::from_cache(shared_cache());
  Bytes h = header_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vm.hash(h));
    ++h[0];
  }
}
BENCHMARK(BM_RandomxLight_Hash)->Unit(benchmark::kMillisecond);

void BM_RandomxLibrary_Hash(benchmark::State& state) {
  const auto cache = shared_cache();
  randomx_vm* vm = randomx_create_vm(cache->flags(), cache->raw(), nullptr);
  Bytes h = header_bytes();
  uint8_t out[32];
  for (auto _ : state) {
    randomx_calculate_hash(vm, h.data(), h.size(), out);
    benchmark::DoNotOptimize(out);
    ++h[0];
  }
  randomx_destroy_vm(vm);
}
BENCHMARK(BM_RandomxLibrary_Hash)->Unit(benchmark::kMillisecond);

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
