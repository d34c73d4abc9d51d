// Deriving one voter period (the ten blocks of a regtest period holding a
// delegation and an unstake, replayed through the chain's stake, finality,
// registry and reward steps) beside the bare stake-root computation of the
// same period from the full node's kept state, and beside the finality
// steps of the same blocks, in one run, as ratios.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/side_by_side.h"
#include "components/consensus/stake/ffg_block.h"
#include "components/consensus/stake/ffg_chain_view_testing.h"
#include "components/consensus/stake/ffg_committees.h"
#include "components/consensus/stake/registry_steps.h"
#include "components/light/derive.h"
#include "components/light/period_chain_testing.h"

using namespace tallwick;

namespace {

using light::testing::PeriodChain;

constexpr uint64_t kPeriodStart = 260;  // the period 250 .. 259

struct Inputs {
  PeriodChain chain;
  consensus::MemoryChainView view;
  light::PeriodState previous;
};

light::Derivation derive(Inputs& in, uint64_t h, const light::PeriodState& prev) {
  auto& c = in.chain.chain();
  const auto period = in.chain.inputs_of(h);
  return light::derive_period(prev, period.tails, period.txs, period.voters, h,
                              c.at(h).block.header.stake_root, in.view, c.params());
}

Inputs& inputs() {
  static Inputs* made = [] {
    auto* in = new Inputs;
    in->chain.grow_to(kPeriodStart + 1);
    auto& c = in->chain.chain();
    if (!in->chain.failures().empty()) std::abort();
    in->view = in->chain.view();
    in->previous = in->chain.state_at(kPeriodStart - c.params().stake_period);
    return in;
  }();
  return *made;
}

// The stake root of the period's first block from the node's state after
// its parent: the stakes annotated, the voter set, the lists and the summary.
Hash32 bare_root(consensus::chain_testing::Chain& c, uint64_t h) {
  const auto& parent = c.at(h - 1).state;
  consensus::DelegationState registry = c.at(h).registry_before_records;
  consensus::StateRegistry reg(registry);
  std::vector<consensus::StakeEntry> annotated;
  for (const auto& e : parent.stakes.entries) annotated.push_back(consensus::deleg::annotate_stake(reg, e));
  const auto voting = consensus::stake::build_voting_set(annotated, h + c.params().stake_period, c.params());
  auto lists = consensus::stake_root::period_lists(std::move(annotated), voting, nullptr);
  const auto [root, count] =
      consensus::delegation::registry_root(consensus::delegation::registry_summary(registry));
  const consensus::RegistryPart part{root, c.at(h).summary->ffg, parent.created, count};
  const auto s =
      consensus::stake_root::summary_after_block(lists.top, lists.rest, lists.active ? 1 : 0, part);
  if (!s) std::abort();
  return consensus::stake_root::stake_root(*s);
}

// The finality steps of the same blocks alone (their attestation
// signatures are most of a derivation's work), from the same state.
void finality_steps(Inputs& in, uint64_t h) {
  auto& c = in.chain.chain();
  const uint64_t P = c.params().stake_period;
  consensus::FfgState ffg = *in.previous.ffg;
  for (uint64_t m = h - P; m < h; ++m) {
    const auto& b = c.at(m).block;
    if (m > h - P) {
      consensus::Block e;
      e.attestations = b.attestations;
      if (!consensus::ffg_state::enter_block(ffg, c.params(), m, e, in.view, nullptr, true)) std::abort();
    } else {
      const auto source = consensus::MemoryCommitteeSource::for_height(ffg, c.params(), m, in.view);
      for (const auto& a : b.attestations)
        if (!consensus::ffg_state::apply_attestation(ffg, c.params(), m, a, in.view, source, true))
          std::abort();
    }
    std::vector<consensus::FfgBurn> burns;
    if (!consensus::ffg_state::finish_block(ffg, c.params(), m, b, burns, true)) std::abort();
  }
  benchmark::DoNotOptimize(ffg.root());
}

void BM_DerivePeriod(benchmark::State& state) {
  Inputs& in = inputs();
  auto& c = in.chain.chain();
  double derived = 0, bare = 0, ffg = 0;
  for (auto _ : state) {
    ffg += bench::seconds_of([&] { finality_steps(in, kPeriodStart); });
    derived += bench::seconds_of([&] {
      if (derive(in, kPeriodStart, in.previous).kind != light::Derivation::Kind::Derived) std::abort();
    });
    bare += bench::seconds_of([&] { benchmark::DoNotOptimize(bare_root(c, kPeriodStart)); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["derive_ms"] = 1e3 * derived / n;
  state.counters["bare_root_ms"] = 1e3 * bare / n;
  state.counters["finality_ms"] = 1e3 * ffg / n;
  state.counters["ratio"] = derived / bare;
  state.counters["ratio_to_finality"] = derived / ffg;
}
BENCHMARK(BM_DerivePeriod)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
