/*
 * Keeps the meta values and the block rows, and takes back what blocks had recorded. Reads of the
 * tip come in several forms that differ in how they treat an empty table, a database error or a
 * hash of the wrong length. write_rows appends to a sliding window of recent blocks and trims its
 * older end. The two unwinding functions pass lists of statements to a shared helper, which runs
 * them and the swap records' own unwinding in one transaction.
 */
#include "components/wallet-core/store/chain_records.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/store_internal.h"
#include "components/wallet-core/store/swap_records.h"

namespace tallwick::wallet_core::store {
namespace {

using internal::db_try;

constexpr const char* kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// SQLite integers are signed 64-bit, so a larger height becomes the greatest int64_t instead of
// turning negative.
int64_t capped(uint64_t v) {
  return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

// Strict on length: a blob that is not exactly 32 bytes is reported as damage, where tip_id cuts
// or pads it.
WalletResult<Hash32> hash_col(const Row& r, int col) {
  const Bytes b = TW_TRY(db_try(r.bytes(col)));
  if (b.size() != 32) return fail(WalletError::damaged("a stored block hash has the wrong length"));
  Hash32 h;
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

using Statements = std::initializer_list<std::pair<const char*, int64_t>>;

// The statements, then what the swap records lose from `swaps_from` on,
// then the rest, in one transaction.
WalletResult<void> unwind(Db& db, Statements before, uint64_t swaps_from, Statements after) {
  // in_batch issues its own BEGIN, which SQLite refuses inside an open transaction, so a caller
  // must not already be in a batch. The first failure ends the body and rolls back every statement
  // before it.
  return in_batch(db, Batch::Start::Immediate, [&]() -> WalletResult<void> {
    for (const auto& [sql, v] : before) TW_TRY(db_try(db.run(sql, {v})));
    TW_TRY(swaps::unwind(db, swaps_from));
    for (const auto& [sql, v] : after) TW_TRY(db_try(db.run(sql, {v})));
    return {};
  });
}

}  // namespace

WalletResult<std::optional<Bytes>> meta_value(Db& db, std::string_view key) {
  return db_try(
      optional_row(db.query_row<Bytes>("SELECT value FROM meta WHERE key = ?1", {key}, read_bytes)));
}

WalletResult<void> put_meta(Db& db, std::string_view key, ByteView value) {
  return db_try(db.run(kUpsertMeta, {key, value}));
}

WalletResult<void> delete_meta(Db& db, std::string_view key) {
  return db_try(db.run("DELETE FROM meta WHERE key = ?1", {key}));
}

namespace blocks {

WalletResult<StoredBlock> stored_tip(Db& db) {
  auto st = TW_TRY(
      db_try(db.prepare("SELECT height, hash, filter_root FROM blocks ORDER BY height DESC LIMIT 1", {})));
  // The statement is stepped by hand here, so an empty table has to be turned into the NoRows
  // error explicitly.
  if (!TW_TRY(db_try(st.step()))) return fail(WalletError::from(DbError(DbError::Kind::NoRows)));
  const Row row = st.row();
  StoredBlock t;
  const int64_t h = TW_TRY(db_try(row.integer(0)));
  t.height = h < 0 ? 0 : static_cast<uint64_t>(h);
  t.hash = TW_TRY(hash_col(row, 1));
  t.filter_root = TW_TRY(hash_col(row, 2));
  return t;
}

WalletResult<std::pair<uint64_t, Hash32>> tip_id(Db& db) {
  using Tip = std::pair<uint64_t, Hash32>;
  return db_try(db.query_row<Tip>(
      "SELECT height, hash FROM blocks ORDER BY height DESC LIMIT 1", {}, [](const Row& r) -> DbResult<Tip> {
        const int64_t h = TW_TRY(r.integer(0));
        const Bytes b = TW_TRY(r.bytes(1));
        // The hash starts as zeros, so a stored id of 20 bytes fills the first 20 and leaves 12
        // zero; a longer one is cut at 32.
        Tip t{h < 0 ? 0 : static_cast<uint64_t>(h), Hash32{}};
        std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 32), t.second.begin());
        return t;
      }));
}

WalletResult<int64_t> last_height(Db& db) {
  return db_try(
      db.query_row<int64_t>("SELECT height FROM blocks ORDER BY height DESC LIMIT 1", {}, read_integer));
}

WalletResult<int64_t> top_height(Db& db) {
  return db_try(db.query_row<int64_t>("SELECT COALESCE(MAX(height), 0) FROM blocks", {}, read_integer));
}

// MAX over an empty table still yields one row, holding NULL. The query therefore succeeds and the
// inner optional is empty, while a failed query takes the nullopt branch below.
std::optional<int64_t> top_height_or_none(Db& db) {
  auto tip = db.query_row<std::optional<int64_t>>("SELECT MAX(height) FROM blocks", {},
                                                  [](const Row& r) { return r.opt_integer(0); });
  if (!tip) return std::nullopt;
  return *tip;
}

WalletResult<std::optional<Bytes>> id_at(Db& db, uint64_t height) {
  return db_try(
      optional_row(db.query_row<Bytes>("SELECT hash FROM blocks WHERE height = ?1", {height}, read_bytes)));
}

WalletResult<std::vector<Bytes>> recent_ids(Db& db, int64_t count) {
  return db_try(db.collect_rows<Bytes>(
      "SELECT hash FROM blocks WHERE height > 0 ORDER BY height DESC LIMIT ?1", {count}, read_bytes));
}

// Rows must be in ascending order, because the last one sets the window. No transaction is opened
// here, so without one from the caller a failure partway leaves the earlier rows written.
WalletResult<void> write_rows(Db& db, std::span<const StoredBlock> rows, uint64_t kept) {
  if (rows.empty()) return {};
  // The window as it stands after the last row: rows it would drop again
  // before anyone sees them are not written at all.
  const uint64_t last = rows.back().height;
  // With kept 100 and a last height of 250 the window starts at 150: rows 150 to 250 stay and 149
  // is left out. When last is not above kept the start is 0, which also avoids unsigned
  // wraparound.
  const uint64_t keep_from = last > kept ? last - kept : 0;
  // Prepared at the first row inside the window and rebound for the later ones, so the SQL is
  // parsed once however many rows there are.
  std::optional<Statement> insert;
  for (const StoredBlock& r : rows) {
    if (r.height < keep_from) continue;
    const std::vector<Param> values{capped(r.height), r.hash, r.filter_root};
    if (insert)
      TW_TRY(db_try(insert->rebind(values)));
    else
      insert.emplace(TW_TRY(
          db_try(db.prepare("INSERT INTO blocks (height, hash, filter_root) VALUES (?1, ?2, ?3)", values))));
    TW_TRY(db_try(insert->step()));
  }
  if (last > kept)
    TW_TRY(db_try(db.run("DELETE FROM blocks WHERE height < ?1 AND height > 0", {capped(keep_from)})));
  return {};
}

// A coin received at 90 and spent at 100 survives unwind_from(100): it loses spent_height but
// keeps spent_txid, so its spend counts as pending again. In history, the rows with sent = 0 must
// be deleted before the update sets heights to NULL, since a NULL height no longer matches the
// DELETE. The lower bound of 1 on the last statement keeps the genesis row even when height is 0.
WalletResult<void> unwind_from(Db& db, uint64_t height) {
  const int64_t h = capped(height);
  return unwind(db, {{"UPDATE plan_notes SET height = NULL WHERE height >= ?1", h}}, static_cast<uint64_t>(h),
                {
                    {"DELETE FROM coins WHERE height >= ?1", h},
                    {"UPDATE coins SET spent_height = NULL WHERE spent_height >= ?1", h},
                    {"DELETE FROM history WHERE height >= ?1 AND sent = 0", h},
                    {"UPDATE history SET height = NULL, change = received WHERE height >= ?1", h},
                    {"DELETE FROM burned_keys WHERE height >= ?1", h},
                    {"DELETE FROM blocks WHERE height >= ?1", std::max<int64_t>(h, 1)},
                });
}

// The statements listed here match this one height only, so coins and history of higher blocks
// stay. History is again deleted before it is updated, for the same reason as in unwind_from.
WalletResult<void> unwind_height(Db& db, uint64_t height) {
  const int64_t h = capped(height);
  return unwind(db, {{"UPDATE plan_notes SET height = NULL WHERE height = ?1", h}}, static_cast<uint64_t>(h),
                {
                    {"DELETE FROM coins WHERE height = ?1", h},
                    {"UPDATE coins SET spent_height = NULL WHERE spent_height = ?1", h},
                    {"DELETE FROM history WHERE height = ?1 AND sent = 0", h},
                    {"UPDATE history SET height = NULL, change = received WHERE height = ?1", h},
                });
}

}  // namespace blocks
}  // namespace tallwick::wallet_core::store
