// Chain sync of the wallet over a prebuilt chain source: 10,000 blocks whose
// filters miss, and 1,000 blocks each paying the wallet 100 outputs. Each
// figure stands beside its bare baseline from the same run: the header and
// filter checks with the filter matches alone (goal for misses: at most
// 1.5 x, the block row per block being the rest), the same sync on an
// unkeyed database beside the SQLCipher-keyed one (goal: at most 1.15 x),
// and the paying blocks beside the bare work of the same blocks: their
// checks and filter matches and the same rows written by statements
// prepared once, one transaction per block (goal: at most 2 x, and the last
// 100 blocks at most 1.2 x the cost of the first 100 as the coins pile up).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/model/tx.h"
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

// The paying blocks' bare work: the checks and matches of bare_seconds, and
// per block in one transaction the rows a scan of them writes (each output's
// address marked used and its coin, the history row, the block row).
struct BareRows {
  explicit BareRows(sqlite3* db) : db(db) {
    for (const char* sql : {"UPDATE addresses SET used = 1 WHERE lock = ?1",
                            "INSERT OR REPLACE INTO coins (txid, vout, amount, lock, height, coinbase, kind, "
                            "output, spent_txid, "
                            "spent_height, reward) VALUES (?1, ?2, ?3, ?4, ?5, 1, 0, ?6, NULL, NULL, 0)",
                            "INSERT INTO history (txid, height, time, received, sent, fee, change, label, "
                            "moved) VALUES (?1, ?2, "
                            "?3, ?4, 0, NULL, 0, NULL, NULL)",
                            "INSERT INTO blocks (height, hash, filter_root) VALUES (?1, ?2, ?3)"}) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
      stmts.push_back(st);
    }
  }
  ~BareRows() {
    for (auto* st : stmts) sqlite3_finalize(st);
  }
  static void done(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  void block(const consensus::Block& b, uint64_t h, const consensus::BlockId& id) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    const auto& tx = b.transactions[0];
    const auto txid = consensus::tx::txid(tx);
    const auto hh = static_cast<int64_t>(h);
    uint64_t received = 0;
    Bytes encoded;
    for (uint32_t j = 0; j < tx.outputs.size(); ++j) {
      const auto& out = tx.outputs[j];
      sqlite3_bind_blob(stmts[0], 1, out.lock.data(), 32, SQLITE_STATIC);
      done(stmts[0]);
      encoded.clear();
      consensus::tx::encode_output(encoded, out);
      sqlite3_stmt* c = stmts[1];
      sqlite3_bind_blob(c, 1, txid.data(), 32, SQLITE_STATIC);
      sqlite3_bind_int64(c, 2, j);
      sqlite3_bind_int64(c, 3, static_cast<int64_t>(out.amount));
      sqlite3_bind_blob(c, 4, out.lock.data(), 32, SQLITE_STATIC);
      sqlite3_bind_int64(c, 5, hh);
      sqlite3_bind_blob(c, 6, encoded.data(), static_cast<int>(encoded.size()), SQLITE_STATIC);
      done(c);
      received += out.amount;
    }
    sqlite3_bind_blob(stmts[2], 1, txid.data(), 32, SQLITE_STATIC);
    sqlite3_bind_int64(stmts[2], 2, hh);
    sqlite3_bind_int64(stmts[2], 3, static_cast<int64_t>(b.header.time));
    sqlite3_bind_int64(stmts[2], 4, static_cast<int64_t>(received));
    done(stmts[2]);
    sqlite3_bind_int64(stmts[3], 1, hh);
    sqlite3_bind_blob(stmts[3], 2, id.data(), 32, SQLITE_STATIC);
    sqlite3_bind_blob(stmts[3], 3, b.header.filter_root.data(), 32, SQLITE_STATIC);
    done(stmts[3]);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3* db;
  std::vector<sqlite3_stmt*> stmts;
};

double bare_hit_seconds(const Prebuilt& chain) {
  Folder f;
  auto w = open_wallet(f.path, true);
  std::vector<Bytes> items = ledger::watch_items(w).value();
  BareRows rows(w.db().raw());
  const auto t = std::chrono::steady_clock::now();
  Hash32 fh = chain.blocks[0].header.filter_root;
  for (std::size_t h = 1; h < chain.blocks.size(); ++h) {
    const auto& b = chain.blocks[h];
    if (consensus::block::block_id_with_proof_hash(b.header, b.proof.hash()) != chain.ids[h]) std::abort();
    fh = consensus::filter::chain_filter_header(consensus::filter::filter_id(chain.filters[h]), fh);
    if (fh != b.header.filter_root) std::abort();
    if (!ledger::filter_matches_any(chain.filters[h], b.header.prev_id, items)) std::abort();
    if (consensus::block::merkle_root(b) != b.header.merkle_root) std::abort();
    rows.block(b, h, chain.ids[h]);
  }
  return seconds_since(t);
}

// The sync of the paying blocks in three calls: the first 100 blocks, the
// next 800 and the last 100, so that the cost per block at the start and at
// the end (with 90,000 coins held) can be told apart.
struct Phases {
  double first = 0, middle = 0, last = 0;
  double total() const { return first + middle + last; }
};

Phases phased_sync_seconds(Prebuilt& chain) {
  Folder f;
  auto w = open_wallet(f.path, true);
  ledger::ChainFollower follower(w);
  const uint64_t top = chain.ids.size() - 1;
  Phases p;
  for (auto [shown, out] : {std::pair{uint64_t{100}, &p.first}, {top - 100, &p.middle}, {top, &p.last}}) {
    chain.shown = shown;
    const auto t = std::chrono::steady_clock::now();
    auto r = follower.apply_blocks(chain);
    *out = seconds_since(t);
    if (!r || r->height != shown) std::abort();
  }
  chain.shown.reset();
  return p;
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

void BM_SyncOwnOutputsOverBareRows(benchmark::State& state) {
  auto& chain = const_cast<Prebuilt&>(chain_of(0, 1'000));
  Phases sync;
  double bare = 0;
  for (auto _ : state) {
    sync.first = sync.middle = sync.last = bare = 1e9;
    for (int i = 0; i < kRuns; ++i) {
      const Phases p = phased_sync_seconds(chain);
      if (p.total() < sync.total()) sync = p;
      bare = std::min(bare, bare_hit_seconds(chain));
    }
    state.SetIterationTime(sync.total());
  }
  state.counters["blocks_per_s"] = 1'000 / sync.total();
  state.counters["bare_blocks_per_s"] = 1'000 / bare;
  state.counters["ratio"] = sync.total() / bare;
  state.counters["first100_ms"] = sync.first * 1e3;
  state.counters["last100_ms"] = sync.last * 1e3;
  state.counters["growth"] = sync.last / sync.first;
}
BENCHMARK(BM_SyncOwnOutputsOverBareRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
