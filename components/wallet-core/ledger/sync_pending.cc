#include "components/wallet-core/ledger/sync_pending.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/checked.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/ledger/scan_block.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/store/store_internal.h"

namespace tallwick::wallet_core::ledger {
namespace {

using store::DbError;
using store::DbResult;
using store::Row;
using store::Wallet;
using store::WalletError;
using store::WalletResult;

constexpr uint64_t kMaxStored = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// Key chain number that marks claim locks: their coins are not the wallet's own money.
constexpr int64_t kClaimChain = 5;

using store::internal::db_try;

WalletResult<bool> exists(Wallet& w, std::string_view sql, const std::vector<store::Param>& params) {
  auto r = w.db().query_row<int64_t>(sql, params, store::read_integer);
  if (r) return true;
  if (r.error().kind == DbError::Kind::NoRows) return false;
  return fail(WalletError::from(std::move(r).error()));
}

WalletResult<void> in_transaction(Wallet& w, const std::function<WalletResult<void>()>& body) {
  TW_TRY(db_try(w.db().exec("BEGIN IMMEDIATE")));
  auto r = body();
  if (r) {
    if (auto c = w.db().exec("COMMIT"); !c) r = fail(WalletError::from(std::move(c).error()));
  }
  if (!r && !sqlite3_get_autocommit(w.db().raw())) (void)w.db().exec("ROLLBACK");
  return r;
}

}  // namespace

WalletResult<void> sync_pending(Wallet& w, chain_source::ChainSource& source, uint64_t now) {
  auto queue = source.pending();
  if (!queue) return fail(WalletError::with_text(WalletError::Kind::Network, queue.error().text()));
  const int64_t tip = TW_TRY(db_try(
      w.db().query_row<int64_t>("SELECT COALESCE(MAX(height), 0) FROM blocks", {}, store::read_integer)));

  TW_TRY(db_try(
      w.db().run("DELETE FROM dropped WHERE dropped_txid IN (SELECT d.dropped_txid FROM dropped d JOIN coins "
                 "c ON c.txid = "
                 "d.txid AND c.vout = d.vout WHERE c.spent_height IS NOT NULL AND c.spent_height + ?1 <= ?2)",
                 {kDroppedSettledDepth, tip})));

  std::map<consensus::Txid, const consensus::Transaction*> by_txid;
  for (const auto& t : *queue) by_txid.emplace(consensus::tx::txid(t), &t);

  const auto unconfirmed = TW_TRY(db_try(
      w.db().collect_rows<Bytes>("SELECT txid FROM history WHERE height IS NULL", {}, store::read_bytes)));
  if (!unconfirmed.empty()) {
    TW_TRY(in_transaction(w, [&]() -> WalletResult<void> {
      bool plans_dropped = false;
      for (const auto& raw : unconfirmed) {
        consensus::Txid id{};
        if (raw.size() == id.size()) std::copy(raw.begin(), raw.end(), id.begin());
        if (auto it = by_txid.find(id); raw.size() == id.size() && it != by_txid.end()) {
          for (const auto& in : it->second->inputs)
            TW_TRY(db_try(w.db().run(
                "UPDATE coins SET spent_txid = ?1 WHERE txid = ?2 AND vout = ?3 AND spent_txid IS NULL",
                {raw, in.prev.txid, in.prev.index})));
          continue;
        }
        // The network dropped it: its coins are free again, but remembered.
        TW_TRY(db_try(
            w.db().run("INSERT OR IGNORE INTO dropped (dropped_txid, txid, vout) SELECT ?1, txid, vout "
                       "FROM coins WHERE spent_txid = ?1 AND spent_height IS NULL",
                       {raw})));
        TW_TRY(db_try(w.db().run(
            "UPDATE coins SET spent_txid = NULL WHERE spent_txid = ?1 AND spent_height IS NULL", {raw})));
        TW_TRY(db_try(w.db().run("DELETE FROM history WHERE txid = ?1 AND height IS NULL", {raw})));
        TW_TRY(db_try(w.db().run("DELETE FROM plan_notes WHERE txid = ?1 AND height IS NULL", {raw})));
        plans_dropped = plans_dropped || w.db().changes() > 0;
        w.drop_plan_cache();
      }
      if (plans_dropped) repair_addresses_within(w);
      return {};
    }));
  }

  return in_transaction(w, [&]() -> WalletResult<void> {
    // A claim seen in the queue already tells the swap's secret.
    for (const auto& t : *queue) TW_TRY(store_pending_swap_secrets(w.db(), t));
    TW_TRY(db_try(w.db().exec("CREATE TEMP TABLE IF NOT EXISTS incoming_now (txid BLOB PRIMARY KEY)")));
    TW_TRY(db_try(w.db().exec("DELETE FROM incoming_now")));
    for (const auto& [txid, t] : by_txid) {
      bool spends_ours = false;
      for (const auto& in : t->inputs) {
        if (TW_TRY(exists(w,
                          "SELECT 1 FROM coins WHERE txid = ?1 AND vout = ?2 AND lock NOT IN "
                          "(SELECT lock FROM addresses WHERE chain = ?3)",
                          {in.prev.txid, in.prev.index, kClaimChain}))) {
          spends_ours = true;
          break;
        }
      }
      if (spends_ours) continue;
      if (TW_TRY(exists(w, "SELECT 1 FROM history WHERE txid = ?1", {txid}))) continue;
      uint64_t amount = 0;
      for (const auto& out : t->outputs) {
        if (!TW_TRY(exists(w, "SELECT 1 FROM addresses WHERE lock = ?1 AND chain != ?2",
                           {out.lock, kClaimChain})))
          continue;
        if (auto s = checked::add(amount, out.amount)) amount = *s;
      }
      if (amount == 0) continue;
      TW_TRY(db_try(w.db().run("INSERT OR IGNORE INTO incoming_now (txid) VALUES (?1)", {txid})));
      TW_TRY(
          db_try(w.db().run("INSERT INTO incoming (txid, amount, first_seen) VALUES (?1, ?2, ?3) ON "
                            "CONFLICT(txid) DO UPDATE SET "
                            "amount = excluded.amount",
                            {txid, static_cast<int64_t>(std::min(amount, kMaxStored)),
                             static_cast<int64_t>(std::min(now, kMaxStored))})));
    }
    return db_try(w.db().exec("DELETE FROM incoming WHERE txid NOT IN (SELECT txid FROM incoming_now)"));
  });
}

}  // namespace tallwick::wallet_core::ledger
