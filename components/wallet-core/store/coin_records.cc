/*
 * Stores the wallet's coins and answers questions about them, along with burned keys and
 * withdrawal epochs. A coin's spend is held in two columns: spent_txid names the spender as soon
 * as one is known, and spent_height is set once a block holds the spend. A coin with the first but
 * not the second is pending, and the queries differ in whether they count it as spent. Most
 * functions run one statement and open no transaction, so grouping writes is up to the caller.
 */
#include "components/wallet-core/store/coin_records.h"

#include <algorithm>
#include <limits>

#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/store_internal.h"

namespace tallwick::wallet_core::store::coins {
namespace {

using internal::db_try;

// Amounts and heights are unsigned while SQLite's integers are signed 64-bit; values beyond the
// greatest int64_t are held at it.
int64_t capped(uint64_t v) {
  return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

// Turns the no-row outcome into an empty optional, so that only real database errors reach the
// caller as failures.
template <class T>
WalletResult<std::optional<T>> maybe(DbResult<T> r) {
  return db_try(optional_row(std::move(r)));
}

DbResult<std::pair<Bytes, uint32_t>> read_outpoint(const Row& r) {
  return std::pair<Bytes, uint32_t>(TW_TRY(r.bytes(0)), TW_TRY(r.u32(1)));
}

}  // namespace

// Filters on spent_txid, so a coin with a pending spend is already left out. Equal amounts are
// ordered by txid and vout, which makes the order the same on every call.
WalletResult<std::vector<CoinRecord>> unspent(Db& db) {
  return db_try(db.collect_rows<CoinRecord>(
      "SELECT txid, vout, output, height, coinbase FROM coins WHERE spent_txid IS NULL "
      "ORDER BY amount DESC, txid, vout",
      {}, [](const Row& r) -> DbResult<CoinRecord> {
        CoinRecord c;
        c.txid = TW_TRY(r.bytes(0));
        c.vout = TW_TRY(r.u32(1));
        c.output = TW_TRY(r.bytes(2));
        c.height = TW_TRY(r.integer(3));
        c.coinbase = TW_TRY(r.integer(4));
        return c;
      }));
}

WalletResult<std::optional<CoinSummary>> summary_at(Db& db, const consensus::OutPoint& op) {
  return maybe(db.query_row<CoinSummary>("SELECT amount, kind, lock FROM coins WHERE txid = ?1 AND vout = ?2",
                                         {op.txid, op.index}, [](const Row& row) -> DbResult<CoinSummary> {
                                           CoinSummary c;
                                           c.amount = TW_TRY(row.integer(0));
                                           c.kind = TW_TRY(row.integer(1));
                                           c.lock = TW_TRY(row.bytes(2));
                                           return c;
                                         }));
}

WalletResult<std::optional<Bytes>> output_at(Db& db, const consensus::OutPoint& op) {
  return maybe(db.query_row<Bytes>("SELECT output FROM coins WHERE txid = ?1 AND vout = ?2",
                                   {op.txid, op.index}, read_bytes));
}

WalletResult<std::optional<Bytes>> lock_at(Db& db, const consensus::OutPoint& op) {
  return maybe(db.query_row<Bytes>("SELECT lock FROM coins WHERE txid = ?1 AND vout = ?2",
                                   {op.txid, op.index}, read_bytes));
}

WalletResult<std::optional<int64_t>> amount_at(Db& db, const consensus::OutPoint& op) {
  return maybe(db.query_row<int64_t>("SELECT amount FROM coins WHERE txid = ?1 AND vout = ?2",
                                     {op.txid, op.index}, read_integer));
}

// False also when no coin is stored at the outpoint, since the row itself has to exist before its
// lock is compared with the claim locks.
WalletResult<bool> is_own_money(Db& db, const consensus::OutPoint& op) {
  return internal::found_row(
      db.query_row<int64_t>("SELECT 1 FROM coins WHERE txid = ?1 AND vout = ?2 AND lock NOT IN "
                            "(SELECT lock FROM addresses WHERE chain = ?3)",
                            {op.txid, op.index, kClaimChain}, read_integer));
}

WalletResult<int64_t> amount_to_lock(Db& db, const consensus::Txid& txid, const Hash32& lock) {
  return db_try(
      db.query_row<int64_t>("SELECT COALESCE(SUM(amount), 0) FROM coins WHERE txid = ?1 AND lock = ?2",
                            {txid, lock}, read_integer));
}

// Chain 0 holds the receive addresses. A transaction that paid none of them gives 0, because
// COALESCE replaces the NULL that SUM returns over no rows.
WalletResult<int64_t> amount_to_receive_addresses(Db& db, const consensus::Txid& txid) {
  return db_try(db.query_row<int64_t>(
      "SELECT COALESCE(SUM(coins.amount), 0) FROM coins JOIN addresses ON addresses.lock = coins.lock "
      "WHERE coins.txid = ?1 AND addresses.chain = ?2",
      {txid, 0u}, read_integer));
}

WalletResult<std::vector<Bytes>> receive_locks_paid(Db& db, const consensus::Txid& txid) {
  return db_try(
      db.collect_rows<Bytes>("SELECT DISTINCT coins.lock FROM coins JOIN addresses ON "
                             "addresses.lock = coins.lock WHERE coins.txid = ?1 "
                             "AND addresses.chain = ?2 ORDER BY coins.vout",
                             {txid, 0u}, read_bytes));
}

// Spent rewards count too, as nothing here tests the spend columns. The IN test counts each coin
// once, where a join would repeat it for every address row with its lock.
WalletResult<int64_t> reward_total(Db& db) {
  return db_try(db.query_row<int64_t>(
      "SELECT COALESCE(SUM(amount), 0) FROM coins WHERE reward = 1 AND lock IN (SELECT lock FROM addresses "
      "WHERE chain != ?1)",
      {kClaimChain}, read_integer));
}

// Matches on spent_txid alone, so the stakes of a transaction still pending are found as well as
// those spent in a block.
WalletResult<std::vector<Bytes>> stakes_spent_by(Db& db, const consensus::Txid& txid) {
  return db_try(db.collect_rows<Bytes>("SELECT output FROM coins WHERE spent_txid = ?1 AND kind = 1", {txid},
                                       read_bytes));
}

// REPLACE writes the whole row anew with both spend columns NULL, so a spend noted earlier for
// this outpoint is lost and has to be marked again after this call.
WalletResult<void> put(Db& db, const NewCoin& c) {
  Bytes encoded;
  consensus::tx::encode_output(encoded, c.output);
  return db_try(db.run(
      "INSERT OR REPLACE INTO coins (txid, vout, amount, lock, height, coinbase, kind, output, "
      "spent_txid, "
      "spent_height, reward) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, NULL, ?9)",
      {c.txid, c.vout, capped(c.output.amount), c.output.lock, capped(c.height), int64_t{c.coinbase ? 1 : 0},
       int64_t{c.output.kind.tag()}, encoded, int64_t{c.reward ? 1 : 0}}));
}

// An existing row is left untouched, including its spend columns. A new row gets reward 0 whatever
// c.reward says.
WalletResult<void> add_if_absent(Db& db, const NewCoin& c) {
  Bytes encoded;
  consensus::tx::encode_output(encoded, c.output);
  return db_try(
      db.run("INSERT OR IGNORE INTO coins (txid, vout, amount, lock, height, coinbase, kind, "
             "output, spent_txid, "
             "spent_height, reward) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, NULL, 0)",
             {c.txid, c.vout, capped(c.output.amount), c.output.lock, capped(c.height),
              int64_t{c.coinbase ? 1 : 0}, int64_t{c.output.kind.tag()}, encoded}));
}

// Overwrites a spender noted earlier and leaves spent_height as it was. As with the other two
// marking functions, an outpoint that is not stored updates no row and still succeeds.
WalletResult<void> mark_spent(Db& db, const consensus::Txid& spender, const consensus::OutPoint& op) {
  return db_try(
      db.run("UPDATE coins SET spent_txid = ?1 WHERE txid = ?2 AND vout = ?3", {spender, op.txid, op.index}));
}

// The NULL test lets the first noted spender win, so a later call cannot displace it.
WalletResult<void> mark_spent_if_free(Db& db, ByteView spender, const consensus::OutPoint& op) {
  return db_try(
      db.run("UPDATE coins SET spent_txid = ?1 WHERE txid = ?2 AND vout = ?3 AND spent_txid IS NULL",
             {spender, op.txid, op.index}));
}

// Sets both columns and replaces a pending spender, so the transaction in the block wins over the
// one noted before.
WalletResult<void> mark_spent_at(Db& db, const consensus::Txid& spender, uint64_t height,
                                 const consensus::OutPoint& op) {
  return db_try(db.run("UPDATE coins SET spent_txid = ?1, spent_height = ?2 WHERE txid = ?3 AND vout = ?4",
                       {spender, capped(height), op.txid, op.index}));
}

// A key stored at 120 and reported again at 90 moves to 90; a later report at 150 leaves it there.
// The lowest height matters to blocks::unwind_from, which deletes keys at or above its height:
// unwinding from 100 then keeps this key, because the block at 90 still stands.
WalletResult<void> record_burned_key(Db& db, const BlsKey48& key, uint64_t height) {
  return db_try(
      db.run("INSERT INTO burned_keys (key, height) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET height = "
             "MIN(height, excluded.height)",
             {key, capped(height)}));
}

bool is_key_burned(Db& db, const BlsKey48& key) {
  return db.query_row<int64_t>("SELECT 1 FROM burned_keys WHERE key = ?1", {key}, read_integer).has_value();
}

std::optional<int64_t> withdrawable_epoch(Db& db, const Hash32& txid, uint32_t vout) {
  auto r = db.query_row<int64_t>("SELECT epoch FROM withdrawable WHERE txid = ?1 AND vout = ?2", {txid, vout},
                                 read_integer);
  if (!r) return std::nullopt;
  return *r;
}

// Asks for the stored epoch -2 directly, so a missing row and a pending one at -1 both give false.
bool withdrawable_gone(Db& db, const Hash32& txid, uint32_t vout) {
  return db
      .query_row<int64_t>("SELECT 1 FROM withdrawable WHERE txid = ?1 AND vout = ?2 AND epoch = ?3",
                          {txid, vout, int64_t{-2}}, read_integer)
      .has_value();
}

// Both spend columns must be NULL, so an unbonding coin with a pending spend is left out, unlike
// in unspent_outpoints. Kind 2 is the tag of unbonding outputs.
WalletResult<std::vector<std::pair<Bytes, uint32_t>>> unbonding_outpoints(Db& db) {
  return db_try(db.collect_rows<std::pair<Bytes, uint32_t>>(
      "SELECT txid, vout FROM coins WHERE spent_height IS NULL AND "
      "spent_txid IS NULL AND kind = 2 ORDER BY height, "
      "txid, vout",
      {}, read_outpoint));
}

// Tests only spent_height, so a coin whose spend is pending is still returned and stays watched
// until a block holds the spend.
WalletResult<std::vector<std::pair<Bytes, uint32_t>>> unspent_outpoints(Db& db) {
  return db_try(db.collect_rows<std::pair<Bytes, uint32_t>>(
      "SELECT txid, vout FROM coins WHERE spent_height IS NULL", {}, read_outpoint));
}

WalletResult<std::vector<std::pair<Bytes, uint32_t>>> unspent_swap_outpoints(Db& db) {
  return db_try(db.collect_rows<std::pair<Bytes, uint32_t>>(
      "SELECT txid, vout FROM swap_coins WHERE spent_height IS NULL", {}, read_outpoint));
}

// Follows the same rule as the two outpoint lists above, so a pending spend still counts as
// unspent. The first call prepares the statement and later calls only rebind it; the Db reference
// must outlive the probe.
WalletResult<bool> UnspentProbe::unspent(const Hash32& txid, uint32_t vout) {
  if (!st_) {
    // The values bound here are placeholders; the rebind below replaces them before the first
    // step.
    st_.emplace(TW_TRY(db_try(db_.prepare(
        "SELECT EXISTS (SELECT 1 FROM coins WHERE txid = ?1 AND vout = ?2 AND spent_height IS NULL) OR "
        "EXISTS (SELECT 1 FROM swap_coins WHERE txid = ?1 AND vout = ?2 AND spent_height IS NULL)",
        {Bytes(32), uint32_t{0}}))));
  }
  TW_TRY(db_try(st_->rebind({txid, vout})));
  // A SELECT of EXISTS terms yields exactly one row, 0 or 1, so getting none is treated as an
  // error and not as a "no".
  if (!TW_TRY(db_try(st_->step()))) return fail(WalletError::from(DbError(DbError::Kind::NoRows)));
  // The column has to be read before the reset, which ends the row. Its result is checked only
  // afterwards, so the statement is reset even when the read failed.
  const auto value = st_->row().integer(0);
  sqlite3_reset(st_->raw());  // no read left open between blocks
  return TW_TRY(db_try(value)) != 0;
}

}  // namespace tallwick::wallet_core::store::coins
