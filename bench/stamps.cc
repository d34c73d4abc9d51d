// Stamp minting at the highest difficulty a relay may ask (24 bits), one
// stamp per iteration, each over a fresh item so the nonce search differs.
// A lower difficulty is reported beside it to show the per-attempt cost.
#include <benchmark/benchmark.h>

#include "components/wire/stamp.h"

namespace {

using namespace tallwick;

void BM_MintStamp(benchmark::State& state) {
  const uint32_t bits = static_cast<uint32_t>(state.range(0));
  Hash32 mailbox{};
  mailbox.fill(0x5c);
  Bytes item(1024, 0xa7);
  uint64_t attempts = 0, counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) item[i] = static_cast<uint8_t>(counter >> (8 * i));
    ++counter;
    auto nonce = wire::room::mint_stamp(mailbox, item, bits);
    benchmark::DoNotOptimize(nonce);
    attempts += *nonce + 1;
  }
  state.counters["attempts_per_stamp"] =
      benchmark::Counter(static_cast<double>(attempts) / static_cast<double>(state.iterations()));
  state.counters["attempts_per_s"] =
      benchmark::Counter(static_cast<double>(attempts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MintStamp)->Arg(24)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MintStamp)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_CheckStamp(benchmark::State& state) {
  Hash32 mailbox{};
  Bytes item(1024, 0x3d);
  uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(wire::room::stamp_work(mailbox, item, nonce++));
}
BENCHMARK(BM_CheckStamp);

}  // namespace
