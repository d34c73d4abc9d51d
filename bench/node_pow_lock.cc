// Proof-of-work checks of a batch of RandomX headers on one thread, as the
// header presync runs them through the node's shared engines, while another
// thread connects regtest blocks full of payments into the same chain;
// beside it the same two jobs one after the other in the same run. The
// ratio is the time of both at once over the time of both in turn: near 1
// while connecting holds the engines, near max/sum once it takes them only
// for its lookups.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "components/node/store/chain_testing.h"
#include "components/node/store/pow_contexts.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"

using namespace tallwick;
using namespace tallwick::node::chain;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBlocks = 300;
constexpr std::size_t kPayments = 40;
constexpr std::size_t kHeaders = 8;

const std::vector<consensus::Block>& blocks() {
  static const auto* made = [] {
    testing::BranchMaker b;
    b.set_payments(kPayments);
    b.grow_to(kBlocks);
    if (!b.failures().empty()) std::abort();
    return new std::vector<consensus::Block>(b.active_blocks());
  }();
  return *made;
}

Hash32 seed() {
  Hash32 s{};
  s.fill(0x5e);
  return s;
}

Bytes header_blob(std::size_t i) {
  Bytes h(217);
  for (std::size_t j = 0; j < h.size(); ++j) h[j] = uint8_t(j * 31 + i);
  return h;
}

// One header's check through a recording context over the chain's engines.
void check_one(Chain& chain, std::size_t i) {
  const uint256_t any = ~uint256_t(0);
  NodePowCheck check(chain.pow_engines());
  if (!check.check_randomx(seed(), header_blob(i), any)) std::abort();
}

// A new chain whose engines already hold the seed's machine.
std::unique_ptr<Chain> fresh_chain() {
  auto c = Chain::load_from_store(std::make_unique<testing::MemoryDb>(), testing::regtest_params());
  if (!c) std::abort();
  auto chain = std::make_unique<Chain>(std::move(*c));
  check_one(*chain, kHeaders);
  return chain;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void connect_all(Chain& chain) {
  for (const auto& b : blocks())
    if (!store_block(chain, b, b.header.time)) std::abort();
}

void check_all(Chain& chain) {
  for (std::size_t i = 0; i < kHeaders; ++i) check_one(chain, i);
}

void BM_PowChecksBesideConnects(benchmark::State& state) {
  blocks();
  double together = 0, in_turn = 0, connect = 0, checks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto first = fresh_chain();
    auto second = fresh_chain();
    state.ResumeTiming();
    auto t0 = Clock::now();
    std::thread checker([&] { check_all(*first); });
    connect_all(*first);
    checker.join();
    const double both = seconds_since(t0);
    state.PauseTiming();
    t0 = Clock::now();
    connect_all(*second);
    const double c = seconds_since(t0);
    t0 = Clock::now();
    check_all(*second);
    const double p = seconds_since(t0);
    state.ResumeTiming();
    together += both;
    in_turn += c + p;
    connect += c;
    checks += p;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["together_s"] = together / n;
  state.counters["in_turn_s"] = in_turn / n;
  state.counters["connect_s"] = connect / n;
  state.counters["checks_s"] = checks / n;
  state.counters["ratio"] = together / in_turn;
}
BENCHMARK(BM_PowChecksBesideConnects)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
