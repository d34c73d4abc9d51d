// The node's own cost on the roads of gossip, each beside its bare baseline
// in the same run: submitting payments beside their bare sanity and input
// checks, and accepting blocks beside storing them alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "components/consensus/rules/validate_tx.h"
#include "components/node/services/node.h"
#include "components/node/templates/template_testing.h"

using namespace tallwick;
using namespace tallwick::node;
using Steady = std::chrono::steady_clock;
namespace nt = tallwick::node::chain::testing;

namespace {

constexpr uint64_t kBase = 130;
constexpr uint64_t kBlocks = 20;

// payments[i] spends paid[i], so the two vectors must stay in the same order and length. The
// blocks continue the chain that base ends.
struct Fixture {
  nt::TemplateMiner miner;
  std::vector<consensus::Block> base;            // heights 1 to kBase
  std::vector<consensus::Transaction> payments;  // on the base tip
  std::vector<std::pair<consensus::OutPoint, consensus::Coin>> paid;
  std::vector<consensus::Block> blocks;  // kBlocks more, each with payments
};

// Copies the active blocks by height, both ends included; starting from 1 leaves out the entry at
// index 0.
std::vector<consensus::Block> active_from(chain::Chain& c, uint64_t from, uint64_t to) {
  std::vector<consensus::Block> out;
  for (uint64_t h = from; h <= to; ++h) out.push_back(*c.load_block(c.active()[h]).value());
  return out;
}

// Built on the first call and never deleted, so references to it stay valid until the process
// ends.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    nt::TemplateMiner& m = out->miner;
    if (!m.mine(kBase)) std::abort();
    out->base = active_from(m.chain(), 1, kBase);
    // The coins are read before any further block is mined, so the payments are valid on a chain
    // that ends at the base tip, which is where the submit benchmark replays them.
    out->paid = m.spendable();
    for (const auto& coin : out->paid) out->payments.push_back(m.pay(coin, 10'000, 2'000));
    // Blocks that each carry a share of the payments.
    std::size_t next = 0;
    for (uint64_t i = 0; i < kBlocks; ++i) {
      // At most two payments go into the pool before each block, 40 over 20 blocks. With 31
      // payments, fifteen blocks would get two, the sixteenth one and the last four none.
      for (std::size_t k = 0; k < 2 && next < out->payments.size(); ++k, ++next)
        if (!m.mempool().admit(out->payments[next], m.chain())) std::abort();
      if (!m.mine(1)) std::abort();
    }
    out->blocks = active_from(m.chain(), kBase + 1, kBase + kBlocks);
    return out;
  }();
  return *f;
}

// Replays the base blocks into a new in-memory chain, passing each block's own time instead of the
// wall clock, so each call ends in the same state.
chain::Chain base_chain() {
  chain::Chain c = nt::memory_chain(nt::regtest_params());
  for (const consensus::Block& b : fixture().base)
    if (!chain::store_block(c, b, b.header.time)) std::abort();
  return c;
}

void SubmitTransaction(benchmark::State& state) {
  Fixture& f = fixture();
  double submit = 0, bare = 0;
  uint64_t count = 0;
  for (auto _ : state) {
    // A new node each pass, because the payments must meet a node that has not seen them. Building
    // it stays outside the timed stretches.
    Node node(base_chain());
    auto t0 = Steady::now();
    for (const consensus::Transaction& t : f.payments)
      if (!node.submit_transaction(t)) std::abort();
    submit += std::chrono::duration<double>(Steady::now() - t0).count();
    consensus::CoinView view;
    // The view is filled before the clock restarts, so the baseline pays for the checks but not
    // for gathering the coins.
    for (const auto& [op, coin] : f.paid) consensus::validate::coin_view_insert(view, op, coin);
    t0 = Steady::now();
    for (const consensus::Transaction& t : f.payments) {
      if (!consensus::validate::check_tx_sanity(t)) std::abort();
      // Checked at height 131, that of the block that would follow the base tip.
      if (!consensus::validate::check_tx_inputs(t, view, kBase + 1, nt::regtest_params())) std::abort();
    }
    bare += std::chrono::duration<double>(Steady::now() - t0).count();
    count += f.payments.size();
  }
  state.counters["submits_per_s"] = static_cast<double>(count) / submit;
  state.counters["bare_checks_per_s"] = static_cast<double>(count) / bare;
  // Time over time, so it is the inverse of the rates: 1,000 submits and 4,000 bare checks a
  // second give 4.
  state.counters["ratio"] = submit / bare;
}

void AcceptBlock(benchmark::State& state) {
  Fixture& f = fixture();
  double accept = 0, store = 0;
  for (auto _ : state) {
    Node node(base_chain());
    // The node and the bare chain start from equal copies and take the blocks in height order,
    // since each block builds on the one before. Timing them in turns, block by block, exposes
    // both to the same machine conditions.
    chain::Chain bare = base_chain();
    for (const consensus::Block& b : f.blocks) {
      auto t0 = Steady::now();
      if (!node.accept_block_at(b, b.header.time)) std::abort();
      accept += std::chrono::duration<double>(Steady::now() - t0).count();
      t0 = Steady::now();
      if (!chain::store_block(bare, b, b.header.time)) std::abort();
      store += std::chrono::duration<double>(Steady::now() - t0).count();
    }
  }
  // Averages are per block, not per pass: 3 passes of 20 blocks divide by 60.
  const double n = static_cast<double>(state.iterations() * f.blocks.size());
  state.counters["accept_ms"] = accept / n * 1e3;
  state.counters["store_ms"] = store / n * 1e3;
  state.counters["ratio"] = accept / store;
}

}  // namespace

// The library's own time column also counts rebuilding the chains on each pass; the counters hold
// the figures to compare.
BENCHMARK(SubmitTransaction)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(AcceptBlock)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
