// Chain sync of the wallet over a prebuilt chain source: 10,000 blocks whose
// filters miss, and 1,000 blocks each paying the wallet 100 outputs. Each
// figure stands beside its bare baseline from the same run: the header and
// filter checks with the filter matches alone (goal for misses: at most
// 1.5 x, the block row per block being the rest), and the same sync on an
// unkeyed database beside the SQLCipher-keyed one (goal: at most 1.15 x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/ledger/sync_testing.h"
#include "platform/bitcoin/bip39.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
namespace fs = std::filesystem;

namespace {

constexpr auto kNet = common::Network::Regtest;

ByteArray<64> seed() {
  return *platform::bitcoin::bip39::phrase_to_seed(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
}

// Headers, filters and blocks made up front; nothing is checked but what the
// wallet checks itself.
using Prebuilt = ledger::testing::MadeUpChain;

std::unique_ptr<Prebuilt> made_up(std::size_t misses, std::size_t hits, const Hash32& ours) {
  auto chain = std::make_unique<Prebuilt>(kNet);
  Hash32 theirs;
  theirs.fill(0x77);
  for (std::size_t h = 1; h <= misses + hits; ++h) {
    consensus::Transaction cb;
    cb.lock_time = static_cast<uint32_t>(h);
    if (h <= misses)
      cb.outputs.push_back({50, theirs, {}});
    else
      for (uint64_t j = 0; j < 100; ++j) cb.outputs.push_back({1'000 + j, ours, {}});
    chain->add({std::move(cb)});
  }
  return chain;
}

struct Folder {
  fs::path path;
  Folder() {
    char tmpl[] = "/tmp/tw-bench-sync-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(path); }
};

store::Wallet open_wallet(const fs::path& dir, bool keyed) {
  const fs::path db = dir / "wallet.db";
  if (keyed) return std::move(store::Wallet::open_database_at(db, kNet, seed(), true, true).value());
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) std::abort();
  return std::move(store::Wallet::open_database(store::Db(raw), kNet, seed(), true, true).value());
}

Hash32 own_lock() {
  Folder f;
  auto w = open_wallet(f.path, false);
  return w.receive_address().value();
}

const Prebuilt& chain_of(std::size_t misses, std::size_t hits) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Prebuilt>> made;
  auto& p = made[{misses, hits}];
  if (!p) p = made_up(misses, hits, own_lock());
  return *p;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double sync_seconds(Prebuilt& chain, bool keyed) {
  Folder f;
  auto w = open_wallet(f.path, keyed);
  ledger::ChainFollower follower(w);
  const auto t = std::chrono::steady_clock::now();
  auto r = follower.apply_blocks(chain);
  const double s = seconds_since(t);
  if (!r || r->height + 1 != chain.ids.size()) std::abort();
  return s;
}

// The header and filter checks and the filter matches alone, against the
// watch items a wallet with no coins has.
double bare_seconds(const Prebuilt& chain) {
  Folder f;
  auto w = open_wallet(f.path, false);
  std::vector<Bytes> items = ledger::watch_items(w).value();
  const auto t = std::chrono::steady_clock::now();
  std::size_t hits = 0;
  Hash32 fh = chain.blocks[0].header.filter_root;
  for (std::size_t h = 1; h < chain.blocks.size(); ++h) {
    const auto& header = chain.blocks[h].header;
    if (consensus::block::block_id_with_proof_hash(header, chain.blocks[h].proof.hash()) != chain.ids[h])
      std::abort();
    fh = consensus::filter::chain_filter_header(consensus::filter::filter_id(chain.filters[h]), fh);
    if (fh != header.filter_root) std::abort();
    hits += ledger::filter_matches_any(chain.filters[h], header.prev_id, items);
  }
  benchmark::DoNotOptimize(hits);
  return seconds_since(t);
}

// The machine is shared: each figure is the best of a few runs, the two
// sides taken in turn so a burst of load hits both alike.
constexpr int kRuns = 3;

void BM_SyncFilterMisses(benchmark::State& state) {
  auto& chain = const_cast<Prebuilt&>(chain_of(10'000, 0));
  double sync = 0, bare = 0;
  for (auto _ : state) {
    sync = bare = 1e9;
    for (int i = 0; i < kRuns; ++i) {
      sync = std::min(sync, sync_seconds(chain, true));
      bare = std::min(bare, bare_seconds(chain));
    }
    state.SetIterationTime(sync);
  }
  state.counters["blocks_per_s"] = 10'000 / sync;
  state.counters["bare_blocks_per_s"] = 10'000 / bare;
  state.counters["ratio"] = sync / bare;
}
BENCHMARK(BM_SyncFilterMisses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SyncFilterHits(benchmark::State& state) {
  auto& chain = const_cast<Prebuilt&>(chain_of(0, 1'000));
  double keyed = 0, plain = 0;
  for (auto _ : state) {
    keyed = plain = 1e9;
    for (int i = 0; i < kRuns; ++i) {
      keyed = std::min(keyed, sync_seconds(chain, true));
      plain = std::min(plain, sync_seconds(chain, false));
    }
    state.SetIterationTime(keyed);
  }
  state.counters["blocks_per_s"] = 1'000 / keyed;
  state.counters["unkeyed_blocks_per_s"] = 1'000 / plain;
  state.counters["sqlcipher_ratio"] = keyed / plain;
}
BENCHMARK(BM_SyncFilterHits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
