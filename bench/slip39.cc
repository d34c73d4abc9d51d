// Making and recovering a 3-of-5 family set beside the bare PBKDF2-HMAC-SHA-256
// runs it cannot avoid (four rounds each way, 5,000 iterations), timed in the
// same loop; "ratio" is the family time over the bare time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>

#include "platform/bitcoin/slip39.h"

using namespace tallwick;
using namespace tallwick::platform::bitcoin;

namespace {

using Clock = std::chrono::steady_clock;

void family_round(ByteView secret) {
  auto pieces = *slip39::make_family_shares(secret, 3, 5);
  std::vector<std::string> pick = {pieces[4], pieces[0], pieces[2]};
  benchmark::DoNotOptimize(*slip39::combine_pieces(pick));
}

// The same eight PBKDF2 runs: password = round byte, salt = half the value.
void bare_round(std::size_t len) {
  const std::size_t half = len / 2;
  uint8_t password[1] = {0}, salt[16] = {}, out[16];
  for (int run = 0; run < 8; ++run) {
    password[0] = static_cast<uint8_t>(run % 4);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), 1, salt, static_cast<int>(half), 5000,
                      EVP_sha256(), static_cast<int>(half), out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_Family3of5MakeAndRecover(benchmark::State& state) {
  const Bytes secret(static_cast<std::size_t>(state.range(0)), 0x5A);
  double family = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    family_round(secret);
    const auto t1 = Clock::now();
    bare_round(secret.size());
    const auto t2 = Clock::now();
    const double f = std::chrono::duration<double>(t1 - t0).count();
    family += f;
    bare += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(f);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["family_ms"] = family / n * 1e3;
  state.counters["bare_pbkdf2_ms"] = bare / n * 1e3;
  state.counters["ratio"] = family / bare;
}
BENCHMARK(BM_Family3of5MakeAndRecover)->Arg(16)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
