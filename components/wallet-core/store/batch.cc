/*
 * Issues the SQL that opens, commits and rolls back a transaction, with open_ telling abort
 * whether this batch still has one to undo.
 */
#include "components/wallet-core/store/batch.h"

#include "components/wallet-core/store/store_internal.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::store {

WalletResult<void> Batch::begin() {
  TW_TRY(internal::db_try(db_.exec(start_ == Start::Immediate ? "BEGIN IMMEDIATE" : "BEGIN")));
  open_ = true;
  return {};
}

WalletResult<void> Batch::commit() {
  // On failure this returns with open_ still true, so that abort can roll back.
  TW_TRY(internal::db_try(db_.exec("COMMIT")));
  open_ = false;
  return {};
}

void Batch::abort() {
  // SQLite ends the transaction itself on some errors; autocommit is then back on and a ROLLBACK
  // would fail.
  if (open_ && !sqlite3_get_autocommit(db_.raw())) (void)db_.exec("ROLLBACK");
  open_ = false;
}

void repair_addresses_in_savepoint(Wallet& w) {
  if (!w.db().exec("SAVEPOINT repair")) return;
  // ROLLBACK TO leaves the savepoint on the stack, so RELEASE follows in both cases.
  if (!w.repair_addresses()) (void)w.db().exec("ROLLBACK TO repair");
  (void)w.db().exec("RELEASE repair");
}

}  // namespace tallwick::wallet_core::store
