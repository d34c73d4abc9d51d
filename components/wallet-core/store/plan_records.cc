/*
 * Writes and removes plan rows on the wallet database, one SQL statement per step, with db_try
 * turning each database result into a wallet result. A note can start without a height and gets
 * one when put_note finds it in a block.
 */
#include "components/wallet-core/store/plan_records.h"

#include <algorithm>
#include <limits>

#include "components/wallet-core/store/store_internal.h"

namespace tallwick::wallet_core::store::plans {

using internal::db_try;

WalletResult<void> put_note(Db& db, ByteView note, const consensus::Txid& txid, uint64_t height) {
  const auto h = static_cast<int64_t>(std::min<uint64_t>(height, std::numeric_limits<int64_t>::max()));
  return db_try(db.run(
      "INSERT INTO plan_notes (note, txid, height) VALUES (?1, ?2, ?3) ON CONFLICT(note) DO UPDATE SET "
      "txid = excluded.txid, height = excluded.height",
      {note, txid, h}));
}

// OR IGNORE leaves an existing row alone, so a height already stored isn't reset to NULL.
WalletResult<void> add_pending_note(Db& db, ByteView note, const consensus::Txid& txid) {
  return db_try(
      db.run("INSERT OR IGNORE INTO plan_notes (note, txid, height) VALUES (?1, ?2, NULL)", {note, txid}));
}

WalletResult<void> take_back_found(Db& db, const consensus::Txid& txid, const Hash32& lock) {
  // A history row with amounts stays.
  TW_TRY(
      db_try(db.run("DELETE FROM history WHERE txid = ?1 AND label = 'inheritance' AND sent = 0 "
                    "AND received = 0",
                    {txid})));
  return db_try(db.run("DELETE FROM coins WHERE txid = ?1 AND lock = ?2", {txid, lock}));
}

}  // namespace tallwick::wallet_core::store::plans
