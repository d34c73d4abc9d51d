// The reward of one block as the chain store computes it for every block it
// connects: the voter draw over stake sets of growing size with five votes,
// and the issued total the light client needs for each block's reserve.
#include <benchmark/benchmark.h>

#include <limits>

#include "components/consensus/model/subsidy.h"
#include "components/consensus/stake/reward.h"

using namespace tallwick;
using namespace tallwick::consensus;

namespace {

StakeSet stakes(std::size_t n) {
  StakeSet s;
  s.entries.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& e = s.entries[i];
    for (int k = 0; k < 4; ++k) e.outpoint.txid[k] = static_cast<uint8_t>(i >> (8 * (3 - k)));
    e.amount = 1'000 * 100'000'000ULL + i;
    e.reward_lock[0] = static_cast<uint8_t>(i);
    if (i % 3 == 0) {
      e.vote_key[0] = 1;  // delegated
      e.commission = 500;
    }
  }
  return s;
}

void BM_VoterRewards(benchmark::State& state) {
  const StakeSet set = stakes(static_cast<std::size_t>(state.range(0)));
  const Params& p = Params::for_network(Network::Mainnet);
  const Hash32 seed{};
  std::vector<Vote> votes;
  for (const auto& e : vote::draw_voters(set, seed, 5)) votes.push_back(Vote{e.outpoint, {}, 1, 0, {}});
  const auto share = subsidy::finder_share(1, p);
  const reward::MissedAttestation none = [](const OutPoint&) { return false; };
  for (auto _ : state) {
    VoterRewards v = reward::voter_rewards(set, seed, votes, share.stakers, 0, p, none);
    benchmark::DoNotOptimize(reward::split_by_commission(v));
    benchmark::DoNotOptimize(reward::scaled_finder_share(v, share.finder));
  }
}
BENCHMARK(BM_VoterRewards)->Arg(100)->Arg(10'000)->Arg(1'000'000);

void BM_IssuedThrough(benchmark::State& state) {
  const Params& p = Params::for_network(Network::Mainnet);
  uint64_t h = 60'000'000;
  for (auto _ : state) benchmark::DoNotOptimize(subsidy::issued_through(h++, p));
}
BENCHMARK(BM_IssuedThrough);

}  // namespace
