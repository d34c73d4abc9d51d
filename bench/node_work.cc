// The RPC's work and overview answers beside the bare calls they make, in
// turns in one run:
// - getblocktemplate over a node whose mempool holds about 1 MB of payments,
//   beside the bare build_block_template on the same tip under the same
//   locks (goal: at most 1.05 x);
// - getblockchaininfo through rpc::call beside its reads done by hand
//   (goal: at most 1.2 x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "components/common/address.h"
#include "components/common/clock.h"
#include "components/node/rpc/rpc.h"
#include "components/node/services/tip_services.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template.h"
#include "components/node/templates/template_testing.h"

using namespace tallwick;
using namespace tallwick::node;
using Steady = std::chrono::steady_clock;
namespace nt = tallwick::node::chain::testing;
namespace json = common::json;

namespace {

constexpr std::size_t kOutputsPerSplit = 300;

std::shared_ptr<Connections> wrap(chain::Chain c) {
  ByteArray<32> k;
  k.fill(0x45);
  auto node = Node::create(std::move(c), transport::StaticKey::from_secret(platform::noise::Secret32(k)));
  if (!node) std::abort();
  auto net = Connections::create(*node);
  if (!net) std::abort();
  return *net;
}

// The miner's chain carried into a node, then about 1 MB of payments
// submitted to the node's own mempool.
struct Full {
  std::unique_ptr<nt::TemplateMiner> miner;
  std::shared_ptr<Connections> net;
};

Full& full() {
  static Full* f = [] {
    auto* out = new Full;
    out->miner = std::make_unique<nt::TemplateMiner>();
    nt::TemplateMiner& m = *out->miner;
    if (!m.mine(120)) std::abort();
    for (const auto& coin : m.spendable()) {
      consensus::Transaction t;
      const uint64_t part = (coin.second.output.amount - 100'000) / kOutputsPerSplit;
      for (std::size_t i = 0; i < kOutputsPerSplit; ++i)
        t.outputs.push_back(consensus::testing::pay_output(part, m.payout()));
      if (!m.mempool().admit(m.wallet().sign(t, {coin}), m.chain())) std::abort();
    }
    const uint64_t now = m.next_now();
    auto b = m.build(now);
    if (!b || !m.submit(std::move(*b), now)) std::abort();
    chain::Chain c = nt::memory_chain(nt::regtest_params());
    for (uint64_t h = 1; h < m.chain().active().size(); ++h) {
      auto blk = m.chain().load_block(m.chain().active()[h]);
      if (!blk || !*blk || !chain::store_block(c, **blk, (*blk)->header.time)) std::abort();
    }
    out->net = wrap(std::move(c));
    Node& node = out->net->node();
    for (const auto& coin : m.spendable()) {
      if (node.mempool.with_lock([](const Mempool& p) { return p.bytes(); }) >= 1'000'000) break;
      if (coin.second.coinbase) continue;
      if (auto r = node.submit_transaction(m.pay(coin, 10'000, 1'000)); !r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        std::abort();
      }
    }
    return out;
  }();
  return *f;
}

void BM_GetBlockTemplateBesideBareBuild(benchmark::State& state) {
  Full& f = full();
  Node& node = f.net->node();
  const Hash32 payout = f.miner->payout();
  const std::vector<json::Value> params = {
      json::Value::string(common::address::encode(node.params().address_prefix, payout).value())};
  double ours = 0, bare = 0;
  std::size_t txs = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    auto a = rpc::call(*f.net, "getblocktemplate", params);
    ours += std::chrono::duration<double>(Steady::now() - t0).count();
    if (!a) {
      std::fprintf(stderr, "%s\n", a.error().text().c_str());
      std::abort();
    }
    t0 = Steady::now();
    {
      Guarded<chain::Chain>::Lock c(node.chain);
      Guarded<Mempool>::Lock pool(node.mempool);
      auto b = chain::build_block_template(*c, *pool, payout, common::unix_now(), {}, 0, {});
      if (!b) std::abort();
      txs = b->transactions.size();
      benchmark::DoNotOptimize(b->header.merkle_root.data());
    }
    bare += std::chrono::duration<double>(Steady::now() - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rpc_ms"] = ours / n * 1e3;
  state.counters["bare_build_ms"] = bare / n * 1e3;
  state.counters["ratio"] = ours / bare;
  state.counters["txs"] = static_cast<double>(txs);
}

void BM_GetBlockchainInfoRoundTrip(benchmark::State& state) {
  auto net = wrap(nt::memory_chain(nt::regtest_params()));
  Node& node = net->node();
  Hash32 lock{};
  lock.fill(0x46);
  const std::vector<json::Value> gen = {
      json::Value::u64(20),
      json::Value::string(common::address::encode(node.params().address_prefix, lock).value())};
  if (!rpc::call(*net, "generatetoaddress", gen)) std::abort();
  const std::vector<json::Value> none;
  constexpr int kBatch = 2'000;
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    for (int i = 0; i < kBatch; ++i) {
      auto a = rpc::call(*net, "getblockchaininfo", none);
      if (!a) std::abort();
      benchmark::DoNotOptimize(a->members().data());
    }
    ours += std::chrono::duration<double>(Steady::now() - t0).count();
    t0 = Steady::now();
    for (int i = 0; i < kBatch; ++i) {
      const bool gap = check_finality_gap(node);
      const ClockLag lag = node.clock_lag();
      Guarded<chain::Chain>::Lock c(node.chain);
      Guarded<Mempool>::Lock pool(node.mempool);
      const chain::IndexEntry* tip = c->index_entry(c->tip());
      auto signals = c->upgrade_signals();
      auto fin = chain::final_height(*c);
      benchmark::DoNotOptimize(gap);
      benchmark::DoNotOptimize(lag);
      benchmark::DoNotOptimize(tip);
      benchmark::DoNotOptimize(signals.data());
      benchmark::DoNotOptimize(fin);
      benchmark::DoNotOptimize(pool->size());
    }
    bare += std::chrono::duration<double>(Steady::now() - t0).count();
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["rpc_us"] = ours / n * 1e6;
  state.counters["bare_us"] = bare / n * 1e6;
  state.counters["ratio"] = ours / bare;
}

}  // namespace

BENCHMARK(BM_GetBlockTemplateBesideBareBuild)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GetBlockchainInfoRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
