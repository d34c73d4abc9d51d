// The chain store's two hot reads at start and in block checks: loading a
// store of 100,000 block-index entries (time and peak memory), and point
// reads of coins, each beside the bare RocksDB work it is built on, in the
// same run, as a ratio.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "bench/bare_rocks.h"
#include "bench/side_by_side.h"
#include "components/node/store/chain.h"
#include "components/node/store/chain_testing.h"

using namespace tallwick;
using namespace tallwick::node::chain;
using tallwick::bench::BareDb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kEntries = 100'000;
constexpr std::size_t kCoins = 100'000;

const consensus::Params& regtest() { return testing::regtest(); }

consensus::OutPoint coin_outpoint(std::size_t i) {
  consensus::OutPoint o;
  for (int b = 0; b < 8; ++b) o.txid[b] = static_cast<uint8_t>(i >> (8 * b));
  o.txid[31] = 0x5a;
  o.index = static_cast<uint32_t>(i % 3);
  return o;
}

// A store with a 100,000-block active chain in its index and 100,000 coins.
const std::filesystem::path& fixture() {
  static testing::TempDir dir;
  static const std::filesystem::path path = [] {
    const auto p = dir / "chain";
    auto chain = Chain::open_at(p, regtest());
    if (!chain) std::abort();
    IndexEntry parent = *chain->index_entry(chain->tip());
    std::vector<BatchOp> ops;
    BlockId tip{};
    for (std::size_t i = 0; i < kEntries; ++i) {
      consensus::Block b = testing::child_block(parent.header, i);
      IndexEntry e = testing::entry_for(b, parent);
      tip = b.id();
      ops.push_back(BatchOp::put(cf::kIndex, Bytes(tip.begin(), tip.end()), e.encoded()));
      parent = std::move(e);
      if (ops.size() == 10'000) {
        if (!chain->store().write(std::move(ops))) std::abort();
        ops.clear();
      }
    }
    for (std::size_t i = 0; i < kCoins; ++i) {
      consensus::CoinEntry c{{1000 + i, Hash32{7}, {}}, i, false};
      ops.push_back(BatchOp::put(cf::kUtxo, outpoint_key(coin_outpoint(i)), c.encoded()));
    }
    ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kTip), Bytes(tip.begin(), tip.end())));
    ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kFundTotals), FundTotals{}.encoded(tip)));
    if (!chain->store().write(std::move(ops))) std::abort();
    return p;
  }();
  return path;
}

// The process's peak resident size since the last reset_peak_rss(), in MB.
double status_mb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}
double peak_rss_mb() { return status_mb("VmHWM:"); }
// A fresh process that only loads the store and prints its peak resident
// size: the figure of the load alone, not of the fixture that built it.
const bool kLoadChild = [] {
  const char* path = std::getenv("TW_CHAIN_LOAD_ONLY");
  if (!path) return false;
  auto chain = Chain::open_at(path, regtest());
  std::printf("%f\n", chain ? peak_rss_mb() : -1.0);
  std::fflush(stdout);
  std::_Exit(0);
}();

double load_peak_in_fresh_process(const std::filesystem::path& p) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string cmd = "TW_CHAIN_LOAD_ONLY='" + p.string() + "' '" + self.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  double mb = -1;
  if (std::fscanf(f, "%lf", &mb) != 1) mb = -1;
  ::pclose(f);
  return mb;
}

void BM_LoadIndex100k(benchmark::State& state) {
  const auto& p = fixture();
  double loaded = 0;
  for (auto _ : state) {
    loaded += bench::seconds_of([&] {
      auto chain = Chain::open_at(p, regtest());
      if (!chain || chain->tip_height() != kEntries) std::abort();
      benchmark::DoNotOptimize(chain->tip());
    });
  }
  // The bare baseline: open the database and read the whole index family.
  double bare = 0;
  for (int i = 0; i < 3; ++i)
    bare += bench::seconds_of([&] {
      BareDb b(p);
      std::unique_ptr<rocksdb::Iterator> it(b.db->NewIterator(rocksdb::ReadOptions(), b.family("index")));
      std::size_t n = 0;
      for (it->SeekToFirst(); it->Valid(); it->Next()) n += it->value().size();
      benchmark::DoNotOptimize(n);
    });
  const double per_load = loaded / static_cast<double>(state.iterations());
  state.counters["load_s"] = per_load;
  state.counters["bare_scan_s"] = bare / 3;
  state.counters["ratio"] = per_load / (bare / 3);
  state.counters["peak_rss_mb"] = load_peak_in_fresh_process(p);
}
BENCHMARK(BM_LoadIndex100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CoinPointRead(benchmark::State& state) {
  const auto& p = fixture();
  std::vector<consensus::OutPoint> keys;
  std::mt19937 rng(7);
  for (int i = 0; i < 20'000; ++i) keys.push_back(coin_outpoint(rng() % kCoins));
  auto chain = Chain::open_at(p, regtest());
  if (!chain) std::abort();
  BareDb bare(p);
  auto* utxo = bare.family("utxo");
  std::string value;
  auto chain_round = [&] {
    for (const auto& k : keys) {
      auto c = chain->coin(k);
      if (!c || !*c) std::abort();
      benchmark::DoNotOptimize(c);
    }
  };
  // The same keys through bare RocksDB Get.
  auto bare_round = [&] {
    for (const auto& k : keys) {
      const Bytes key = outpoint_key(k);
      const rocksdb::Slice slice(reinterpret_cast<const char*>(key.data()), key.size());
      if (!bare.db->Get(rocksdb::ReadOptions(), utxo, slice, &value).ok()) std::abort();
      benchmark::DoNotOptimize(value);
    }
  };
  chain_round();
  bare_round();
  double chain_s = 0, bare_s = 0;
  std::size_t reads = 0;
  for (auto _ : state) {
    chain_s += bench::seconds_of(chain_round);
    state.PauseTiming();
    bare_s += bench::seconds_of(bare_round);
    state.ResumeTiming();
    reads += keys.size();
  }
  state.counters["chain_ns_per_read"] = chain_s * 1e9 / static_cast<double>(reads);
  state.counters["bare_ns_per_read"] = bare_s * 1e9 / static_cast<double>(reads);
  state.counters["ratio"] = chain_s / bare_s;
  state.SetItemsProcessed(static_cast<int64_t>(reads));
}
BENCHMARK(BM_CoinPointRead)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
