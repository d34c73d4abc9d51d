// A node process started empty syncs a regtest chain from another over
// loopback: the headers without proofs, the same headers with proofs, then
// the blocks. Beside it, in this process, the bare work the sync stands
// for: both passes of the presync over the same headers with no network,
// and store_block of the same blocks into a fresh store. Each figure is
// printed as a ratio of its bare part, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "components/node/peers/connections_testing.h"
#include "components/node/switch/chain_switch_testing.h"
#include "components/node/sync/presync.h"
#include "components/node/templates/template_testing.h"
#include "tests/net/net_process.h"

using namespace tallwick;
using namespace tallwick::node;
using Steady = std::chrono::steady_clock;
namespace ct = chain::testing;

namespace {

constexpr uint64_t kBlocks = 2'000;

const std::vector<consensus::Block>& blocks() {
  static const auto* b = [] {
    auto* m = new ct::TemplateMiner;
    if (!m->mine(kBlocks)) std::abort();
    auto* out = new std::vector<consensus::Block>;
    for (uint64_t h = 1; h < m->chain().active().size(); ++h)
      out->push_back(*m->chain().load_block(m->chain().active()[h]).value());
    return out;
  }();
  return *b;
}

double seconds_since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// Both passes of the presync over every header, 2,000 at a time, against
// a store at genesis.
double bare_presync() {
  chain::Chain c = ct::memory_chain(ct::regtest_params());
  const auto& bs = blocks();
  const auto t0 = Steady::now();
  auto s = presync::start(c, bs.front().header.prev_id, {}, bs.back().header.time);
  if (!s) std::abort();
  for (std::size_t at = 0; at < bs.size(); at += 2'000) {
    std::vector<consensus::HeaderWithHash> hs;
    std::vector<BlockId> ids;
    for (std::size_t i = at; i < std::min(bs.size(), at + 2'000); ++i) {
      hs.push_back({bs[i].header, bs[i].proof.hash()});
      ids.push_back(bs[i].id());
    }
    presync::prepare_answer(*s, c, ids);
    if (!presync::follow_headers(*s, hs, at + 2'000 < bs.size(), c.params(), bs.back().header.time))
      std::abort();
  }
  if (!std::holds_alternative<chain::plan::GetProofHeaders>(chain::plan_sync_from_peer(*s, c))) std::abort();
  for (std::size_t at = 0; at < bs.size(); at += 2'000) {
    std::vector<consensus::HeaderWithProof> es;
    std::vector<BlockId> ids;
    for (std::size_t i = at; i < std::min(bs.size(), at + 2'000); ++i) {
      es.push_back({bs[i].header, bs[i].proof});
      ids.push_back(bs[i].id());
    }
    presync::prepare_answer(*s, c, ids);
    if (!presync::handle_headers(*s, es, c.pow_engines(), c.spare_pow_engines(), c.params(),
                                 bs.back().header.time))
      std::abort();
  }
  return seconds_since(t0);
}

double bare_store() {
  chain::Chain c = ct::memory_chain(ct::regtest_params());
  const auto t0 = Steady::now();
  for (const auto& b : blocks())
    if (!chain::store_block(c, b, b.header.time)) std::abort();
  return seconds_since(t0);
}

// The time from the late node's start to its tip being the source's.
double process_sync() {
  net_test::TempDir dir;
  {
    std::filesystem::create_directories(dir.path() / "a");
    auto c = chain::Chain::open_at(dir.path() / "a" / "chain", ct::regtest_params());
    if (!c) std::abort();
    for (const auto& b : blocks())
      if (!chain::store_block(*c, b, b.header.time)) std::abort();
  }
  net_test::NodeProcess a(dir.path() / "a", "127.210.0.1");
  if (!a.started()) std::abort();
  const std::string tip = hex::encode(blocks().back().id());
  const auto t0 = Steady::now();
  net_test::NodeProcess d(dir.path() / "d", "127.211.0.1", {"--dial", a.addr().to_string()});
  if (!d.started()) std::abort();
  auto tip_of = [&] {
    auto r = d.call("getbestblockhash");
    const common::json::Value* v = r ? r->find("result") : nullptr;
    return v ? common::json::as_string(*v).value_or("") : std::string();
  };
  if (!node::testing::eventually([&] { return tip_of() == tip; }, std::chrono::minutes(10))) std::abort();
  return seconds_since(t0);
}

void SyncProcessToProcess(benchmark::State& state) {
  (void)blocks();
  double sync = 0, presync = 0, store = 0;
  for (auto _ : state) {
    sync += process_sync();
    presync += bare_presync();
    store += bare_store();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["blocks"] = static_cast<double>(kBlocks);
  state.counters["sync_s"] = sync / n;
  state.counters["bare_presync_s"] = presync / n;
  state.counters["bare_store_s"] = store / n;
  state.counters["sync_vs_presync_plus_store"] = sync / (presync + store);
  state.counters["presync_share"] = presync / sync;
}
BENCHMARK(SyncProcessToProcess)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
