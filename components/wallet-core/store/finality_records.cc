/*
 * Reads and writes two tables: ffg_signer, used as a single row with id 1, and ffg_signed, which
 * has one row per target epoch. Each call is one statement through Db, with the DbError turned
 * into a WalletError. The functions that insert into ffg_signed differ in what they do when the
 * target is already there: fail, keep the old row, or merge.
 */
#include "components/wallet-core/store/finality_records.h"

#include "components/wallet-core/store/store_internal.h"

namespace tallwick::wallet_core::store::finality {
namespace {

using internal::db_try;

// excluded names the values that the insert tried to write, so an existing row is overwritten in
// all three columns.
constexpr const char* kUpsertSigner =
    "INSERT INTO ffg_signer (id, enabled, watch_from, stopped) VALUES (1, ?1, ?2, ?3) "
    "ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, watch_from = excluded.watch_from, "
    "stopped = excluded.stopped";

}  // namespace

// None means that the row was never written; other errors, such as a wrong storage class, are
// passed on.
WalletResult<std::optional<SignerRecord>> signer(Db& db) {
  return db_try(optional_row(
      db.query_row<SignerRecord>("SELECT enabled, watch_from, stopped FROM ffg_signer WHERE id = 1", {},
                                 [](const Row& row) -> DbResult<SignerRecord> {
                                   SignerRecord s;
                                   s.enabled = TW_TRY(row.integer(0)) != 0;
                                   s.watch_from = TW_TRY(row.opt_integer(1));
                                   s.stopped = TW_TRY(row.integer(2)) != 0;
                                   return s;
                                 })));
}

WalletResult<void> put_signer(Db& db, bool enabled, std::optional<int64_t> watch_from, bool stopped) {
  // The nullopt holds the place of ?2 and binds NULL unless the next line replaces it.
  std::vector<Param> params{int64_t{enabled ? 1 : 0}, std::nullopt, int64_t{stopped ? 1 : 0}};
  if (watch_from) params[1] = Param(*watch_from);
  return db_try(db.run(kUpsertSigner, params));
}

// Also resets an existing row: watch_from goes back to NULL and stopped to 0, whatever they held.
WalletResult<void> enable_signer(Db& db) {
  return db_try(
      db.run("INSERT INTO ffg_signer (id, enabled, watch_from, stopped) VALUES (1, 1, NULL, 0) "
             "ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, "
             "watch_from = excluded.watch_from, stopped = excluded.stopped"));
}

// With no signer row this changes nothing and still succeeds.
WalletResult<void> clear_watch(Db& db) {
  return db_try(db.run("UPDATE ffg_signer SET watch_from = NULL WHERE id = 1"));
}

WalletResult<std::optional<Bytes>> signed_at(Db& db, int64_t target) {
  auto r = db.query_row<std::optional<Bytes>>("SELECT data FROM ffg_signed WHERE target_epoch = ?1", {target},
                                              [](const Row& row) { return row.opt_bytes(0); });
  // Handled here because the value is itself optional, and optional_row would nest one optional in
  // another. A missing row and a row with NULL data both come back as none.
  if (!r) {
    if (r.error().kind == DbError::Kind::NoRows) return std::optional<Bytes>{};
    return fail(WalletError::from(std::move(r).error()));
  }
  return std::move(*r);
}

// A second row for the same target breaks the unique key and fails, leaving the first as it was.
WalletResult<void> add_signed(Db& db, int64_t target, int64_t source, ByteView data) {
  return db_try(db.run("INSERT INTO ffg_signed (target_epoch, source_epoch, data) VALUES (?1, ?2, ?3)",
                       {target, source, data}));
}

// Success does not tell whether a row was written: an existing one keeps its source and data.
WalletResult<void> add_signed_if_absent(Db& db, int64_t target, int64_t source, ByteView data) {
  return db_try(
      db.run("INSERT OR IGNORE INTO ffg_signed (target_epoch, source_epoch, data) VALUES (?1, ?2, ?3)",
             {target, source, data}));
}

// On a known target only the source can change, and only upwards: stored 5 with imported 3 stays
// 5, with imported 8 becomes 8. The stored data is kept.
WalletResult<int64_t> import_signed(Db& db, int64_t target, int64_t source, ByteView data) {
  TW_TRY(
      db_try(db.run("INSERT INTO ffg_signed (target_epoch, source_epoch, data) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT(target_epoch) DO UPDATE SET "
                    "source_epoch = MAX(source_epoch, excluded.source_epoch)",
                    {target, source, data})));
  // Read directly after the statement, as the next write replaces the count. A merge that leaves
  // the source the same still counts as 1.
  return db.changes();
}

WalletResult<std::pair<std::optional<int64_t>, std::optional<int64_t>>> signed_maxima(Db& db) {
  using P = std::pair<std::optional<int64_t>, std::optional<int64_t>>;
  // An aggregate gives one row even for an empty table, with NULLs that become two empty
  // optionals. The maxima may come from different rows: targets 10 and 9 with sources 4 and 6 give
  // 10 and 6.
  return db_try(db.query_row<P>("SELECT MAX(target_epoch), MAX(source_epoch) FROM ffg_signed", {},
                                [](const Row& r) -> DbResult<P> {
                                  const auto target = TW_TRY(r.opt_integer(0));
                                  const auto source = TW_TRY(r.opt_integer(1));
                                  return P{target, source};
                                }));
}

WalletResult<std::vector<SignedRow>> signed_rows(Db& db) {
  return db_try(db.collect_rows<SignedRow>(
      "SELECT source_epoch, target_epoch, data FROM ffg_signed ORDER BY target_epoch", {},
      [](const Row& r) -> DbResult<SignedRow> {
        SignedRow row;
        // The indexes follow the SELECT list, where the source comes before the target.
        row.source_epoch = TW_TRY(r.integer(0));
        row.target_epoch = TW_TRY(r.integer(1));
        row.data = TW_TRY(r.bytes(2));
        return row;
      }));
}

}  // namespace tallwick::wallet_core::store::finality
