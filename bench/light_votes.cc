// The light client's vote check of each block (the voter set and banned
// keys taken from the stored period state once per period, then the
// block's outcome) beside the bare check_block_votes of the same votes
// against the test chain's voter set for the parent, in one run, as a ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

#include "bench/side_by_side.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"
#include "components/light/period_chain_testing.h"
#include "components/light/source.h"

using namespace tallwick;

namespace {

using light::testing::PeriodChain;

constexpr uint64_t kFirst = 200;  // children 200 .. 259
constexpr uint64_t kLast = 259;

struct Inputs {
  PeriodChain chain;
  std::map<uint64_t, light::PeriodState> states;  // by period start
};

Inputs& inputs() {
  static Inputs* made = [] {
    auto* in = new Inputs;
    in->chain.grow_to(kLast + 2);
    if (!in->chain.failures().empty()) std::abort();
    const auto& p = in->chain.chain().params();
    light::PeriodState s = light::PeriodState::genesis();
    in->states[0] = s;
    for (uint64_t at = p.stake_period; at <= kLast; at += p.stake_period) {
      light::Derivation d = in->chain.derive(at, s);
      if (d.kind != light::Derivation::Kind::Derived) std::abort();
      s = std::move(d.state);
      in->states[at] = s;
    }
    return in;
  }();
  return *made;
}

// As the follow step does it: one context per period start (the snapshot
// governing the parent's height), then each block.
uint64_t light_checks(Inputs& in) {
  auto& c = in.chain.chain();
  const auto& p = c.params();
  std::map<uint64_t, std::pair<consensus::StakeSet, std::set<BlsKey48>>> contexts;
  uint64_t sum = 0;
  for (uint64_t h = kFirst; h <= kLast; ++h) {
    const auto snap = consensus::stake::voting_snapshot_height(h - 1, p);
    std::pair<consensus::StakeSet, std::set<BlsKey48>> ctx;
    if (snap.active) {
      auto it = contexts.find(snap.snapshot_height);
      if (it == contexts.end()) {
        const light::PeriodState& state = in.states.at(snap.snapshot_height);
        std::set<BlsKey48> banned;
        if (state.ffg) banned.insert(state.ffg->banned.begin(), state.ffg->banned.end());
        it = contexts.emplace(snap.snapshot_height, std::make_pair(light::voter_set_of_state(state), banned))
                 .first;
      }
      ctx = it->second;
    }
    const auto& parent = c.at(h - 1);
    const auto& child = c.at(h).block;
    const light::ParentContext pc{parent.id, parent.seed, parent.block.header.time};
    sum += light::vote_outcome(pc, child.header, child.votes, consensus::StakeChanges::of_block(child),
                               ctx.second, ctx.first, p);
  }
  return sum;
}

uint64_t bare_checks(Inputs& in) {
  auto& c = in.chain.chain();
  const auto& p = c.params();
  uint64_t sum = 0;
  for (uint64_t h = kFirst; h <= kLast; ++h) {
    const auto& parent = c.at(h - 1);
    const auto& child = c.at(h).block;
    const consensus::StakeSet voters = c.voters_at(parent);
    const auto o =
        consensus::vote::check_block_votes(child.votes, parent.id, parent.seed, parent.block.header.time,
                                           child.header.time, voters, voters.snapshot, p);
    sum += o ? static_cast<uint64_t>(*o) : 3;
  }
  return sum;
}

void BM_VoteChecksPerBlock(benchmark::State& st) {
  Inputs& in = inputs();
  if (light_checks(in) != bare_checks(in)) {
    st.SkipWithError("the light outcomes differ from the bare ones");
    return;
  }
  double light_s = 0, bare_s = 0;
  for (auto _ : st) {
    light_s += bench::seconds_of([&] { benchmark::DoNotOptimize(light_checks(in)); });
    bare_s += bench::seconds_of([&] { benchmark::DoNotOptimize(bare_checks(in)); });
  }
  const double blocks = static_cast<double>(st.iterations() * (kLast - kFirst + 1));
  st.counters["light_us_per_block"] = light_s / blocks * 1e6;
  st.counters["bare_us_per_block"] = bare_s / blocks * 1e6;
  st.counters["ratio"] = light_s / bare_s;
}
BENCHMARK(BM_VoteChecksPerBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
