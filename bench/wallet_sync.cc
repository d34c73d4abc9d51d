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
#include <unordered_map>

#include "components/consensus/block_body.h"
#include "components/consensus/filter.h"
#include "components/wallet-core/ledger/sync.h"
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
struct Prebuilt : chain_source::ChainSource {
  std::vector<consensus::Block> blocks;
  std::vector<consensus::BlockId> ids;
  std::vector<consensus::BlockFilter> filters;
  std::unordered_map<std::string, std::size_t> index;

  Prebuilt(std::size_t misses, std::size_t hits, const Hash32& ours) {
    const auto& p = consensus::Params::for_network(kNet);
    blocks.push_back(p.genesis_block());
    ids.push_back(blocks[0].id());
    filters.push_back(consensus::filter::block_filter(blocks[0]));
    Hash32 theirs;
    theirs.fill(0x77);
    Hash32 filter_header = blocks[0].header.filter_root;
    for (std::size_t h = 1; h <= misses + hits; ++h) {
      consensus::Block b;
      b.header.version = 4;
      b.header.prev_id = ids.back();
      b.header.time = blocks[0].header.time + 60 * h;
      consensus::Transaction cb;
      cb.lock_time = static_cast<uint32_t>(h);
      if (h <= misses)
        cb.outputs.push_back({50, theirs, {}});
      else
        for (uint64_t j = 0; j < 100; ++j) cb.outputs.push_back({1'000 + j, ours, {}});
      b.transactions.push_back(std::move(cb));
      b.header.merkle_root = consensus::block::merkle_root(b);
      const auto f = consensus::filter::block_filter(b);
      filter_header = consensus::filter::chain_filter_header(consensus::filter::filter_id(f), filter_header);
      b.header.filter_root = filter_header;
      ids.push_back(consensus::block::block_id(b.header, consensus::PowProof::native()));
      filters.push_back(f);
      blocks.push_back(std::move(b));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) index[std::string(ids[i].begin(), ids[i].end())] = i;
  }

  const std::size_t* find(const consensus::BlockId& id) const {
    auto it = index.find(std::string(id.begin(), id.end()));
    return it == index.end() ? nullptr : &it->second;
  }
  chain_source::SourceResult<chain_source::Tip> tip() override {
    return chain_source::Tip{ids.size() - 1, ids.back()};
  }
  chain_source::SourceResult<std::optional<consensus::BlockId>> id_at(uint64_t h) override {
    if (h >= ids.size()) return std::optional<consensus::BlockId>();
    return std::optional<consensus::BlockId>(ids[h]);
  }
  chain_source::SourceResult<std::optional<chain_source::HeaderInfo>> header_info(
      const consensus::BlockId& id) override {
    const auto* i = find(id);
    if (!i) return std::optional<chain_source::HeaderInfo>();
    return std::optional<chain_source::HeaderInfo>(
        chain_source::HeaderInfo{blocks[*i].header, *i, 0, blocks[*i].proof.hash()});
  }
  chain_source::SourceResult<std::optional<consensus::BlockFilter>> block_filter(
      const consensus::BlockId& id) override {
    const auto* i = find(id);
    if (!i) return std::optional<consensus::BlockFilter>();
    return std::optional<consensus::BlockFilter>(filters[*i]);
  }
  chain_source::SourceResult<std::optional<consensus::Block>> block(const consensus::BlockId& id) override {
    const auto* i = find(id);
    if (!i) return std::optional<consensus::Block>();
    return std::optional<consensus::Block>(blocks[*i]);
  }
  chain_source::SourceResult<bool> block_votes(const consensus::BlockId&) override { return false; }
  chain_source::SourceResult<std::vector<consensus::Transaction>> pending() override {
    return std::vector<consensus::Transaction>{};
  }
  chain_source::SourceResult<consensus::Txid> submit_tx(const consensus::Transaction&) override {
    return fail(chain_source::SourceError{chain_source::SourceError::Kind::Failed, "read only"});
  }
  chain_source::SourceResult<chain_source::CoinState> coin(const consensus::OutPoint&) override {
    return chain_source::CoinState::cannot_tell();
  }
  chain_source::SourceResult<std::vector<consensus::Evidence>> block_part(
      const consensus::BlockId&) override {
    return std::vector<consensus::Evidence>{};
  }
  chain_source::SourceResult<std::optional<std::vector<BlsKey48>>> period_state(
      const consensus::BlockId&) override {
    return std::optional<std::vector<BlsKey48>>();
  }
};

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
  if (!p) p = std::make_unique<Prebuilt>(misses, hits, own_lock());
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
