// The header proof check per algorithm, beside the header hash it starts
// from, and the per-header bookkeeping (retarget, normalized work, history).
#include <benchmark/benchmark.h>

#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/pow/pow_testing.h"

namespace {

using namespace tallwick;
using namespace tallwick::consensus;

// Times header hashing, the proof check for each algorithm, and the work done on a filled header
// history. passing searches for a nonce that merged::check_proof accepts, using the same height,
// seed and context as the timed loop after it. full_history pushes 404 headers with the algorithms
// in turn; the retarget and work benchmarks read that history, while BM_PushHeader keeps extending
// it.
const Params& regtest() { return Params::for_network(Network::Regtest); }

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

const Hash32 kSeed = filled(0xcc);

BlockHeader header(Algo algo) {
  BlockHeader h;
  h.version = 5;
  h.prev_id.fill(0x11);
  h.merkle_root.fill(0x22);
  h.time = 1'700'000'000;
  // As a compact target this is 0x7fffff * 256^(0x20 - 3), just under 2^255, so about one hash in
  // two passes and the search in passing takes around two tries.
  h.bits = 0x207fffff;
  h.algo = algo;
  if (algo == Algo::RandomX) h.extra = kSeed;
  return h;
}

// A header of the algorithm at `height` that passes the regtest target.
BlockHeader passing(Algo algo, uint64_t height, PowCheckContext& ctx) {
  BlockHeader h = header(algo);
  for (;; ++h.nonce) {
    // The mix depends on the nonce, so it is computed again for each try and stored in extra
    // before the check. Height 1000 / 7500 selects epoch 0.
    if (algo == Algo::KawPow) {
      auto [mix, fin] =
          ctx.kawpow_epoch(height / 7500).value()->hash(height, pow::kawpow_header_hash(h), h.nonce).value();
      h.extra = mix;
    }
    if (merged::check_proof(h, PowProof::native(), height, kSeed, {}, ctx, regtest())) return h;
  }
}

void BM_HeaderSha256d(benchmark::State& state) {
  const BlockHeader h = header(Algo::Sha256d);
  for (auto _ : state) benchmark::DoNotOptimize(h.hash());
}
BENCHMARK(BM_HeaderSha256d);

void BM_CheckProof(benchmark::State& state) {
  auto algo = static_cast<Algo>(state.range(0));
  const uint64_t height = 1000;
  PowEngines engines = PowEngines::new_(1, 1);
  testing::MemoryPowContext ctx(engines);
  const BlockHeader h = passing(algo, height, ctx);
  for (auto _ : state) {
    auto r = merged::check_proof(h, PowProof::native(), height, kSeed, {}, ctx, regtest());
    if (!r) state.SkipWithError("the check failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(algo_name(algo)));
}
BENCHMARK(BM_CheckProof)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

PowHistory full_history() {
  PowHistory h;
  // Heights 0 to 403 give each of the four algorithms 101 headers, 240 seconds apart within one
  // algorithm.
  for (uint64_t i = 0; i < 404; ++i) {
    BlockHeader b = header(static_cast<Algo>(i % 4));
    b.time += 60 * i;
    // Five values of bits against four algorithms: as 4 and 5 share no factor, each algorithm's
    // headers run through all five.
    b.bits = 0x1c00ffff + static_cast<uint32_t>(i % 5);
    (void)h.push_header(b, i, kSeed);
  }
  return h;
}

void BM_RequiredBits(benchmark::State& state) {
  const PowHistory h = full_history();
  const Params& p = Params::for_network(Network::Mainnet);
  for (auto _ : state) benchmark::DoNotOptimize(pow::required_bits(1, h, p));
}
BENCHMARK(BM_RequiredBits);

void BM_NormalizedWork(benchmark::State& state) {
  const PowHistory h = full_history();
  const Params& p = Params::for_network(Network::Mainnet);
  for (auto _ : state) benchmark::DoNotOptimize(merged::normalized_work(2, 0x1c00ffff, h, p));
}
BENCHMARK(BM_NormalizedWork);

void BM_PushHeader(benchmark::State& state) {
  PowHistory h = full_history();
  BlockHeader b = header(Algo::Scrypt);
  // Continues right after height 403, the last one full_history pushed.
  uint64_t height = 404;
  for (auto _ : state) {
    b.time += 60;
    benchmark::DoNotOptimize(h.push_header(b, height++, kSeed));
  }
}
BENCHMARK(BM_PushHeader);

}  // namespace
