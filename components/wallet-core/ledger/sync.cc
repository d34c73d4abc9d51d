#include "components/wallet-core/ledger/sync.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "components/consensus/block_body.h"
#include "components/consensus/filter.h"
#include "components/wallet-core/ledger/scan_block.h"
#include "components/wallet-core/ledger/swap_rescan.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/ledger/sync_pending.h"

namespace tallwick::wallet_core::ledger {
namespace {

using store::DbError;
using store::DbResult;
using store::Row;
using K = WalletError::Kind;

constexpr uint64_t kMaxStored = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint64_t kFreshCatchUp = 301;
constexpr uint64_t kFreshBlockAge = 7'201;
constexpr uint64_t kPauseAfterSync = 86'400;

template <class T>
WalletResult<T> db_try(DbResult<T> r) {
  if (!r) return fail(WalletError::from(std::move(r).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

template <class T>
WalletResult<T> source_try(chain_source::SourceResult<T> r) {
  if (!r) return fail(WalletError::with_text(K::Network, r.error().text()));
  return std::move(*r);
}

WalletError not_returned(const char* what) {
  return WalletError::with_text(K::Network, std::string("the network did not return ") + what);
}
WalletError bad_chain(const char* why) { return WalletError::with_text(K::BadChainData, why); }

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

Bytes outpoint_key(const Bytes& txid, uint32_t vout) {
  Bytes k = txid;
  for (int i = 0; i < 4; ++i) k.push_back(static_cast<uint8_t>(vout >> (8 * i)));
  return k;
}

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
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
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
  std::vector<Bytes> items = TW_TRY(watch_items(w_));

  for (;;) {
    tip = TW_TRY(stored_tip(w_));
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
      TW_TRY(unwind_height(w_, tip.height));
      items = TW_TRY(watch_items(w_));
    }

    const auto filter = TW_TRY(source_try(source.block_filter(*id)));
    if (!filter) return fail(not_returned("a block filter"));
    if (consensus::filter::chain_filter_header(consensus::filter::filter_id(*filter), tip.filter_header) !=
        header.filter_root)
      return fail(bad_chain("block filter does not match the header"));
    ++p.inspected;

    // Filters are keyed by the block's parent id.
    if (filter_matches_any(*filter, header.prev_id, items)) {
      const auto block = TW_TRY(source_try(source.block(*id)));
      if (!block) return fail(not_returned("a block"));
      if (!(block->header == header) || consensus::block::merkle_root(*block) != header.merkle_root)
        return fail(bad_chain("block does not match its header"));
      ++p.downloaded;
      const bool live = pass.fresh && saturating::sub(pass.now, header.time) < kFreshBlockAge;
      TW_TRY(scan_block(w_, *block, h, live, pass.now));
      TW_TRY(w_.note_own_stakes(block->transactions));
      TW_TRY(w_.top_up_addresses());
      items = TW_TRY(watch_items(w_));
    } else {
      const auto evidence = TW_TRY(source_try(source.block_part(*id)));
      TW_TRY(record_evidence_burns(w_, evidence, h));
    }

    TW_TRY(db_try(w_.db().run("INSERT INTO blocks (height, hash, filter_root) VALUES (?1, ?2, ?3)",
                              {capped(h), *id, header.filter_root})));
    if (h > kKeptBlocks)
      TW_TRY(db_try(
          w_.db().run("DELETE FROM blocks WHERE height < ?1 AND height > 0", {capped(h - kKeptBlocks)})));
  }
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
    const auto t = chain_time(w_, source);
    if (t && *t) {
      if (auto state = clock_->load_clock()) {
        bool reorg = walked_back;
        if (!reorg) {
          auto flag = w_.meta_value("reorg_unclocked");
          reorg = flag && flag->has_value();
        }
        ChainClock c = *state;
        uint64_t when = **t;
        if (!reorg) {
          c.chain_time = std::max(c.chain_time, when);
          when = c.chain_time;
        } else if (when != 0) {
          c.chain_time = when;  // it may go down
        } else {
          when = c.chain_time;
        }
        if (c.pause_from_sync && when != 0) {
          c.pause_from_sync = false;
          c.paused_until = saturating::add(when, kPauseAfterSync);
        }
        if (clock_->save_clock(c) && reorg) (void)w_.delete_meta("reorg_unclocked");
      }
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
  std::vector<Bytes> items =
      TW_TRY(db_try(w.db().collect_rows<Bytes>("SELECT lock FROM addresses", {}, store::read_bytes)));
  auto outpoints = [&](const char* sql) -> WalletResult<void> {
    auto keys = TW_TRY(db_try(w.db().collect_rows<Bytes>(sql, {}, [](const Row& r) -> DbResult<Bytes> {
      return outpoint_key(TW_TRY(r.bytes(0)), TW_TRY(r.u32(1)));
    })));
    items.insert(items.end(), keys.begin(), keys.end());
    return {};
  };
  TW_TRY(outpoints("SELECT txid, vout FROM coins WHERE spent_height IS NULL"));
  auto swap_locks =
      TW_TRY(db_try(w.db().collect_rows<Bytes>("SELECT lock FROM swap_watch", {}, store::read_bytes)));
  items.insert(items.end(), swap_locks.begin(), swap_locks.end());
  TW_TRY(outpoints("SELECT txid, vout FROM swap_coins WHERE spent_height IS NULL"));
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
                                              return Op{TW_TRY(r.bytes(0)), TW_TRY(r.u32(1))};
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
