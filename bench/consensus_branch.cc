// Following a header branch header by header, and counting activation
// signals over whole windows: the paths of headers-first synchronisation and
// of every block template.
#include <benchmark/benchmark.h>

#include <vector>

#include "components/consensus/model/activation.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/branch.h"
#include "components/consensus/stake/genesis.h"

using namespace tallwick;
using namespace tallwick::consensus;

namespace {

const Params& regtest() { return Params::for_network(Network::Regtest); }

BranchState from_genesis() {
  const BlockHeader g = genesis::genesis_block(regtest()).header;
  const BlockId id = genesis::genesis_id(regtest());
  PowHistory history;
  (void)history.push_header(g, 0, id);
  const AlgoEntry times[] = {{g.time, g.bits, 0}};
  return branch::new_branch_state(g, id, 0, history, times);
}

ChainLookup genesis_only() {
  return [](uint64_t h) -> std::optional<BlockId> {
    if (h != 0) return std::nullopt;
    return genesis::genesis_id(regtest());
  };
}

// A run of ground regtest headers on top of the genesis block.
std::vector<BlockHeader> ground_run(std::size_t n) {
  std::vector<BlockHeader> out;
  BranchState s = from_genesis();
  const Hash32 proof_hash = PowProof::native().hash();
  for (std::size_t i = 0; i < n; ++i) {
    BlockHeader h;
    h.version = 5;
    h.prev_id = s.tip_id;
    h.time = s.tip.time + 120;
    h.bits = regtest().pow_limit_bits[0];
    (void)pow::grind_nonce(h, regtest());
    (void)branch::extend_branch(s, h, proof_hash, h.time, regtest(), genesis_only());
    out.push_back(h);
  }
  return out;
}

void BM_ExtendBranch(benchmark::State& state) {
  const std::vector<BlockHeader> run = ground_run(2200);  // passes a seed block
  const BranchState start = from_genesis();
  const ChainLookup chain = genesis_only();
  const Hash32 proof_hash = PowProof::native().hash();
  for (auto _ : state) {
    BranchState s = start;
    for (const BlockHeader& h : run)
      benchmark::DoNotOptimize(branch::extend_branch(s, h, proof_hash, h.time, regtest(), chain));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(run.size()));
}
BENCHMARK(BM_ExtendBranch)->Unit(benchmark::kMillisecond);

// An in-memory active chain where every other block signals bit 1.
class VectorChain : public ActivationChain {
 public:
  explicit VectorChain(uint64_t length) : length_(length) {}
  Result<std::optional<BlockId>, ActivationChainError> active_hash_at(uint64_t h) const override {
    if (h >= length_) return std::optional<BlockId>();
    BlockId id{};
    for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(h >> (8 * i));
    return std::optional<BlockId>(id);
  }
  Result<std::optional<uint32_t>, ActivationChainError> header_version(const BlockId& id) const override {
    return std::optional<uint32_t>(5u | ((id[0] & 1) ? 1u << 9 : 0u));
  }

 private:
  uint64_t length_;
};

// A main-net rule that keeps failing to lock in: every window is counted in
// full.
void BM_RuleStateFullWindows(benchmark::State& state) {
  const Params& p = Params::for_network(Network::Mainnet);
  const uint64_t windows = static_cast<uint64_t>(state.range(0));
  VectorChain chain(windows * p.activation_window);
  const ActivationRule rule{0, kNeverHeight, kNeverHeight, 1};
  for (auto _ : state)
    benchmark::DoNotOptimize(activation::rule_state(rule, windows * p.activation_window, p, chain));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>((windows - 1) * p.activation_window));
}
BENCHMARK(BM_RuleStateFullWindows)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
