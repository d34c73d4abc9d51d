// The RPC's work and overview answers beside the bare calls they make, in
// turns in one run:
// - getblocktemplate over a node whose mempool holds about 1 MB of payments,
//   beside the bare build_block_template on the same tip under the same
//   locks (goal: at most 1.05 x);
// - getblockchaininfo through rpc::call beside its reads done by hand
//   (goal: at most 1.2 x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/node_bench_support.h"
#include "components/common/address.h"
#include "components/common/clock.h"
#include "components/node/rpc/rpc.h"
#include "components/node/services/tip_services.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template.h"

using namespace tallwick;
using namespace tallwick::node;
namespace nt = tallwick::node::chain::testing;
namespace json = common::json;

namespace {

// Takes the chain by value and moves it into a new node, so the caller's copy is spent and the
// chain is then reached through net->node(). The key is the same fixed 32 bytes on each run, and a
// failed setup aborts, since no figure would mean anything after it.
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
  nt::TemplateMiner* miner = nullptr;
  std::shared_ptr<Connections> net;
};

// Built on the first call and kept until the process ends: the static pointer is never freed, so
// later calls skip the replay and the filling.
Full& full() {
  static Full* f = [] {
    nt::TemplateMiner& m = bench::split_coin_miner();
    chain::Chain c = nt::memory_chain(nt::regtest_params());
    // Starts at 1 because the fresh chain must already hold the block at height 0. Going up by
    // height puts each parent in place before its child, and each block is stored with its own
    // header time rather than the current one.
    for (uint64_t h = 1; h < m.chain().active().size(); ++h) {
      auto blk = m.chain().load_block(m.chain().active()[h]);
      if (!blk || !*blk || !chain::store_block(c, **blk, (*blk)->header.time)) std::abort();
    }
    auto* out = new Full{&m, wrap(std::move(c))};
    Node& node = out->net->node();
    // Payments come from the miner, but both callbacks look at the node's pool, so the filling is
    // measured where the payments land. An empty string reports an accepted payment, any other
    // text the reason it was refused.
    bench::fill_pool(
        m,
        [&](const consensus::Transaction& t) {
          auto r = node.submit_transaction(t);
          return r ? std::string() : r.error().text();
        },
        [&] { return node.mempool.with_lock([](const Mempool& p) { return p.bytes(); }); });
    return out;
  }();
  return *f;
}

void BM_GetBlockTemplateBesideBareBuild(benchmark::State& state) {
  Full& f = full();
  Node& node = f.net->node();
  const Hash32 payout = f.miner->payout();
  // Encoded once, outside the timing; the RPC side gets the payout as an address while the bare
  // side uses the raw hash.
  const std::vector<json::Value> params = {
      json::Value::string(common::address::encode(node.params().address_prefix, payout).value())};
  bench::Paired time;
  std::size_t txs = 0;
  for (auto _ : state) {
    time.ours([&] {
      auto a = rpc::call(*f.net, "getblocktemplate", params);
      if (!a) {
        std::fprintf(stderr, "%s\n", a.error().text().c_str());
        std::abort();
      }
    });
    time.bare([&] {
      // Chain first, then mempool, the same order as in the other benchmark below. Both locks are
      // held until the lambda returns, so their cost is part of the bare time.
      Guarded<chain::Chain>::Lock c(node.chain);
      Guarded<Mempool>::Lock pool(node.mempool);
      auto b = chain::build_block_template(*c, *pool, payout, common::unix_now(), {}, 0, {});
      if (!b) std::abort();
      txs = b->transactions.size();
      benchmark::DoNotOptimize(b->header.merkle_root.data());
    });
  }
  time.report(state, "rpc", "bare_build", static_cast<double>(state.iterations()), 1e3, "ms");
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
  // Calls are timed in batches, as one is very short. With 3 iterations each side makes 3 x 2,000
  // = 6,000 calls, the count given to the report.
  constexpr int kBatch = 2'000;
  bench::Paired time;
  for (auto _ : state) {
    time.ours([&] {
      for (int i = 0; i < kBatch; ++i) {
        auto a = rpc::call(*net, "getblockchaininfo", none);
        if (!a) std::abort();
        benchmark::DoNotOptimize(a->members().data());
      }
    });
    time.bare([&] {
      for (int i = 0; i < kBatch; ++i) {
        // These two reads take the whole node and run before either lock is held; the locks below
        // cover just the reads through c and pool.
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
    });
  }
  time.report(state, "rpc", "bare", static_cast<double>(state.iterations()) * kBatch, 1e6, "us");
}

}  // namespace

// The iteration count is fixed, so the library runs the body once, and the setup before the loop
// stays out of the timings.
BENCHMARK(BM_GetBlockTemplateBesideBareBuild)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GetBlockchainInfoRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
