// The FFG state's hot paths: committees of an epoch, list roots after a
// block, and the per-block copy, over growing numbers of stakes.
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/ffg_state.h"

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
