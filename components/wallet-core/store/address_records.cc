/*
 * Reads and marks rows of the addresses table with one SQL statement per call, and db_try turns a
 * database error into a WalletResult. Rows are found either by lock or by chain and index. A
 * lookup that finds nothing is a normal answer: any_row reports it as false, optional_row as an
 * empty optional. No function here opens a transaction, so a caller that needs several writes to
 * land together has to open one.
 */
#include "components/wallet-core/store/address_records.h"

#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/store_internal.h"

namespace tallwick::wallet_core::store::addresses {
namespace {

using internal::db_try;

WalletResult<bool> any_row(Db& db, std::string_view sql, const std::vector<Param>& params) {
  return internal::found_row(db.query_row<int64_t>(sql, params, read_integer));
}

}  // namespace

WalletResult<bool> mark_used(Db& db, const Hash32& lock) {
  // The WHERE clause does not test the flag, so an address already marked used still counts as
  // changed and a second call returns true as well.
  TW_TRY(db_try(db.run("UPDATE addresses SET used = 1 WHERE lock = ?1", {lock})));
  return db.changes() != 0;
}

WalletResult<void> mark_used_at(Db& db, uint32_t chain, uint32_t idx) {
  return db_try(db.run("UPDATE addresses SET used = 1 WHERE chain = ?1 AND idx = ?2", {chain, idx}));
}

// The subselect reads the old flag by lock before REPLACE removes a conflicting row. A lock
// already marked used is written back with 1, and a lock not yet in the table starts at 0.
WalletResult<void> put_watched(Db& db, uint32_t chain, uint32_t idx, const Hash32& lock) {
  return db_try(
      db.run("INSERT OR REPLACE INTO addresses (chain, idx, lock, used) VALUES (?1, ?2, ?3, "
             "COALESCE((SELECT used FROM addresses WHERE lock = ?3), 0))",
             {chain, idx, lock}));
}

WalletResult<std::vector<Bytes>> locks(Db& db) {
  return db_try(db.collect_rows<Bytes>("SELECT lock FROM addresses", {}, read_bytes));
}

WalletResult<bool> listed(Db& db, const Hash32& lock) {
  return any_row(db, "SELECT 1 FROM addresses WHERE lock = ?1", {lock});
}

WalletResult<bool> own_money(Db& db, const Hash32& lock) {
  // False both for a lock that sits only on the claim chain and for one that is not listed at all.
  return any_row(db, "SELECT 1 FROM addresses WHERE lock = ?1 AND chain != ?2", {lock, kClaimChain});
}

WalletResult<std::optional<std::pair<uint32_t, uint32_t>>> position(Db& db, const Hash32& lock) {
  return db_try(optional_row(db.query_row<std::pair<uint32_t, uint32_t>>(
      "SELECT chain, idx FROM addresses WHERE lock = ?1", {lock},
      [](const Row& r) -> DbResult<std::pair<uint32_t, uint32_t>> {
        return std::pair<uint32_t, uint32_t>(TW_TRY(r.u32(0)), TW_TRY(r.u32(1)));
      })));
}

WalletResult<std::optional<uint32_t>> index_on(Db& db, uint32_t chain, const Hash32& lock) {
  return db_try(
      optional_row(db.query_row<uint32_t>("SELECT idx FROM addresses WHERE chain = ?1 AND lock = ?2",
                                          {chain, lock}, [](const Row& r) { return r.u32(0); })));
}

// A row on chain 0 is listed when one of three things holds: it is used, it has a label, or its
// lock is `current`. The LEFT JOIN keeps addresses without a label. The EXISTS test does not look
// at spends, so has_coins stays true after the coins are spent.
WalletResult<std::vector<ShownAddress>> shown_receive(Db& db, const Hash32& current) {
  return db_try(db.collect_rows<ShownAddress>(
      "SELECT a.idx, a.lock, EXISTS (SELECT 1 FROM coins c WHERE c.lock = a.lock), l.label FROM addresses a "
      "LEFT JOIN address_labels l ON l.lock = a.lock WHERE a.chain = ?1 AND (a.used = 1 OR l.label IS NOT "
      "NULL OR "
      "a.lock = ?2) ORDER BY a.idx DESC",
      {0u, current}, [](const Row& r) -> DbResult<ShownAddress> {
        ShownAddress a;
        a.idx = TW_TRY(r.u32(0));
        a.lock = TW_TRY(r.bytes(1));
        a.has_coins = TW_TRY(r.integer(2)) != 0;
        // NULL means that no label was joined, and the optional then stays empty.
        if (sqlite3_column_type(r.raw(), 3) != SQLITE_NULL) a.label = TW_TRY(r.text(3));
        return a;
      }));
}

}  // namespace tallwick::wallet_core::store::addresses
