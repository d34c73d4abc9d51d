/*
 * Maps swap operations to SQL statements on the wallet database and gives failures back as wallet
 * errors. Outputs seen at a watched lock become swap_coins rows keyed by outpoint, and a later
 * spend fills the spend columns of the same row. Secrets and recovery notes have tables of their
 * own. No function here begins a transaction, so a caller that needs several of these writes to
 * land together must hold one around them. When blocks are taken back, unwind undoes the coin,
 * spend and note rows by height.
 */
#include "components/wallet-core/store/swap_records.h"

#include <cstdint>

#include "components/wallet-core/store/store_internal.h"

namespace tallwick::wallet_core::store::swaps {
namespace {

using internal::db_try;

// The first column must be an integer, hence SELECT 1 in the callers. No row gives false, while a
// failed query stays an error and isn't taken for a missing row.
WalletResult<bool> any_row(Db& db, std::string_view sql, const std::vector<Param>& params) {
  return internal::found_row(db.query_row<int64_t>(sql, params, read_integer));
}

}  // namespace

WalletResult<std::optional<int64_t>> watched_from(Db& db, const Hash32& lock) {
  return db_try(optional_row(
      db.query_row<int64_t>("SELECT from_height FROM swap_watch WHERE lock = ?1", {lock}, read_integer)));
}

// The lower height wins: a lock watched from 120 goes to 100 when asked from 100 and stays at 120
// when asked from 150, so a later call can't shorten the range.
WalletResult<void> watch(Db& db, const Hash32& lock, uint64_t from) {
  return db_try(
      db.run("INSERT INTO swap_watch (lock, from_height) VALUES (?1, ?2) ON CONFLICT(lock) DO "
             "UPDATE SET from_height = MIN(from_height, excluded.from_height)",
             {lock, from}));
}

WalletResult<bool> is_watched(Db& db, const Hash32& lock) {
  return any_row(db, "SELECT 1 FROM swap_watch WHERE lock = ?1", {lock});
}

WalletResult<std::vector<Bytes>> watched_locks(Db& db) {
  return db_try(db.collect_rows<Bytes>("SELECT lock FROM swap_watch", {}, read_bytes));
}

// Removes the watch row alone; the lock's coins stay until forget_coins is called for it.
WalletResult<void> forget_watch(Db& db, const Hash32& lock) {
  return db_try(db.run("DELETE FROM swap_watch WHERE lock = ?1", {lock}));
}

WalletResult<void> forget_coins(Db& db, const Hash32& lock) {
  return db_try(db.run("DELETE FROM swap_coins WHERE lock = ?1", {lock}));
}

WalletResult<std::optional<Bytes>> coin_lock(Db& db, const consensus::OutPoint& op) {
  return db_try(optional_row(db.query_row<Bytes>("SELECT lock FROM swap_coins WHERE txid = ?1 AND vout = ?2",
                                                 {op.txid, op.index}, read_bytes)));
}

// The same outpoint written again updates only height and output; the lock, the coinbase flag and
// a recorded spend stay as they were.
WalletResult<void> put_coin(Db& db, const Hash32& txid, uint32_t vout, const Hash32& lock, uint64_t height,
                            bool coinbase, ByteView output) {
  return db_try(
      db.run("INSERT INTO swap_coins (txid, vout, lock, height, coinbase, output) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(txid, vout) DO UPDATE SET "
             "height = excluded.height, output = excluded.output",
             {txid, vout, lock, height, int64_t{coinbase ? 1 : 0}, output}));
}

// An outpoint without a row changes nothing and still succeeds.
WalletResult<void> mark_spent(Db& db, const consensus::OutPoint& op, ByteView spender, uint32_t input,
                              uint64_t height, const std::optional<Hash32>& secret) {
  // Without a secret the column is written as NULL, so recording a spend again also replaces a
  // secret noted before.
  Param secret_param = std::nullopt;
  if (secret) secret_param = Param(*secret);
  return db_try(
      db.run("UPDATE swap_coins SET spent_tx = ?1, spent_input = ?2, spent_height = ?3, secret = ?4 "
             "WHERE txid = ?5 AND vout = ?6",
             {spender, input, height, secret_param, op.txid, op.index}));
}

// txid and vout break ties between coins of one height, so the order doesn't vary between calls.
WalletResult<std::vector<SwapCoinRow>> coins_at(Db& db, const Hash32& lock) {
  return db_try(db.collect_rows<SwapCoinRow>(
      "SELECT txid, vout, output, height, coinbase, spent_tx, spent_input, spent_height, secret "
      "FROM swap_coins WHERE lock = ?1 ORDER BY height, txid, vout",
      {lock}, [](const Row& r) -> DbResult<SwapCoinRow> {
        SwapCoinRow s;
        s.txid = TW_TRY(r.bytes(0));
        s.vout = TW_TRY(r.u32(1));
        s.output = TW_TRY(r.bytes(2));
        s.height = TW_TRY(r.integer(3));
        s.coinbase = TW_TRY(r.integer(4)) != 0;
        s.spent_tx = TW_TRY(r.opt_bytes(5));
        // A stored index outside 0 to 4294967295 is left out and not cut to 32 bits, where
        // 4294967296 would read as input 0.
        if (const auto i = TW_TRY(r.opt_integer(6)); i && *i >= 0 && *i <= int64_t{UINT32_MAX})
          s.spent_input = static_cast<uint32_t>(*i);
        s.spent_height = TW_TRY(r.opt_integer(7));
        s.secret = TW_TRY(r.opt_bytes(8));
        return s;
      }));
}

// Spent coins are returned too; the caller tells them by spent_height.
WalletResult<std::optional<SpendableCoin>> spendable_coin(Db& db, const consensus::OutPoint& op) {
  return db_try(optional_row(db.query_row<SpendableCoin>(
      "SELECT output, height, spent_height FROM swap_coins WHERE txid = ?1 AND vout = ?2",
      {op.txid, op.index}, [](const Row& r) -> DbResult<SpendableCoin> {
        SpendableCoin c;
        c.output = TW_TRY(r.bytes(0));
        c.height = TW_TRY(r.integer(1));
        c.spent_height = TW_TRY(r.opt_integer(2));
        return c;
      })));
}

// mark_spent sets spent_height and unwind clears it, so a coin whose spend was taken back is
// listed again.
WalletResult<std::vector<std::pair<Bytes, uint32_t>>> unspent_outpoints(Db& db) {
  return db_try(db.collect_rows<std::pair<Bytes, uint32_t>>(
      "SELECT txid, vout FROM swap_coins WHERE spent_height IS NULL", {},
      [](const Row& r) -> DbResult<std::pair<Bytes, uint32_t>> {
        return std::pair<Bytes, uint32_t>(TW_TRY(r.bytes(0)), TW_TRY(r.u32(1)));
      }));
}

// The first secret stored for a hash stays; a repeat succeeds and changes nothing.
WalletResult<void> put_secret(Db& db, const Hash32& hash, const Hash32& secret) {
  return db_try(db.run("INSERT OR IGNORE INTO swap_secrets (hash, secret) VALUES (?1, ?2)", {hash, secret}));
}

WalletResult<std::optional<Bytes>> secret_of(Db& db, const Hash32& hash) {
  return db_try(optional_row(
      db.query_row<Bytes>("SELECT secret FROM swap_secrets WHERE hash = ?1", {hash}, read_bytes)));
}

// One note per transaction, since txid is the key; a repeat replaces the other columns. The table
// doesn't make the counter unique, so notes of two transactions can carry the same one.
WalletResult<void> put_note(Db& db, const FoundNoteRow& n) {
  return db_try(db.run(
      "INSERT INTO swap_notes (txid, counter, vout, lock, height, note, mac) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7) ON CONFLICT(txid) DO UPDATE SET height = excluded.height, counter = excluded.counter, vout = "
      "excluded.vout, lock = excluded.lock, note = excluded.note, mac = excluded.mac",
      {n.txid, n.counter, n.vout, n.lock, n.height, n.note, n.mac}));
}

WalletResult<std::vector<NoteRecord>> notes(Db& db) {
  return db_try(db.collect_rows<NoteRecord>(
      "SELECT txid, counter, vout, lock, height, note, mac FROM swap_notes ORDER BY height, counter", {},
      [](const Row& r) -> DbResult<NoteRecord> {
        NoteRecord row;
        row.txid = TW_TRY(r.bytes(0));
        row.counter = TW_TRY(r.integer(1));
        row.vout = TW_TRY(r.integer(2));
        row.lock = TW_TRY(r.bytes(3));
        row.height = TW_TRY(r.integer(4));
        row.note = TW_TRY(r.bytes(5));
        row.mac = TW_TRY(r.bytes(6));
        return row;
      }));
}

// MAX over an empty table still gives one row, holding NULL, so the empty optional comes from
// opt_integer and optional_row isn't needed.
WalletResult<std::optional<int64_t>> top_note_counter(Db& db) {
  return db_try(db.query_row<std::optional<int64_t>>("SELECT MAX(counter) FROM swap_notes", {},
                                                     [](const Row& r) { return r.opt_integer(0); }));
}

WalletResult<bool> note_with_counter(Db& db, uint32_t counter) {
  return any_row(db, "SELECT 1 FROM swap_notes WHERE counter = ?1", {counter});
}

// With height 100, a coin from block 102 is deleted, while one received at 90 and spent at 105
// stays and becomes unspent. swap_watch and swap_secrets aren't touched, so locks stay watched and
// secrets kept by put_secret stay known.
WalletResult<void> unwind(Db& db, uint64_t height) {
  TW_TRY(db_try(db.run("DELETE FROM swap_coins WHERE height >= ?1", {height})));
  TW_TRY(
      db_try(db.run("UPDATE swap_coins SET spent_tx = NULL, spent_input = NULL, spent_height = NULL, "
                    "secret = NULL WHERE spent_height >= ?1",
                    {height})));
  return db_try(db.run("DELETE FROM swap_notes WHERE height >= ?1", {height}));
}

}  // namespace tallwick::wallet_core::store::swaps
