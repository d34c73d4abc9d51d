// The worst-case recovery-note search of a restore: a note in one of the
// wallet's own transactions that opens under none of the numbers tried, with
// the highest number known at the cap, so every swap number (2^20 of them) is
// tried. Goal: under 1 s on one core. Beside it, in the same iteration, the
// bare calls it cannot avoid: one HKDF-SHA-256 and one ChaCha20 over 80 bytes
// per number.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <chrono>

#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/ledger/swap_notes.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_WorstCaseNoteSearch(benchmark::State& state) {
  ByteArray<64> seed{};
  for (std::size_t i = 0; i < 64; ++i) seed[i] = static_cast<uint8_t>(7 * i + 1);
  const store::KeySet keys(seed, common::Network::Testnet);
  consensus::Transaction t;
  ByteArray<80> junk{};
  for (std::size_t i = 0; i < 80; ++i) junk[i] = static_cast<uint8_t>(i * 13 + 5);
  t.outputs.push_back({1000, Hash32{1}, {}});
  t.outputs.push_back({0, Hash32{}, *consensus::OutputKind::data(junk)});
  const uint32_t first_unused = ledger::kSwapNumberLimit;  // the cap
  double work = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto found = ledger::find_swap_note(keys, t, junk, first_unused);
    benchmark::DoNotOptimize(found);
    const auto t1 = Clock::now();
    uint8_t sink = 0;
    for (uint32_t n = 0; n < ledger::kSwapNumberLimit; ++n) {
      const std::string info = fmt::format("tallwick/swap-note/v1/testnet/{}", n);
      const auto k = crypto::hkdf_sha256(ByteView(seed.data(), 64), {}, as_bytes(info), 32);
      Secret<32> key;
      std::copy(k->data(), k->data() + 32, key.data());
      uint8_t buf[80];
      std::copy(junk.begin(), junk.end(), buf);
      crypto::chacha20_xor(key, ByteArray<12>{}, 0, buf, 80);
      sink ^= buf[0];
    }
    benchmark::DoNotOptimize(sink);
    const auto t2 = Clock::now();
    work += seconds(t0, t1);
    bare += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.counters["numbers"] = ledger::kSwapNumberLimit;
  state.counters["bare_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare > 0 ? work / bare : 0;
}
BENCHMARK(BM_WorstCaseNoteSearch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
