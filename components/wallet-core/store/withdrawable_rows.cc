// The withdrawal epochs the chain gave for the wallet's unbonding coins,
// replaced as one set.
#include <algorithm>

#include "components/wallet-core/store/coin_records.h"
#include "components/wallet-core/store/store_internal.h"

namespace tallwick::wallet_core::store::coins {

using internal::db_try;

WalletResult<std::vector<WithdrawableRow>> withdrawable_rows(Db& db) {
  return db_try(db.collect_rows<WithdrawableRow>(
      "SELECT txid, vout, epoch FROM withdrawable ORDER BY txid, vout", {},
      [](const Row& r) -> DbResult<WithdrawableRow> {
        return WithdrawableRow{TW_TRY(r.bytes(0)), TW_TRY(r.u32(1)), TW_TRY(r.integer(2))};
      }));
}

WalletResult<void> replace_withdrawable(Db& db, std::vector<WithdrawableRow> rows) {
  std::sort(rows.begin(), rows.end(), [](const WithdrawableRow& a, const WithdrawableRow& b) {
    return a.txid != b.txid ? a.txid < b.txid : a.vout < b.vout;
  });
  // Each write would be a commit of its own, with its sync to disk.
  if (TW_TRY(withdrawable_rows(db)) == rows) return {};
  TW_TRY(db_try(db.exec("SAVEPOINT withdrawable")));
  auto write = [&]() -> WalletResult<void> {
    TW_TRY(db_try(db.exec("DELETE FROM withdrawable")));
    for (const WithdrawableRow& r : rows)
      TW_TRY(db_try(db.run("INSERT INTO withdrawable (txid, vout, epoch) VALUES (?1, ?2, ?3)",
                           {r.txid, r.vout, r.epoch})));
    return {};
  }();
  if (!write) {
    (void)db.exec("ROLLBACK TO withdrawable; RELEASE withdrawable");
    return write;
  }
  return db_try(db.exec("RELEASE withdrawable"));
}

}  // namespace tallwick::wallet_core::store::coins
