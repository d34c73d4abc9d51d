/*
 * Keeps the payment side of wallet.db: history, incoming payments not yet in it, coins of dropped
 * payments, contacts, address labels and stake names. A history row with a NULL height is pending.
 * record_sent adds such a row, record_in_block gives it a height, and drop_pending removes it and
 * frees its coins, noting them in dropped until forget_settled_drops clears them. Incoming
 * payments are refreshed in rounds: begin, note each one, end. Several functions run more than one
 * statement and open no transaction themselves.
 */
#include "components/wallet-core/store/payment_records.h"

#include <algorithm>
#include <limits>

#include "components/wallet-core/store/store_internal.h"

namespace tallwick::wallet_core::store::payments {
namespace {

using internal::db_try;

// SQLite integers are signed 64-bit, so anything above 9223372036854775807 is stored as that
// number instead of turning negative.
int64_t capped(uint64_t v) {
  return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

Param opt_int(const std::optional<uint64_t>& v) {
  if (!v) return Param(std::nullopt);
  return Param(capped(*v));
}

template <class T>
Param opt_param(const std::optional<T>& v) {
  return v ? Param(*v) : Param(std::nullopt);
}

// read_history takes these columns by position, so the list and the reader change together. The
// trailing space lets callers append WHERE or ORDER BY. The EXISTS column is 1 when the wallet
// holds a coinbase coin made by the transaction.
const char* const kHistoryColumns =
    "SELECT h.txid, h.height, h.time, h.received, h.sent, h.fee, "
    "EXISTS (SELECT 1 FROM coins c WHERE c.txid = h.txid AND c.coinbase = 1), h.label, h.moved, h.recipient "
    "FROM history h ";

DbResult<HistoryRecord> read_history(const Row& r) {
  HistoryRecord h;
  h.txid = TW_TRY(r.bytes(0));
  h.height = TW_TRY(r.opt_integer(1));
  h.time = TW_TRY(r.integer(2));
  h.received = TW_TRY(r.integer(3));
  h.sent = TW_TRY(r.integer(4));
  h.fee = TW_TRY(r.opt_integer(5));
  h.coinbase = TW_TRY(r.integer(6)) != 0;
  // The raw column type is checked first so that a NULL label leaves the field unset instead of
  // being read as text.
  if (sqlite3_column_type(r.raw(), 7) != SQLITE_NULL) h.label = TW_TRY(r.text(7));
  h.moved = TW_TRY(r.opt_integer(8));
  h.recipient = TW_TRY(r.opt_bytes(9));
  return h;
}

DbResult<IncomingRecord> read_incoming(const Row& r) {
  IncomingRecord i;
  i.txid = TW_TRY(r.bytes(0));
  i.amount = TW_TRY(r.integer(1));
  i.first_seen = TW_TRY(r.integer(2));
  return i;
}

// Serves any query that gives one integer, sums included. SUM over no rows is NULL in SQL, which
// is why the sums passed here are wrapped in COALESCE.
WalletResult<int64_t> count(Db& db, std::string_view sql, const std::vector<Param>& params = {}) {
  return db_try(db.query_row<int64_t>(sql, params, read_integer));
}

}  // namespace

// Pending rows come first, because height IS NULL is 1 for them and sorts descending. Then come
// the newest blocks, and the txid settles ties so the order stays stable between calls.
WalletResult<std::vector<HistoryRecord>> history(Db& db, uint32_t limit) {
  return db_try(db.collect_rows<HistoryRecord>(
      std::string(kHistoryColumns) +
          "ORDER BY h.height IS NULL DESC, h.height DESC, h.time DESC, h.txid LIMIT ?1",
      {limit}, read_history));
}

WalletResult<std::optional<HistoryRecord>> history_of(Db& db, const consensus::Txid& txid) {
  return db_try(optional_row(
      db.query_row<HistoryRecord>(std::string(kHistoryColumns) + "WHERE h.txid = ?1", {txid}, read_history)));
}

WalletResult<bool> in_history(Db& db, ByteView txid) {
  return internal::found_row(
      db.query_row<int64_t>("SELECT 1 FROM history WHERE txid = ?1", {txid}, read_integer));
}

// Counts what left the wallet net of what came back: sent 100 and received 30 adds 70, while a row
// that gained adds 0 and does not lower the total. The label needs COALESCE because NULL !=
// 'inheritance' is NULL in SQL and would leave out unlabelled rows. A row at exactly since is not
// counted.
WalletResult<int64_t> sent_since(Db& db, int64_t since) {
  return count(db,
               "SELECT COALESCE(SUM(MAX(sent - received, 0)), 0) FROM history WHERE time > ?1 AND "
               "COALESCE(label, '') != 'inheritance'",
               {since});
}

// Pending payments don't count, and a payment at exactly until does.
WalletResult<int64_t> confirmed_payments_to(Db& db, const Hash32& recipient, int64_t until) {
  return count(db, "SELECT COUNT(*) FROM history WHERE recipient = ?1 AND height IS NOT NULL AND time <= ?2",
               {recipient, until});
}

WalletResult<int64_t> payments_to(Db& db, const Hash32& recipient) {
  return count(db, "SELECT COUNT(*) FROM history WHERE recipient = ?1", {recipient});
}

WalletResult<std::vector<Bytes>> recipients(Db& db) {
  return db_try(db.collect_rows<Bytes>("SELECT DISTINCT recipient FROM history WHERE recipient IS NOT NULL",
                                       {}, read_bytes));
}

WalletResult<int64_t> pending_count(Db& db) {
  return count(db, "SELECT COUNT(*) FROM history WHERE height IS NULL");
}

// Only pending rows are summed, so an amount leaves this total once record_in_block sets the
// height.
WalletResult<int64_t> pending_change(Db& db) {
  return count(db, "SELECT COALESCE(SUM(change), 0) FROM history WHERE height IS NULL");
}

// Takes confirmed rows that spent nothing of the wallet's and are either labelled as a reward or
// made a coinbase coin. Unlike sent_since, a row at exactly since is included.
WalletResult<int64_t> reward_income_since(Db& db, int64_t since) {
  return count(
      db,
      "SELECT COALESCE(SUM(h.received), 0) FROM history h WHERE h.height IS NOT NULL AND h.sent = 0 AND "
      "h.time >= ?1 AND (h.label = 'reward' OR EXISTS (SELECT 1 FROM coins c WHERE c.txid = h.txid AND "
      "c.coinbase = 1))",
      {since});
}

// The outer optional is empty when there is no such row; the inner one is empty when the row
// exists but its moved column is NULL.
WalletResult<std::optional<std::optional<int64_t>>> moved_of(Db& db, const consensus::Txid& txid) {
  return db_try(optional_row(db.query_row<std::optional<int64_t>>(
      "SELECT moved FROM history WHERE txid = ?1", {txid}, [](const Row& r) { return r.opt_integer(0); })));
}

WalletResult<std::vector<Bytes>> pending_ids(Db& db) {
  return db_try(db.collect_rows<Bytes>("SELECT txid FROM history WHERE height IS NULL", {}, read_bytes));
}

// Inserts a pending row whose change is the amount received back, hence received bound twice. If
// the txid is already there, height and time stay as they are. A row that already has a height
// also keeps its change, so a late call can't bring back change that the block had settled to 0.
WalletResult<void> record_sent(Db& db, const SentPayment& p) {
  return db_try(
      db.run("INSERT INTO history (txid, height, time, received, sent, fee, change, recipient, label, moved) "
             "VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(txid) DO UPDATE SET "
             "received = excluded.received, sent = excluded.sent, fee = excluded.fee, "
             "change = CASE WHEN history.height IS NULL THEN excluded.change ELSE history.change END, "
             "recipient = excluded.recipient, label = excluded.label, moved = excluded.moved",
             {p.txid, capped(p.time), capped(p.received), capped(p.sent), opt_int(p.fee), capped(p.received),
              opt_param(p.recipient), opt_param(p.label), opt_int(p.moved)}));
}

// Works whether or not the payment was recorded as sent before. The update leaves recipient alone,
// so the one stored by record_sent survives; a row first made here has none. Change becomes 0
// because the payment is no longer pending.
WalletResult<void> record_in_block(Db& db, const BlockPayment& p) {
  return db_try(
      db.run("INSERT INTO history (txid, height, time, received, sent, fee, change, label, moved) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8) ON CONFLICT(txid) DO UPDATE SET height = "
             "excluded.height, "
             "time = excluded.time, received = excluded.received, sent = excluded.sent, fee = "
             "excluded.fee, change = 0, "
             "label = excluded.label, moved = excluded.moved",
             {p.txid, capped(p.height), capped(p.time), capped(p.received), capped(p.sent), opt_param(p.fee),
              opt_param(p.label), opt_param(p.moved)}));
}

// Adds a row with zero amounts under the label that sent_since skips. An existing row of the txid
// stays untouched.
WalletResult<void> record_inheritance(Db& db, const consensus::Txid& txid, uint64_t height, uint64_t time) {
  return db_try(
      db.run("INSERT OR IGNORE INTO history (txid, height, time, received, sent, fee, change, label, moved) "
             "VALUES (?1, ?2, ?3, 0, 0, NULL, 0, 'inheritance', NULL)",
             {txid, capped(height), capped(time)}));
}

// Lists the coins a dropped payment had used, but only while every one of them still in coins is
// unspent. If it used A and B and B has since been spent, A is left out too. Within one dropped
// payment the largest coin comes first.
WalletResult<std::vector<DroppedCoin>> dropped_coins(Db& db) {
  return db_try(db.collect_rows<DroppedCoin>(
      "SELECT d.dropped_txid, d.txid, d.vout FROM dropped d JOIN coins c ON c.txid = d.txid AND c.vout = "
      "d.vout "
      "WHERE c.spent_txid IS NULL AND NOT EXISTS (SELECT 1 FROM dropped d2 JOIN coins c2 ON c2.txid = "
      "d2.txid AND "
      "c2.vout = d2.vout WHERE d2.dropped_txid = d.dropped_txid AND c2.spent_txid IS NOT NULL) "
      "ORDER BY d.dropped_txid, c.amount DESC, d.txid, d.vout",
      {}, [](const Row& r) -> DbResult<DroppedCoin> {
        DroppedCoin c;
        c.dropped = TW_TRY(r.bytes(0));
        c.txid = TW_TRY(r.bytes(1));
        c.vout = TW_TRY(r.u32(2));
        return c;
      }));
}

// One settled coin is enough to clear every row of its dropped payment. With depth 6 and tip 106,
// a spend at height 100 qualifies and one at 101 does not.
WalletResult<void> forget_settled_drops(Db& db, int64_t depth, int64_t tip) {
  return db_try(
      db.run("DELETE FROM dropped WHERE dropped_txid IN (SELECT d.dropped_txid FROM dropped d JOIN coins "
             "c ON c.txid = "
             "d.txid AND c.vout = d.vout WHERE c.spent_height IS NOT NULL AND c.spent_height + ?1 <= ?2)",
             {depth, tip}));
}

WalletResult<bool> drop_pending(Db& db, ByteView txid) {
  // This has to run before the coins are freed: it finds them by spent_txid, which the next
  // statement clears. Coins whose spend has a height are passed over here and below, so a
  // confirmed spend is never undone.
  TW_TRY(
      db_try(db.run("INSERT OR IGNORE INTO dropped (dropped_txid, txid, vout) SELECT ?1, txid, vout "
                    "FROM coins WHERE spent_txid = ?1 AND spent_height IS NULL",
                    {txid})));
  TW_TRY(db_try(
      db.run("UPDATE coins SET spent_txid = NULL WHERE spent_txid = ?1 AND spent_height IS NULL", {txid})));
  TW_TRY(db_try(db.run("DELETE FROM history WHERE txid = ?1 AND height IS NULL", {txid})));
  TW_TRY(db_try(db.run("DELETE FROM plan_notes WHERE txid = ?1 AND height IS NULL", {txid})));
  return db.changes() > 0;
}

WalletResult<std::vector<IncomingRecord>> incoming(Db& db) {
  return db_try(db.collect_rows<IncomingRecord>(
      "SELECT txid, amount, first_seen FROM incoming ORDER BY first_seen DESC, txid", {}, read_incoming));
}

WalletResult<std::optional<IncomingRecord>> incoming_of(Db& db, const consensus::Txid& txid) {
  return db_try(
      optional_row(db.query_row<IncomingRecord>("SELECT amount, first_seen FROM incoming WHERE txid = ?1",
                                                {txid}, [&](const Row& r) -> DbResult<IncomingRecord> {
                                                  // The query leaves out the txid, so it is filled
                                                  // from the argument; read_incoming expects it in
                                                  // column 0 and doesn't fit here.
                                                  IncomingRecord i;
                                                  i.txid = Bytes(txid.begin(), txid.end());
                                                  i.amount = TW_TRY(r.integer(0));
                                                  i.first_seen = TW_TRY(r.integer(1));
                                                  return i;
                                                })));
}

WalletResult<int64_t> incoming_total(Db& db) {
  return count(db, "SELECT COALESCE(SUM(amount), 0) FROM incoming");
}

WalletResult<void> begin_incoming_round(Db& db) {
  // A temporary table lives as long as its connection, so a later round may find the previous
  // round's rows and has to empty them. All three steps of a round need the same connection.
  TW_TRY(db_try(db.exec("CREATE TEMP TABLE IF NOT EXISTS incoming_now (txid BLOB PRIMARY KEY)")));
  return db_try(db.exec("DELETE FROM incoming_now"));
}

// Marks the payment as seen in this round and stores it. A repeated txid takes the new amount but
// keeps its first_seen, so the time shown doesn't move with each round.
WalletResult<void> note_incoming(Db& db, const consensus::Txid& txid, int64_t amount, int64_t now) {
  TW_TRY(db_try(db.run("INSERT OR IGNORE INTO incoming_now (txid) VALUES (?1)", {txid})));
  return db_try(
      db.run("INSERT INTO incoming (txid, amount, first_seen) VALUES (?1, ?2, ?3) ON "
             "CONFLICT(txid) DO UPDATE SET "
             "amount = excluded.amount",
             {txid, amount, now}));
}

// Removes the payments this round did not note. A round that noted nothing therefore empties the
// whole table.
WalletResult<void> end_incoming_round(Db& db) {
  return db_try(db.exec("DELETE FROM incoming WHERE txid NOT IN (SELECT txid FROM incoming_now)"));
}

// Names sort without regard to ASCII case. Two contacts may share a name, so the lock decides
// between them.
WalletResult<std::vector<std::pair<Bytes, std::string>>> contacts(Db& db) {
  return db_try(db.collect_rows<std::pair<Bytes, std::string>>(
      "SELECT lock, name FROM address_book ORDER BY name COLLATE NOCASE, lock", {},
      [](const Row& r) -> DbResult<std::pair<Bytes, std::string>> {
        return std::pair<Bytes, std::string>(TW_TRY(r.bytes(0)), TW_TRY(r.text(1)));
      }));
}

WalletResult<bool> contact_exists(Db& db, const Hash32& lock) {
  // EXISTS gives one row of 0 or 1 even for an unknown lock, so the count never meets an empty
  // result.
  return TW_TRY(count(db, "SELECT EXISTS (SELECT 1 FROM address_book WHERE lock = ?1)", {lock})) != 0;
}

WalletResult<int64_t> contact_count(Db& db) { return count(db, "SELECT COUNT(*) FROM address_book"); }

WalletResult<std::vector<Bytes>> contact_locks(Db& db) {
  return db_try(db.collect_rows<Bytes>("SELECT lock FROM address_book", {}, read_bytes));
}

// A lock has one name, and saving it again renames the contact.
WalletResult<void> put_contact(Db& db, const Hash32& lock, const std::string& name) {
  return db_try(
      db.run("INSERT INTO address_book (lock, name) VALUES (?1, ?2) ON CONFLICT (lock) DO UPDATE SET "
             "name = excluded.name",
             {lock, name}));
}

WalletResult<void> remove_contact(Db& db, const Hash32& lock) {
  return db_try(db.run("DELETE FROM address_book WHERE lock = ?1", {lock}));
}

WalletResult<void> put_address_label(Db& db, const Hash32& lock, const std::string& label) {
  return db_try(db.run(
      "INSERT INTO address_labels (lock, label) VALUES (?1, ?2) ON CONFLICT (lock) DO UPDATE SET label = "
      "excluded.label",
      {lock, label}));
}

// Removing a label that isn't there deletes no row and is not an error; the other removers here
// behave alike.
WalletResult<void> remove_address_label(Db& db, const Hash32& lock) {
  return db_try(db.run("DELETE FROM address_labels WHERE lock = ?1", {lock}));
}

// The stake's txid is passed as a string, whereas history takes its txids as bytes. Reading,
// saving and removing must all use the same text form to meet the same row.
WalletResult<std::optional<std::string>> stake_name(Db& db, const std::string& stake) {
  return db_try(optional_row(db.query_row<std::string>("SELECT name FROM stake_names WHERE txid = ?1",
                                                       {stake}, [](const Row& r) { return r.text(0); })));
}

WalletResult<void> put_stake_name(Db& db, const std::string& stake, const std::string& name) {
  return db_try(
      db.run("INSERT INTO stake_names (txid, name) VALUES (?1, ?2) ON CONFLICT (txid) DO UPDATE SET "
             "name = excluded.name",
             {stake, name}));
}

WalletResult<void> remove_stake_name(Db& db, const std::string& stake) {
  return db_try(db.run("DELETE FROM stake_names WHERE txid = ?1", {stake}));
}

}  // namespace tallwick::wallet_core::store::payments
