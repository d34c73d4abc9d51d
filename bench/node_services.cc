// The node's address balance over a coin family of 1,000,000 coins beside a
// bare RocksDB walk of the same family (goal: at most 1.2 x), and a wallet
// following 1,000 blocks from the full node's ChainSource beside the same
// wallet following the node's answers taken beforehand into memory, with the
// filter hits and misses of the sync.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "bench/bare_rocks.h"
#include "bench/side_by_side.h"
#include "components/chain-source/chain_source_testing.h"
#include "components/node/services/balances.h"
#include "components/node/services/node.h"
#include "components/node/services/node_chain_source.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"
#include "components/wallet-core/ledger/sync.h"
#include "platform/bitcoin/bip39.h"

using namespace tallwick;
using namespace tallwick::node;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCoins = 1'000'000;
// Gives 1,000,000 / 1,000 = 1,000 coins under our lock, the count address_coins should show.
constexpr std::size_t kOursEvery = 1'000;
constexpr uint64_t kBlocks = 1'000;
constexpr uint64_t kHitEvery = 10;

const consensus::Params& regtest() { return chain::testing::regtest(); }

Hash32 our_lock() {
  Hash32 l{};
  l.fill(0x42);
  return l;
}

// A chain store whose coin family holds 1,000,000 coins, one in a thousand ours.
struct CoinStore {
  chain::testing::TempDir dir;
  fs::path path = dir / "chain";
  std::optional<chain::Chain> chain;
  // Puts the coins straight into the store's coin family, with no blocks behind them, in batches
  // that bound the memory held at once.
  CoinStore() {
    chain.emplace(chain::Chain::open_at(path, regtest()).value());
    std::vector<chain::BatchOp> ops;
    for (std::size_t i = 0; i < kCoins; ++i) {
      consensus::OutPoint o;
      // The product stays far below 2^64, so different i give different txids. For i = 1 it is
      // 0x9E3779B1, stored low byte first as B1 79 37 9E, which scatters neighbouring coins over
      // the key space.
      for (int b = 0; b < 8; ++b) o.txid[b] = static_cast<uint8_t>((i * 2654435761u) >> (8 * b));
      o.txid[31] = static_cast<uint8_t>(i);
      o.index = static_cast<uint32_t>(i % 5);
      Hash32 lock = our_lock();
      if (i % kOursEvery != 0) {
        lock[0] = static_cast<uint8_t>(i);
        // Keeps foreign locks apart from ours even when the low byte of i is 0x42, as for i = 66:
        // ours has 0x42 in this byte as well.
        lock[1] = 0;
      }
      const consensus::CoinEntry c{{1'000 + i, lock, {}}, i % 500, i % 7 == 0};
      ops.push_back(chain::BatchOp::put(chain::cf::kUtxo, chain::outpoint_key(o), c.encoded()));
      if (ops.size() == 50'000) {
        if (!chain->store().write(std::move(ops))) std::abort();
        // A moved-from vector has no promised content; clear() makes it empty for the next batch.
        ops.clear();
      }
    }
    // Writes what is left of a partial batch. With 1,000,000 coins the twentieth full batch has
    // already emptied ops, so nothing remains here.
    if (!chain->store().write(std::move(ops))) std::abort();
  }
};

// Filled on first use and kept for the life of the process, so that the filling stays out of the
// measured time.
CoinStore& coin_store() {
  static CoinStore* s = new CoinStore;
  return *s;
}

void BM_GetBalanceMillionCoins(benchmark::State& state) {
  CoinStore& s = coin_store();
  // Must come after coin_store(), which creates this folder and writes the coins into it.
  bench::BareDb bare(s.path);
  rocksdb::ColumnFamilyHandle* utxo = bare.family("utxo");
  uint64_t coins = 0;
  auto ours = [&] {
    const auto b = rpc::balance_of(*s.chain, our_lock());
    if (!b) std::abort();
    coins = b->coins;
    benchmark::DoNotOptimize(b->total_units);
  };
  // The bare walk: every pair of the family, touching the value bytes.
  auto walk = [&] {
    std::unique_ptr<rocksdb::Iterator> it(bare.db->NewIterator(rocksdb::ReadOptions(), utxo));
    std::size_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) n += it->value().size() + it->key().size();
    benchmark::DoNotOptimize(n);
  };
  // One untimed run of each, so that neither side alone pays for cold caches in the first measured
  // pass.
  ours();
  walk();
  double ours_s = 0, bare_s = 0;
  for (auto _ : state) {
    ours_s += bench::seconds_of(ours);
    state.PauseTiming();
    bare_s += bench::seconds_of(walk);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["getbalance_ms"] = ours_s * 1e3 / n;
  state.counters["bare_walk_ms"] = bare_s * 1e3 / n;
  state.counters["ratio"] = ours_s / bare_s;
  state.counters["address_coins"] = static_cast<double>(coins);
}
BENCHMARK(BM_GetBalanceMillionCoins)->Unit(benchmark::kMillisecond)->Iterations(5);

// A fixed phrase gives each wallet the same keys, so blocks paying one wallet's address also pay
// any wallet made later.
ByteArray<64> seed() {
  return *platform::bitcoin::bip39::phrase_to_seed(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
}

// An empty wallet in its own in-memory database; no sync state carries over from an earlier one.
wallet_core::store::Wallet fresh_wallet() {
  sqlite3* raw = nullptr;
  if (sqlite3_open(":memory:", &raw) != SQLITE_OK) std::abort();
  return std::move(wallet_core::store::Wallet::open_database(wallet_core::store::Db(raw),
                                                             common::Network::Regtest, seed(), true, true)
                       .value());
}

// 1,000 regtest blocks made under the consensus rules and stored by a node;
// one in ten pays the wallet (a coinbase while the finder is paid, then a
// payment from the miner's change).
struct Followed {
  chain::testing::TempDir dir;
  consensus::chain_testing::Chain made{regtest()};
  std::shared_ptr<Node> node;
  Followed() {
    node = std::make_shared<Node>(
        chain::Chain::open_at(dir / "chain", regtest(), chain::block_acceptance()).value());
    // The wallet is dropped at once and just its lock kept. The wallets that follow the chain
    // later come from the same seed and so recognise it.
    const Hash32 ours = fresh_wallet().receive_address().value();
    chain::testing::Wallet keys;
    const auto miner = consensus::testing::test_key(1);
    keys.add(miner);
    const Hash32 miner_lock = chain::testing::lock_of(miner.pub);
    for (uint64_t h = 1; h <= kBlocks; ++h) {
      std::vector<consensus::Transaction> txs;
      Hash32 finder = miner_lock;
      if (h % kHitEvery == 0) {
        auto coins = keys.coins_of(made, miner);
        // Of the multiples of ten this holds for h = 10 alone, whose coinbase goes to the wallet.
        // From h = 20 on the wallet is paid by a transaction, provided the miner has a coin to
        // spend.
        if (h < 20) {
          finder = ours;
        } else if (!coins.empty()) {
          const auto coin = coins.back();
          consensus::Transaction t;
          t.outputs.push_back(consensus::testing::pay_output(1'000, ours));
          // The outputs add up to the coin less kFee, so the coin must hold at least 1,000 + kFee.
          t.outputs.push_back(consensus::testing::pay_output(
              coin.second.output.amount - 1'000 - chain::testing::kFee, miner_lock));
          txs.push_back(keys.sign(t, {coin}));
        }
      }
      // A true result here means failure, the reverse of store_block below.
      if (chain_source::testing::mine_block(made, finder, std::move(txs))) std::abort();
      // A reference into the made chain, used up before the next block is mined.
      const auto& b = made.tip().block;
      if (!node->chain.with_lock([&](chain::Chain& c) { return chain::store_block(c, b, b.header.time); }))
        std::abort();
    }
  }
};

Followed& followed() {
  static Followed* f = new Followed;
  return *f;
}

// The node's answers taken once, handed out from memory: the wallet's own
// share of the work, without the node's.
struct Precomputed final : chain_source::testing::StubSource {
  chain_source::Tip top;
  // Indexed by height, with genesis at 0: 1,000 blocks give 1,001 ids.
  std::vector<consensus::BlockId> ids;
  std::map<consensus::BlockId, chain_source::HeaderInfo> headers;
  std::map<consensus::BlockId, consensus::BlockFilter> filters;
  std::map<consensus::BlockId, consensus::Block> blocks;

  // Asks for everything from genesis to the tip. The first value() opens the source's result and
  // the second the optional inside it, so every height must have an answer.
  explicit Precomputed(chain_source::ChainSource& from) {
    top = from.tip().value();
    for (uint64_t h = 0; h <= top.height; ++h) {
      const auto id = from.id_at(h).value().value();
      ids.push_back(id);
      headers[id] = from.header_info(id).value().value();
      filters[id] = from.block_filter(id).value().value();
      blocks[id] = from.block(id).value().value();
    }
  }
  // Returns a copy of the entry, whose cost counts towards the in-memory figure, or nothing for an
  // unknown id.
  template <class M>
  static auto find(const M& m, const consensus::BlockId& id) {
    auto it = m.find(id);
    return it == m.end() ? std::nullopt : std::optional(it->second);
  }
  chain_source::SourceResult<chain_source::Tip> tip() override { return top; }
  chain_source::SourceResult<std::optional<consensus::BlockId>> id_at(uint64_t h) override {
    // A height past the top is a successful answer with no id, not an error.
    if (h >= ids.size()) return std::optional<consensus::BlockId>();
    return std::optional(ids[h]);
  }
  chain_source::SourceResult<std::optional<chain_source::HeaderInfo>> header_info(
      const consensus::BlockId& id) override {
    return find(headers, id);
  }
  chain_source::SourceResult<std::optional<consensus::BlockFilter>> block_filter(
      const consensus::BlockId& id) override {
    return find(filters, id);
  }
  chain_source::SourceResult<std::optional<consensus::Block>> block(const consensus::BlockId& id) override {
    return find(blocks, id);
  }
  // Not taken from the node: any outpoint is reported as free, and period_state below likewise
  // gives an empty list for any block.
  chain_source::SourceResult<chain_source::CoinState> coin(const consensus::OutPoint&) override {
    return chain_source::CoinState::free();
  }
  chain_source::SourceResult<std::optional<std::vector<BlsKey48>>> period_state(
      const consensus::BlockId&) override {
    return std::optional<std::vector<BlsKey48>>(std::vector<BlsKey48>{});
  }
};

void BM_WalletFollowsNode1000Blocks(benchmark::State& state) {
  Followed& f = followed();
  NodeChainSource node_source(*f.node);
  // Built before the loop, so reading the answers out of the node counts for neither side.
  Precomputed memory_source(node_source);
  wallet_core::ledger::SyncProgress progress;
  auto follow = [&](chain_source::ChainSource& source) {
    // A new wallet for each pass; one that had already synced would have no blocks left to follow.
    // Making it is timed on both sides.
    auto w = fresh_wallet();
    wallet_core::ledger::ChainFollower follower(w);
    auto r = follower.apply_blocks(source);
    if (!r || r->height != kBlocks) std::abort();
    // Overwritten by each pass, so the filter counters describe one sync of 1,000 blocks and not
    // the sum of all.
    progress = *r;
  };
  double node_s = 0, memory_s = 0;
  for (auto _ : state) {
    node_s += bench::seconds_of([&] { follow(node_source); });
    state.PauseTiming();
    memory_s += bench::seconds_of([&] { follow(memory_source); });
    state.ResumeTiming();
  }
  const double blocks = static_cast<double>(kBlocks * state.iterations());
  state.counters["node_blocks_per_s"] = blocks / node_s;
  state.counters["precomputed_blocks_per_s"] = blocks / memory_s;
  // Times are divided here, not rates, so a value above 1 means the node's source is the slower
  // one.
  state.counters["ratio"] = node_s / memory_s;
  state.counters["filter_hits"] = static_cast<double>(progress.downloaded);
  // Blocks whose filter was looked at without the block being fetched.
  state.counters["filter_misses"] = static_cast<double>(progress.inspected - progress.downloaded);
}
BENCHMARK(BM_WalletFollowsNode1000Blocks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
