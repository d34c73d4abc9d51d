#include "components/wallet-core/ledger/sync.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/checked.h"
#include "components/common/clock.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/ledger/scan_block.h"
#include "components/wallet-core/ledger/source_errors.h"
#include "components/wallet-core/ledger/swap_rescan.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/ledger/sync_pending.h"
#include "components/wallet-core/store/store_internal.h"

namespace tallwick::wallet_core::ledger {
namespace {

using store::DbError;
using store::DbResult;
using store::Row;
using K = WalletError::Kind;

constexpr uint64_t kMaxStored = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint64_t kFreshCatchUp = 301;
constexpr uint64_t kFreshBlockAge = 7'201;
// Rows of blocks whose filter missed are written together: one commit, and
// so one flush to disk, for up to this many blocks or this long.
constexpr std::size_t kRowBatch = 10'000;
constexpr auto kRowBatchAge = std::chrono::seconds(1);

using store::internal::db_try;

using internal::bad_chain;
using internal::not_returned;
using internal::source_try;

int64_t capped(uint64_t v) { return static_cast<int64_t>(std::min(v, kMaxStored)); }

struct StoredTip {
  uint64_t height = 0;
  Hash32 id{};
  Hash32 filter_header{};
};

WalletResult<Hash32> hash_col(const Row& r, int col) {
  const Bytes b = TW_TRY(db_try(r.bytes(col)));
  if (b.size() != 32) return fail(WalletError::damaged("a stored block hash has the wrong length"));
  Hash32 h;
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

WalletResult<StoredTip> stored_tip(Wallet& w) {
  auto st = TW_TRY(db_try(
      w.db().prepare("SELECT height, hash, filter_root FROM blocks ORDER BY height DESC LIMIT 1", {})));
  if (!TW_TRY(db_try(st.step()))) return fail(WalletError::from(DbError(DbError::Kind::NoRows)));
  const Row row = st.row();
  StoredTip t;
  const int64_t h = TW_TRY(db_try(row.integer(0)));
  t.height = h < 0 ? 0 : static_cast<uint64_t>(h);
  t.id = TW_TRY(hash_col(row, 1));
  t.filter_header = TW_TRY(hash_col(row, 2));
  return t;
}

using Statements = std::initializer_list<std::pair<const char*, int64_t>>;

// Runs the statements, then what the swap records lose from `swaps_from`
// on, then the rest, in one transaction; rolled back on any failure.
WalletResult<void> in_transaction(Wallet& w, Statements before, uint64_t swaps_from, Statements after) {
  // The plan notes may lose their heights.
  w.drop_plan_cache();
  TW_TRY(db_try(w.db().exec("BEGIN IMMEDIATE")));
  auto body = [&]() -> WalletResult<void> {
    for (const auto& [sql, v] : before) TW_TRY(db_try(w.db().run(sql, {v})));
    TW_TRY(unwind_swaps(w.db(), swaps_from));
    for (const auto& [sql, v] : after) TW_TRY(db_try(w.db().run(sql, {v})));
    return db_try(w.db().exec("COMMIT"));
  }();
  if (!body && !sqlite3_get_autocommit(w.db().raw())) (void)w.db().exec("ROLLBACK");
  return body;
}

Bytes outpoint_key(ByteView txid, uint32_t vout) {
  Bytes k(txid.begin(), txid.end());
  for (int i = 0; i < 4; ++i) k.push_back(static_cast<uint8_t>(vout >> (8 * i)));
  return k;
}

// The parts of the watch items: locks first, outpoint keys second, each
// from the wallet's own rows and then from the swap watch.
WalletResult<std::vector<Bytes>> address_locks(Wallet& w) {
  return db_try(w.db().collect_rows<Bytes>("SELECT lock FROM addresses", {}, store::read_bytes));
}
WalletResult<std::vector<Bytes>> swap_locks(Wallet& w) {
  return db_try(w.db().collect_rows<Bytes>("SELECT lock FROM swap_watch", {}, store::read_bytes));
}
WalletResult<std::vector<Bytes>> unspent_keys(Wallet& w, const char* sql) {
  return db_try(w.db().collect_rows<Bytes>(sql, {}, [](const Row& r) -> DbResult<Bytes> {
    return outpoint_key(TW_TRY(r.bytes(0)), TW_TRY(r.u32(1)));
  }));
}
constexpr const char* kUnspentCoins = "SELECT txid, vout FROM coins WHERE spent_height IS NULL";
constexpr const char* kUnspentSwapCoins = "SELECT txid, vout FROM swap_coins WHERE spent_height IS NULL";

// The watch items of one pass, kept up to date from what each downloaded
// block touched instead of read again from every address and coin: the
// outpoints that block spent or created are looked up one by one. The locks
// are read again whole (there are few); when one of them went, the address
// repair may have dropped coins anywhere, so everything is read again.
class WatchList {
 public:
  explicit WatchList(Wallet& w) : w_(w) {}

  WalletResult<void> rebuild() {
    keys_.clear();
    index_.clear();
    for (const char* sql : {kUnspentCoins, kUnspentSwapCoins})
      for (const Bytes& k : TW_TRY(unspent_keys(w_, sql))) add(k);
    return read_locks();
  }

  WalletResult<void> after_block(const consensus::Block& block) {
    const std::vector<Bytes> before = std::move(locks_);
    TW_TRY(read_locks());
    std::unordered_set<std::string_view> now;
    for (const Bytes& l : locks_) now.insert(text_of(l));
    if (!std::all_of(before.begin(), before.end(), [&](const Bytes& l) { return now.contains(text_of(l)); }))
      return rebuild();
    if (!unspent_) {
      unspent_.emplace(TW_TRY(db_try(w_.db().prepare(
          "SELECT EXISTS (SELECT 1 FROM coins WHERE txid = ?1 AND vout = ?2 AND spent_height IS NULL) OR "
          "EXISTS (SELECT 1 FROM swap_coins WHERE txid = ?1 AND vout = ?2 AND spent_height IS NULL)",
          {Bytes(32), uint32_t{0}}))));
    }
    for (const auto& tx : block.transactions) {
      for (const auto& in : tx.inputs) TW_TRY(refresh(in.prev.txid, in.prev.index));
      const consensus::Txid txid = consensus::tx::txid(tx);
      for (uint32_t j = 0; j < tx.outputs.size(); ++j) TW_TRY(refresh(txid, j));
    }
    return {};
  }

  std::span<const ByteView> items() {
    views_.clear();
    views_.reserve(locks_.size() + keys_.size());
    for (const Bytes& l : locks_) views_.emplace_back(l);
    for (const Key& k : keys_) views_.emplace_back(k);
    return views_;
  }

 private:
  using Key = ByteArray<36>;
  static std::string_view text_of(ByteView b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::string_view>()(text_of(k)); }
  };

  WalletResult<void> read_locks() {
    locks_ = TW_TRY(address_locks(w_));
    for (Bytes& l : TW_TRY(swap_locks(w_))) locks_.push_back(std::move(l));
    return {};
  }

  void add(ByteView raw) {
    if (raw.size() != 36) return;
    Key k;
    std::copy(raw.begin(), raw.end(), k.begin());
    if (index_.emplace(k, keys_.size()).second) keys_.push_back(k);
  }
  void remove(ByteView raw) {
    Key k;
    std::copy(raw.begin(), raw.end(), k.begin());
    const auto it = index_.find(k);
    if (it == index_.end()) return;
    // The last key takes the place of the one that goes.
    const std::size_t at = it->second;
    index_.erase(it);
    if (at + 1 != keys_.size()) {
      keys_[at] = keys_.back();
      index_[keys_[at]] = at;
    }
    keys_.pop_back();
  }

  WalletResult<void> refresh(const Hash32& txid, uint32_t vout) {
    TW_TRY(db_try(unspent_->rebind({txid, vout})));
    if (!TW_TRY(db_try(unspent_->step()))) return fail(WalletError::from(DbError(DbError::Kind::NoRows)));
    const auto value = unspent_->row().integer(0);
    sqlite3_reset(unspent_->raw());  // no read left open between blocks
    const Bytes key = outpoint_key(txid, vout);
    if (TW_TRY(db_try(value)) != 0)
      add(key);
    else
      remove(key);
    return {};
  }

  Wallet& w_;
  std::vector<Bytes> locks_;
  // The outpoint keys side by side, with where each one is.
  std::vector<Key> keys_;
  std::unordered_map<Key, std::size_t, KeyHash> index_;
  std::vector<ByteView> views_;
  std::optional<store::Statement> unspent_;
};

// Rows of blocks whose filter missed, held until they are written together.
// The pass keeps the tip in memory meanwhile; every way out of the block
// loop writes them first.
class RowBatch {
 public:
  explicit RowBatch(Wallet& w) : w_(w) {}

  void add(uint64_t height, const Hash32& id, const Hash32& filter_root) {
    if (rows_.empty()) started_ = std::chrono::steady_clock::now();
    rows_.push_back({height, id, filter_root});
  }
  bool due() const {
    // The clock is read every few rows only.
    return rows_.size() >= kRowBatch ||
           (rows_.size() % 64 == 1 && std::chrono::steady_clock::now() - started_ >= kRowBatchAge);
  }

  WalletResult<void> flush() {
    if (rows_.empty()) return {};
    const std::vector<Row_> rows = std::exchange(rows_, {});
    TW_TRY(db_try(w_.db().exec("BEGIN IMMEDIATE")));
    auto body = [&]() -> WalletResult<void> {
      TW_TRY(write(rows));
      return db_try(w_.db().exec("COMMIT"));
    }();
    if (!body && !sqlite3_get_autocommit(w_.db().raw())) (void)w_.db().exec("ROLLBACK");
    return body;
  }

  // The rows held and a scanned block's own, inside the scan's transaction,
  // so that the block costs one commit. The rows stay held until the caller
  // says its transaction committed.
  WalletResult<void> write_with(uint64_t height, const Hash32& id, const Hash32& filter_root) {
    std::vector<Row_> rows = rows_;
    rows.push_back({height, id, filter_root});
    return write(rows);
  }
  void committed() { rows_.clear(); }

 private:
  struct Row_ {
    uint64_t height;
    Hash32 id;
    Hash32 filter_root;
  };

  WalletResult<void> write(const std::vector<Row_>& rows) {
    // The window as it stands after the last row: rows it would drop
    // again before anyone sees them are not written at all.
    const uint64_t last = rows.back().height;
    const uint64_t keep_from = last > kKeptBlocks ? last - kKeptBlocks : 0;
    std::optional<store::Statement> insert;
    for (const Row_& r : rows) {
      if (r.height < keep_from) continue;
      const std::vector<store::Param> values{capped(r.height), r.id, r.filter_root};
      if (insert)
        TW_TRY(db_try(insert->rebind(values)));
      else
        insert.emplace(TW_TRY(db_try(
            w_.db().prepare("INSERT INTO blocks (height, hash, filter_root) VALUES (?1, ?2, ?3)", values))));
      TW_TRY(db_try(insert->step()));
    }
    if (last > kKeptBlocks)
      TW_TRY(db_try(w_.db().run("DELETE FROM blocks WHERE height < ?1 AND height > 0", {capped(keep_from)})));
    return {};
  }

  Wallet& w_;
  std::vector<Row_> rows_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

struct ChainFollower::Pass {
  uint64_t now = 0;
  bool fresh = false;
  SyncProgress progress;
  bool walked_back = false;
  bool first_block = true;
  bool at_deadline = false;
};

uint64_t ChainFollower::now() const {
  if (wall_clock) return wall_clock();
  return common::unix_now();
}

WalletResult<SyncProgress> ChainFollower::apply_blocks(ChainSource& source,
                                                       std::optional<SteadyTime> deadline) {
  // A claim lock the wallet did not watch before (new, or back after it left
  // the claims list): its blocks are read again so its coins are found.
  if (const auto from = TW_TRY(w_.claim_rescan_from())) {
    TW_TRY(unwind_from(w_, std::max<uint64_t>(*from, 1)));
    TW_TRY(w_.clear_claim_rescan_from());
  }
  Pass pass;
  pass.now = now();
  pass.fresh = last_caught_up_ && saturating::sub(pass.now, *last_caught_up_) < kFreshCatchUp;
  // A chain that changes under the reader starts the call over, a few times
  // at most: a source that keeps answering inconsistently gets an error.
  for (int attempt = 0; attempt <= kMaxSyncRestarts; ++attempt) {
    pass.first_block = true;
    const bool finished = TW_TRY(run_pass(source, deadline, pass));
    if (finished) {
      if (pass.at_deadline) return pass.progress;
      return end_of_sync(source, pass.progress, pass.walked_back);
    }
  }
  return fail(bad_chain("headers do not link up; sync and try again"));
}

// True when the pass ended (at the tip, at the deadline or where the source
// has no more blocks); false when the chain changed under it.
WalletResult<bool> ChainFollower::run_pass(ChainSource& source, std::optional<SteadyTime> deadline,
                                           Pass& pass) {
  SyncProgress& p = pass.progress;
  StoredTip tip = TW_TRY(stored_tip(w_));

  // Walk back over blocks the source's chain no longer holds.
  uint64_t steps = 0;
  for (;;) {
    const auto id = TW_TRY(source_try(source.id_at(tip.height)));
    if (id && *id == tip.id) break;
    if (tip.height == 0) return fail(bad_chain("different genesis block"));
    TW_TRY(unwind_from(w_, tip.height));
    ++steps;
    ++p.unwound;
    tip = TW_TRY(stored_tip(w_));
  }
  if (steps > 0) {
    pass.walked_back = true;
    TW_TRY(w_.put_meta("reorg_unclocked", Bytes{0x01}));
    // The block at which the chains agree is fetched and scanned again too.
    TW_TRY(unwind_from(w_, tip.height + 1));
    if (tip.height > 0) TW_TRY(unwind_from(w_, tip.height));
  }

  const uint64_t target = TW_TRY(source_try(source.tip())).height;
  tip = TW_TRY(stored_tip(w_));
  WatchList watch(w_);
  TW_TRY(watch.rebuild());
  RowBatch rows(w_);

  auto loop = [&]() -> WalletResult<bool> {
    for (;;) {
      // The tip is the last row recorded, written or still in the batch.
      p.height = tip.height;
      if (tip.height >= target) {
        last_caught_up_ = pass.now;
        p.caught_up = true;
        return true;
      }
      if (deadline && !pass.first_block && std::chrono::steady_clock::now() >= *deadline) {
        // Ends without the end-of-sync steps.
        pass.at_deadline = true;
        return true;
      }
      const uint64_t h = tip.height + 1;
      const auto id = TW_TRY(source_try(source.id_at(h)));
      // No block above ours: the end-of-sync steps run, without counting as caught up.
      if (!id) return true;
      const auto info = TW_TRY(source_try(source.header_info(*id)));
      if (!info) return fail(not_returned("a block header"));
      const auto& header = info->header;
      if (consensus::block::block_id_with_proof_hash(header, info->proof_hash) != *id)
        return fail(bad_chain("header does not match its hash"));
      if (header.prev_id != tip.id) return false;
      pass.first_block = false;

      if (tip.height > 0 && TW_TRY(source_try(source.block_votes(tip.id)))) {
        // The child's votes cancel the stored tip's body; its row stays.
        TW_TRY(rows.flush());
        TW_TRY(unwind_height(w_, tip.height));
        TW_TRY(watch.rebuild());
      }

      const auto filter = TW_TRY(source_try(source.block_filter(*id)));
      if (!filter) return fail(not_returned("a block filter"));
      if (consensus::filter::chain_filter_header(consensus::filter::filter_id(*filter), tip.filter_header) !=
          header.filter_root)
        return fail(bad_chain("block filter does not match the header"));
      ++p.inspected;

      // Filters are keyed by the block's parent id.
      const auto items = watch.items();
      if (!items.empty() && consensus::filter::match_any(*filter, header.prev_id, items).value_or(false)) {
        const auto block = TW_TRY(source_try(source.block(*id)));
        if (!block) return fail(not_returned("a block"));
        if (!(block->header == header) || consensus::block::merkle_root(*block) != header.merkle_root)
          return fail(bad_chain("block does not match its header"));
        ++p.downloaded;
        const bool live = pass.fresh && saturating::sub(pass.now, header.time) < kFreshBlockAge;
        // The rows before it, the block's own and the stakes and addresses
        // it calls for go in the scan's transaction: the block is one
        // commit, and a cut before it leaves the block to be scanned again.
        TW_TRY(scan_block(w_, *block, h, live, pass.now, [&]() -> WalletResult<void> {
          TW_TRY(rows.write_with(h, *id, header.filter_root));
          TW_TRY(w_.note_own_stakes(block->transactions));
          return w_.top_up_addresses();
        }));
        rows.committed();
        TW_TRY(watch.after_block(*block));
        tip = StoredTip{h, *id, header.filter_root};
        continue;
      } else {
        const auto evidence = TW_TRY(source_try(source.block_part(*id)));
        if (!evidence.empty()) {
          TW_TRY(rows.flush());
          TW_TRY(record_evidence_burns(w_, evidence, h));
        }
      }

      rows.add(h, *id, header.filter_root);
      tip = StoredTip{h, *id, header.filter_root};
      if (rows.due()) TW_TRY(rows.flush());
    }
  }();
  // The rows read so far are kept whatever ended the loop, as if each had
  // been written on its own; an error of the loop wins over one of the write.
  auto written = rows.flush();
  if (!loop) return loop;
  TW_TRY(std::move(written));
  return loop;
}

WalletResult<SyncProgress> ChainFollower::end_of_sync(ChainSource& source, SyncProgress progress,
                                                      bool walked_back) {
  TW_TRY(rescan_swap_locks(w_, source));
  const StoredTip tip = TW_TRY(stored_tip(w_));
  if (const auto burned = TW_TRY(source_try(source.period_state(tip.id))))
    for (const auto& key : *burned) TW_TRY(record_burned_key(w_, key, tip.height));
  TW_TRY(sync_pending(w_, source, now()));
  TW_TRY(refresh_withdrawable(w_, source));

  // The chain clock; every failure here is left for the next sync.
  if (clock_) {
    if (const auto t = chain_time(w_, source); t && *t) {
      bool reorg = walked_back;
      if (!reorg) {
        auto flag = w_.meta_value("reorg_unclocked");
        reorg = flag && flag->has_value();
      }
      if (clock_->apply_chain_time(**t, reorg) && reorg) (void)w_.delete_meta("reorg_unclocked");
    }
  }
  progress.caught_up = true;
  return progress;
}

WalletResult<void> unwind_from(Wallet& w, uint64_t height) {
  const int64_t h = capped(height);
  return in_transaction(w, {{"UPDATE plan_notes SET height = NULL WHERE height >= ?1", h}},
                        static_cast<uint64_t>(h),
                        {
                            {"DELETE FROM coins WHERE height >= ?1", h},
                            {"UPDATE coins SET spent_height = NULL WHERE spent_height >= ?1", h},
                            {"DELETE FROM history WHERE height >= ?1 AND sent = 0", h},
                            {"UPDATE history SET height = NULL, change = received WHERE height >= ?1", h},
                            {"DELETE FROM burned_keys WHERE height >= ?1", h},
                            {"DELETE FROM blocks WHERE height >= ?1", std::max<int64_t>(h, 1)},
                        });
}

WalletResult<void> unwind_height(Wallet& w, uint64_t height) {
  const int64_t h = capped(height);
  return in_transaction(w, {{"UPDATE plan_notes SET height = NULL WHERE height = ?1", h}},
                        static_cast<uint64_t>(h),
                        {
                            {"DELETE FROM coins WHERE height = ?1", h},
                            {"UPDATE coins SET spent_height = NULL WHERE spent_height = ?1", h},
                            {"DELETE FROM history WHERE height = ?1 AND sent = 0", h},
                            {"UPDATE history SET height = NULL, change = received WHERE height = ?1", h},
                        });
}

WalletResult<std::vector<Bytes>> watch_items(Wallet& w) {
  std::vector<Bytes> items = TW_TRY(address_locks(w));
  auto append = [&](std::vector<Bytes> more) {
    items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(TW_TRY(unspent_keys(w, kUnspentCoins)));
  append(TW_TRY(swap_locks(w)));
  append(TW_TRY(unspent_keys(w, kUnspentSwapCoins)));
  return items;
}

bool filter_matches_any(const consensus::BlockFilter& filter, const consensus::BlockId& prev_id,
                        std::span<const Bytes> items) {
  if (items.empty()) return false;
  std::vector<ByteView> views(items.begin(), items.end());
  return consensus::filter::match_any(filter, prev_id, views).value_or(false);
}

WalletResult<std::optional<uint64_t>> chain_time(Wallet& w, ChainSource& source) {
  const auto ids = TW_TRY(db_try(
      w.db().collect_rows<Bytes>("SELECT hash FROM blocks WHERE height > 0 ORDER BY height DESC LIMIT ?1",
                                 {int64_t{11}}, store::read_bytes)));
  std::vector<uint64_t> times;
  for (const auto& raw : ids) {
    if (raw.size() != 32) continue;
    consensus::BlockId id;
    std::copy(raw.begin(), raw.end(), id.begin());
    if (const auto info = TW_TRY(source_try(source.header_info(id)))) times.push_back(info->header.time);
  }
  if (times.empty()) return std::optional<uint64_t>{};
  std::sort(times.begin(), times.end());
  return std::optional<uint64_t>(times[times.size() / 2]);
}

WalletResult<void> refresh_withdrawable(Wallet& w, ChainSource& source) {
  struct Op {
    Bytes txid;
    uint32_t vout;
  };
  const auto ops =
      TW_TRY(db_try(w.db().collect_rows<Op>("SELECT txid, vout FROM coins WHERE spent_height IS NULL AND "
                                            "spent_txid IS NULL AND kind = 2 ORDER BY height, "
                                            "txid, vout",
                                            {}, [](const Row& r) -> DbResult<Op> {
                                              Op op;
                                              op.txid = TW_TRY(r.bytes(0));
                                              op.vout = TW_TRY(r.u32(1));
                                              return op;
                                            })));
  TW_TRY(db_try(w.db().exec("DELETE FROM withdrawable")));
  for (const auto& op : ops) {
    if (op.txid.size() != 32) continue;
    consensus::OutPoint outpoint;
    std::copy(op.txid.begin(), op.txid.end(), outpoint.txid.begin());
    outpoint.index = op.vout;
    const auto state = TW_TRY(source_try(source.coin(outpoint)));
    using C = chain_source::CoinState::Code;
    std::optional<int64_t> epoch;
    switch (state.code) {
      case C::Free:
        epoch = 0;
        break;
      case C::Epoch:
        epoch = capped(state.epoch);
        break;
      case C::Pending:
        epoch = -1;
        break;
      case C::Gone:
        epoch = -2;
        break;
      case C::CannotTell:
        break;
    }
    if (epoch)
      TW_TRY(db_try(w.db().run("INSERT INTO withdrawable (txid, vout, epoch) VALUES (?1, ?2, ?3)",
                               {op.txid, op.vout, *epoch})));
  }
  return {};
}

}  // namespace tallwick::wallet_core::ledger
