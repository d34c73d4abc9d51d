// The stake root over growing stake sets: the whole summary (sort, duplicate
// check, one leaf hash per stake, the sum tree and the rest list), and its
// parts on their own, beside the bare SHA-256 cost of the leaves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/stake/stake_root.h"

namespace tallwick::consensus {
namespace {

StakeEntry stake_of(uint64_t i) {
  Bytes b;
  common::codec::write_u64(b, i);
  StakeEntry e;
  e.outpoint = {common::hash::sha256(b), static_cast<uint32_t>(i % 4)};
  e.amount = 1'000'000'000 + i;
  e.created_height = i / 7;
  e.finality_key[0] = static_cast<uint8_t>(i);
  e.vote_key[0] = 2;
  return e;
}

// n stakes in a shuffled order, as a caller might hand them over.
std::vector<StakeEntry> stakes(uint64_t n) {
  std::vector<StakeEntry> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(stake_of(i));
  std::shuffle(out.begin(), out.end(), std::mt19937_64(n));
  return out;
}

// Every stake in `top`.
void BM_SummaryAllTop(benchmark::State& state) {
  const auto all = stakes(static_cast<uint64_t>(state.range(0)));
  const RegistryPart reg = delegation::empty_registry_part();
  for (auto _ : state) {
    auto s = stake_root::summary_after_block(all, {}, 1, reg);
    benchmark::DoNotOptimize(stake_root::stake_root(*s));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SummaryAllTop)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A quarter of the stakes in `rest`.
void BM_SummaryTopAndRest(benchmark::State& state) {
  const auto all = stakes(static_cast<uint64_t>(state.range(0)));
  const std::size_t cut = all.size() * 3 / 4;
  const std::span<const StakeEntry> top(all.data(), cut), rest(all.data() + cut, all.size() - cut);
  const RegistryPart reg = delegation::empty_registry_part();
  for (auto _ : state) {
    auto s = stake_root::summary_after_block(top, rest, 1, reg);
    benchmark::DoNotOptimize(stake_root::stake_root(*s));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SummaryTopAndRest)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_Leaves(benchmark::State& state) {
  const auto all = stakes(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state)
    for (const auto& e : all) benchmark::DoNotOptimize(stake_root::stake_leaf(e));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Leaves)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The floor for the leaves: one plain SHA-256 over each leaf's 356 bytes
// plus the 64-byte tag block.
void BM_BareSha256OfLeafSizedInputs(benchmark::State& state) {
  const Bytes input(64 + stake_root::kStakeLeafBytes, 0x5a);
  for (auto _ : state)
    for (int64_t i = 0; i < state.range(0); ++i) {
      common::hash::Sha256 h;
      benchmark::DoNotOptimize(h.update(input).finish());
    }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareSha256OfLeafSizedInputs)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_SumTree(benchmark::State& state) {
  std::vector<stake_root::SumItem> items;
  for (int64_t i = 0; i < state.range(0); ++i) items.push_back({common::hash::sha256(Bytes{1}), 1});
  for (auto _ : state) benchmark::DoNotOptimize(stake_root::sum_root(items));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SumTree)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallwick::consensus
