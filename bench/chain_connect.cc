// Accepting and connecting 1,000 regtest blocks full of payments through the
// chain store, on tmpfs and on the disk (goal: at most 1.3 x the bare
// baseline of the same blocks, measured in the same run); and a
// reorganisation at depths 3, 10 and 30.
//
// The baseline is what no store can do without: the consensus rules' chain
// accepting the same blocks through validate::connect_block over one coin
// set updated in place, plus the store's very batches written again, synced,
// into a bare database in the same folder. Beside it, the share of the
// syncs: the same batches written once more without them.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bare_rocks.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"

using namespace tallwick;
using namespace tallwick::node::chain;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBlocks = 1000;
constexpr std::size_t kPayments = 40;

struct Made {
  std::vector<consensus::Block> main;
  std::vector<std::vector<consensus::Block>> sides;  // forks 3, 10 and 30 below height 100
};

const Made& made() {
  static const Made* m = [] {
    auto* out = new Made;
    testing::BranchMaker b;
    b.set_payments(kPayments);
    b.grow_to(100);
    const auto tip = b.chain().tip().id;
    for (uint64_t depth : {3, 10, 30}) {
      if (!b.go_to(b.chain().at(100 - depth).id)) std::abort();
      out->sides.push_back(b.grow_to(102, depth + 5));
      if (!b.go_to(tip)) std::abort();
    }
    // No more branches: a coin set per block would outgrow the memory.
    b.chain().keep_tip_coins_only();
    b.grow_to(kBlocks);
    if (!b.failures().empty()) {
      std::fprintf(stderr, "%s\n", b.failures().front().c_str());
      std::abort();
    }
    out->main = b.active_blocks();
    return out;
  }();
  return *m;
}

using Batches = std::vector<std::vector<BatchOp>>;

// Keeps a copy of every batch the chain writes.
class RecordingDb final : public ChainDb {
 public:
  explicit RecordingDb(Batches& out) : out_(out) {}
  StoreResult<std::optional<Bytes>> get(uint8_t family, ByteView key) override {
    return db_.get(family, key);
  }
  StoreResult<void> write(std::vector<BatchOp> ops) override {
    out_.push_back(ops);
    return db_.write(std::move(ops));
  }
  StoreResult<KeyValues> scan(uint8_t family) override { return db_.scan(family); }
  BlockReader block_reader() override { return db_.block_reader(); }

 private:
  testing::MemoryDb db_;
  Batches& out_;
};

// The batches of accepting the main blocks into a new store; the same
// whatever store lies below.
const Batches& batches() {
  static const Batches* b = [] {
    auto* out = new Batches;
    auto c = Chain::load_from_store(std::make_unique<RecordingDb>(*out), testing::regtest_params());
    if (!c) std::abort();
    out->clear();
    for (const auto& blk : made().main)
      if (!store_block(*c, blk, blk.header.time)) std::abort();
    return out;
  }();
  return *b;
}

// The batches written into a bare database in `folder`, one write each.
double replay_seconds(const std::filesystem::path& folder, bool sync) {
  std::filesystem::remove_all(folder);
  std::vector<std::string> names(kColumnFamilies.begin(), kColumnFamilies.end());
  double s = 0;
  {
    tallwick::bench::BareWriter w(folder, names);
    std::vector<rocksdb::WriteBatch> wb(batches().size());
    for (std::size_t i = 0; i < wb.size(); ++i)
      for (const BatchOp& op : batches()[i]) {
        auto* h = w.handles.at(op.family);
        const rocksdb::Slice k(reinterpret_cast<const char*>(op.key.data()), op.key.size());
        const rocksdb::Slice v(reinterpret_cast<const char*>(op.value.data()), op.value.size());
        if (!(op.kind == BatchOp::Kind::Put ? wb[i].Put(h, k, v) : wb[i].Delete(h, k)).ok()) std::abort();
      }
    rocksdb::WriteOptions wo;
    wo.sync = sync;
    const auto t0 = Clock::now();
    for (auto& b : wb)
      if (!w.db->Write(wo, &b).ok()) std::abort();
    s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::filesystem::remove_all(folder);
  return s;
}

double bare_seconds(const std::vector<consensus::Block>& blocks) {
  consensus::chain_testing::Chain c(testing::regtest_params());
  c.keep_tip_coins_only();
  const auto t0 = Clock::now();
  for (const auto& b : blocks)
    if (!c.store_and_connect(b)) std::abort();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double store_seconds(const std::filesystem::path& folder, const std::vector<consensus::Block>& blocks) {
  std::filesystem::remove_all(folder);
  auto c = Chain::open_at(folder, testing::regtest_params());
  if (!c) std::abort();
  const auto t0 = Clock::now();
  for (const auto& b : blocks)
    if (!store_block(*c, b, b.header.time)) std::abort();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::filesystem::remove_all(folder);
  return s;
}

void connect_over_bare(benchmark::State& state, const std::filesystem::path& base) {
  const Made& m = made();
  const auto folder = base / ("tw-bench-chain-" + std::to_string(::getpid()));
  const Batches& writes = batches();
  double store = 0, bare = 0, synced = 0, unsynced = 0;
  for (auto _ : state) {
    bare += bare_seconds(m.main);
    const double s = store_seconds(folder, m.main);
    store += s;
    state.SetIterationTime(s);
    synced += replay_seconds(folder, true);
    unsynced += replay_seconds(folder, false);
  }
  const double fsync = std::max(0.0, synced - unsynced);
  std::size_t txs = 0;
  for (const auto& b : m.main) txs += b.transactions.size();
  state.counters["blocks"] = static_cast<double>(m.main.size());
  state.counters["transactions"] = static_cast<double>(txs);
  state.counters["bare_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["baseline_ms"] =
      benchmark::Counter((bare + synced) * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare + synced > 0 ? store / (bare + synced) : 0;
  state.counters["writes"] = static_cast<double>(writes.size());
  state.counters["synced_ms"] = benchmark::Counter(synced * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["unsynced_ms"] = benchmark::Counter(unsynced * 1e3, benchmark::Counter::kAvgIterations);
  // What the syncs take of the store's time, and the store without them
  // over the connect alone.
  state.counters["fsync_share"] = store > 0 ? fsync / store : 0;
  state.counters["ratio_less_fsync"] = bare > 0 ? (store - fsync) / bare : 0;
}

void BM_ConnectOnTmpfsOverBare(benchmark::State& state) { connect_over_bare(state, "/dev/shm"); }
BENCHMARK(BM_ConnectOnTmpfsOverBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ConnectOnDiskOverBare(benchmark::State& state) {
  connect_over_bare(state, std::filesystem::temp_directory_path());
}
BENCHMARK(BM_ConnectOnDiskOverBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The switch to a side branch `depth` blocks deep: its last block's store
// and the whole reorganisation, on tmpfs.
void BM_Reorganise(benchmark::State& state) {
  const Made& m = made();
  const std::size_t which = static_cast<std::size_t>(state.range(0));
  const uint64_t depth = which == 0 ? 3 : which == 1 ? 10 : 30;
  const auto& side = m.sides[which];
  const std::vector<consensus::Block> base(m.main.begin(), m.main.begin() + 100);
  const auto folder = std::filesystem::path("/dev/shm") / ("tw-bench-reorg-" + std::to_string(::getpid()));
  double bare = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(folder);
    auto c = Chain::open_at(folder, testing::regtest_params());
    if (!c) std::abort();
    for (const auto& b : base)
      if (!store_block(*c, b, b.header.time)) std::abort();
    double s = 0;
    bool switched = false;
    for (const auto& b : side) {
      const auto t0 = Clock::now();
      auto r = store_block(*c, b, b.header.time);
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r) std::abort();
      if (r->kind == StoreOutcome::Kind::Switched && !switched) {
        switched = true;
        s = took;
        if (r->change->disconnected.size() != depth) state.SkipWithError("switch of another depth");
      }
    }
    if (!switched) state.SkipWithError("no switch");
    state.SetIterationTime(s);
    // The consensus rules alone over the connected side blocks.
    std::vector<consensus::Block> path(m.main.begin(),
                                       m.main.begin() + static_cast<std::ptrdiff_t>(100 - depth));
    consensus::chain_testing::Chain cc(testing::regtest_params());
    for (const auto& b : path)
      if (!cc.store_and_connect(b)) std::abort();
    const auto t1 = Clock::now();
    for (const auto& b : side)
      if (!cc.store_and_connect(b)) std::abort();
    bare += std::chrono::duration<double>(Clock::now() - t1).count();
  }
  std::filesystem::remove_all(folder);
  state.counters["depth"] = static_cast<double>(depth);
  state.counters["bare_connect_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Reorganise)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
