// One service-node round over a tip whose 25 drawn voters are nearly all
// the service key's stakes, in ms, beside the bare signatures of the same
// due votes in the same run (the round must fit its 250 ms period with room
// to spare: "period_share" is its time over 250 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/node_bench_support.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/stake/vote.h"
#include "components/node/services/node.h"
#include "components/node/services/service_round.h"
#include "components/node/services/tip_summaries.h"
#include "components/node/switch/chain_switch_testing.h"

using namespace tallwick;
using namespace tallwick::node;
namespace ct = tallwick::node::chain::testing;

namespace {

// All under the staker's one finality key.
constexpr std::size_t kOwnStakes = 20;

struct Voting {
  std::shared_ptr<Node> node;
  consensus::testing::TestKey key;
};

// The regtest branch to 152, 20 stakes of one staker (what the miner can
// fund), then 50 blocks, past the branch's stake at 200, so
// that 25 stakes are old enough and in the voter snapshot.
Voting& voting() {
  static Voting* v = [] {
    ct::BranchMaker m;
    m.grow_to(152);
    const auto& key = m.staker(1);
    for (std::size_t i = 0; i < kOwnStakes; ++i)
      if (!m.grow_with_evidence({},
                                {m.stake_tx(key, consensus::ffg_testing::bls_key(22), ct::kStakeAmount)})) {
        std::fprintf(stderr, "%s\n", m.failures().back().c_str());
        std::abort();
      }
    m.grow_to(m.chain().height() + 50);
    if (!m.failures().empty()) std::abort();
    chain::Chain c = ct::memory_chain(ct::regtest_params());
    for (const consensus::Block& b : m.active_blocks())
      if (!chain::store_block(c, b, b.header.time)) std::abort();
    const uint64_t tip_time = c.index_entry(c.tip())->header.time;
    ByteArray<32> k;
    k.fill(0x47);
    auto node = Node::create(std::move(c), transport::StaticKey::from_secret(platform::noise::Secret32(k)),
                             [tip_time] { return tip_time + 60; });
    if (!node) std::abort();
    return new Voting{*node, key};
  }();
  return *v;
}

void ServiceRoundBesideBareSigning(benchmark::State& state) {
  Voting& v = voting();
  Node& node = *v.node;
  const auto key = v.key;
  ServiceRound round(
      key.pub, [key](const Hash32& h) -> std::optional<Sig64> { return consensus::testing::sign(key, h); },
      [] { return PeerPresence{}; });
  ServiceNode record(ServiceNodeSettings{}, ServiceNodeStatus{});
  const uint32_t magic = consensus::vote::magic_u32(node.params());
  const chain::BlockId tip = node.chain.with_lock([](chain::Chain& c) { return c.tip(); });
  std::vector<consensus::OutPoint> due;
  std::size_t drawn = 0;
  node.chain.with_lock([&](chain::Chain& c) {
    auto voters = chain::tip_voters(node, c);
    if (!voters || !voters->voters) std::abort();
    drawn = voters->voters->size();
    for (const auto& s : *voters->voters)
      if (s.vote_key == key.pub) due.push_back(s.outpoint);
  });
  bench::Paired time;
  uint64_t signed_before = 0, signed_votes = 0;
  for (auto _ : state) {
    node.vote_pool.with_lock([](Node::VotePool& p) { p.clear(); });
    time.ours([&] { round.run_round(node, record); });
    time.bare([&] {
      for (const consensus::OutPoint& stake : due)
        benchmark::DoNotOptimize(
            consensus::testing::sign(key, consensus::vote::vote_sighash(magic, stake, tip, 1, 0)));
    });
    const uint64_t now_signed = record.status().signed_votes;
    signed_votes = now_signed - signed_before;
    signed_before = now_signed;
  }
  if (signed_votes != due.size()) std::abort();
  const double n = static_cast<double>(state.iterations());
  time.report(state, "round", "bare_sign", n, 1e3, "ms");
  state.counters["period_share"] = state.counters["round_ms"] / 250.0;
  state.counters["drawn"] = static_cast<double>(drawn);
  state.counters["due"] = static_cast<double>(due.size());
}

}  // namespace

BENCHMARK(ServiceRoundBesideBareSigning)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_MAIN();
