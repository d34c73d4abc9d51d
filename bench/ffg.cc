// The FFG state's hot paths: committees of an epoch, list roots after a
// block, and the per-block copy, over growing numbers of stakes.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level SHA-256 calls are a baseline
#include <benchmark/benchmark.h>

#include <openssl/sha.h>

#include <chrono>
#include <map>
#include <random>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/stake/ffg_state.h"
#include "platform/persistent/map.h"

namespace tallwick::consensus {
namespace {

const Params& mainnet() { return Params::for_network(Network::Mainnet); }

BlsKey48 key_of(uint64_t i) {
  Bytes b;
  common::codec::write_u64(b, i);
  const Hash32 h = common::hash::sha256(b);
  BlsKey48 k{};
  std::copy(h.begin(), h.end(), k.begin());
  k[47] = static_cast<uint8_t>(i);
  return k;
}

OutPoint outpoint_of(uint64_t i) {
  Bytes b;
  common::codec::write_u64(b, i ^ 0x5555);
  return OutPoint{common::hash::sha256(b), static_cast<uint32_t>(i % 3)};
}

// n stakes spread over n / 48 validators (at least one), all active.
FfgState build(uint64_t stakes, uint64_t validators) {
  FfgState s;
  for (uint64_t v = 0; v < validators; ++v) {
    s.validator_index.set(key_of(v), v);
    s.validators.push_back(FfgValidator{key_of(v), 0, FfgValidator::ATTESTED_CURRENT, 0, 0});
  }
  for (uint64_t i = 0; i < stakes; ++i) {
    FfgStake st;
    st.outpoint = outpoint_of(i);
    st.key = key_of(i % validators);
    st.amount = 1'000'000'000 + i;
    st.status = StakeStatus::Active;
    st.activation_epoch = 0;
    s.stakes.set(st.outpoint, st);
  }
  return s;
}

// Built once per size; its roots are computed, so copies start with a warm cache.
const FfgState& state_of(uint64_t stakes) {
  static std::map<uint64_t, FfgState> cache;
  auto it = cache.find(stakes);
  if (it == cache.end()) {
    it = cache.emplace(stakes, build(stakes, std::max<uint64_t>(1, stakes / 48))).first;
    it->second.root();
  }
  return it->second;
}

void BM_Committees(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const FfgState s = build(n, n);
  Hash32 seed{};
  for (auto _ : state) {
    seed[0]++;
    benchmark::DoNotOptimize(s.committees(mainnet(), 1, seed));
  }
}
BENCHMARK(BM_Committees)->Arg(20'833)->Unit(benchmark::kMillisecond);

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The committees of one epoch asked for again and again (each block's
// attestations), beside the bare shuffle of the same count that they cannot
// do without. With argument 1, a block changes one stake's amount before each
// ask, so nothing computed for the parent state can be reused as it is. Both
// in turn in every iteration, so that a busy machine slows them alike; the
// time is the committees', "ratio" committees over shuffle.
void BM_CommitteesOverShuffle(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const bool change = state.range(1) != 0;
  FfgState s = build(n, n);
  const OutPoint op = outpoint_of(7);
  Hash32 seed{};
  double ours = 0, bare = 0;
  for (auto _ : state) {
    seed[0]++;
    if (change) s.stakes.update(op, [](FfgStake& st) { st.amount += 1; });
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(s.committees(mainnet(), 1, seed));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(ffg_state::shuffled_list(n, seed));
    const auto t2 = Clock::now();
    ours += seconds(t0, t1);
    bare += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.counters["shuffle_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_CommitteesOverShuffle)
    ->Args({20'833, 0})
    ->Args({20'833, 1})
    ->ArgNames({"validators", "changed"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A block that changes 100 stakes in place (unstakes), then the roots.
void touch_100(FfgState& s, std::mt19937_64& rng) {
  const uint64_t n = s.stakes.size();
  for (int i = 0; i < 100; ++i) {
    const OutPoint op = outpoint_of(rng() % n);
    s.stakes.update(op, [&](FfgStake& st) {
      st.status = StakeStatus::Unstaking;
      st.unstake_height = 1000;
      st.unstake_txid[0] = static_cast<uint8_t>(i + 1);
    });
  }
}

void BM_RootsAfterBlockIncremental(benchmark::State& state) {
  const FfgState& base = state_of(static_cast<uint64_t>(state.range(0)));
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    FfgState next = base;
    touch_100(next, rng);
    benchmark::DoNotOptimize(next.root());
  }
}
BENCHMARK(BM_RootsAfterBlockIncremental)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The incremental roots beside the bare SHA-256 of as many chunks of stakes
// as the block changed (157-byte items, 1,024 a chunk, one low-level call a
// chunk over bytes already laid out). Both in turn in every iteration; the
// time is the roots', "ratio" the roots over the bare hashing.
void BM_RootsIncrementalOverBareHashing(benchmark::State& state) {
  const FfgState& base = state_of(static_cast<uint64_t>(state.range(0)));
  const Bytes chunk(kChunkItems * 157, 0x5a);
  std::mt19937_64 rng(1);
  double ours = 0, bare = 0, chunks = 0;
  for (auto _ : state) {
    FfgState next = base;
    touch_100(next, rng);
    const std::size_t changed =
        platform::persistent::changed_chunks(base.stakes, next.stakes, kChunkItems).size();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(next.root());
    const auto t1 = Clock::now();
    uint8_t out[32];
    for (std::size_t c = 0; c < changed; ++c) {
      SHA256_CTX ctx;
      SHA256_Init(&ctx);
      SHA256_Update(&ctx, chunk.data(), chunk.size());
      SHA256_Final(out, &ctx);
      benchmark::DoNotOptimize(out);
    }
    const auto t2 = Clock::now();
    ours += seconds(t0, t1);
    bare += seconds(t1, t2);
    chunks += static_cast<double>(changed);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.counters["bare_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["chunks"] = benchmark::Counter(chunks, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_RootsIncrementalOverBareHashing)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RootsAfterBlockFull(benchmark::State& state) {
  const FfgState& base = state_of(static_cast<uint64_t>(state.range(0)));
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    FfgState next = base;
    touch_100(next, rng);
    benchmark::DoNotOptimize(ffg_state::state_root(next, ffg_state::full_component_roots(next)));
  }
}
BENCHMARK(BM_RootsAfterBlockFull)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_Copy(benchmark::State& state) {
  const FfgState& base = state_of(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    FfgState next = base;
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_Copy)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);

void BM_CopyAndChangeOne(benchmark::State& state) {
  const FfgState& base = state_of(static_cast<uint64_t>(state.range(0)));
  const OutPoint op = outpoint_of(7);
  for (auto _ : state) {
    FfgState next = base;
    next.stakes.update(op, [](FfgStake& st) { st.amount += 1; });
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_CopyAndChangeOne)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);

void BM_EpochStakes(benchmark::State& state) {
  const FfgState& base = state_of(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base.epoch_stakes(3));
}
BENCHMARK(BM_EpochStakes)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallwick::consensus
