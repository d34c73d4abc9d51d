/*
 * Opens the wallet's database and serves addresses, keys and small settings from it.
 * open_password_file turns the password into the phrase; open_database_at derives the database key
 * from the seed, and open_database then brings the schema up to date, checks the genesis block,
 * fills the address pool and repairs plan and claim rows before a Wallet is handed out. The
 * methods share db_ for rows and keys_ for derivation: a pool address is a row of chain, index and
 * lock, and its key is derived again from chain and index. Numbers and flags sit in meta as
 * little-endian bytes of fixed width or a single 0x01.
 */
#include "components/wallet-core/store/wallet.h"
#include "components/common/clock.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/store/chain_records.h"
#include "components/wallet-core/store/store_internal.h"

#include <fcntl.h>
#include <secp256k1.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>

#include "components/common/address.h"
#include "components/common/fs.h"
#include "components/consensus/stake/genesis.h"
#include "components/wallet-core/keys/at_rest.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::store {

// The page cache (64 MiB at most, taken as used) holds a wallet's tables
// whole: the sync reads the coins again for each block it scans, and every
// page read from disk is decrypted and checked again.
const char* const kSchemaSettings =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -65536;";

// A table already there keeps its old columns, so a changed column reaches an existing wallet only
// when the schema version changes and the table is in kDropList. In addresses, lock is unique
// across all chains: a lock can be looked up without its chain, and repair_addresses can move a
// row to another index by replacing it.
const char* const kSchemaBatch = R"SQL(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS addresses (chain INTEGER NOT NULL, idx INTEGER NOT NULL, lock BLOB NOT NULL UNIQUE,
  used INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (chain, idx));
CREATE TABLE IF NOT EXISTS coins (txid BLOB NOT NULL, vout INTEGER NOT NULL, amount INTEGER NOT NULL,
  lock BLOB NOT NULL, height INTEGER NOT NULL, coinbase INTEGER NOT NULL, kind INTEGER NOT NULL,
  output BLOB NOT NULL, spent_txid BLOB, spent_height INTEGER, reward INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (txid, vout));
CREATE TABLE IF NOT EXISTS history (txid BLOB PRIMARY KEY, height INTEGER, time INTEGER NOT NULL,
  received INTEGER NOT NULL, sent INTEGER NOT NULL, fee INTEGER, change INTEGER NOT NULL DEFAULT 0,
  recipient BLOB, label TEXT, moved INTEGER);
CREATE TABLE IF NOT EXISTS blocks (height INTEGER PRIMARY KEY, hash BLOB NOT NULL, filter_root BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS incoming (txid BLOB PRIMARY KEY, amount INTEGER NOT NULL, first_seen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS dropped (dropped_txid BLOB NOT NULL, txid BLOB NOT NULL, vout INTEGER NOT NULL,
  PRIMARY KEY (dropped_txid, txid, vout));
CREATE TABLE IF NOT EXISTS plan_notes (note BLOB PRIMARY KEY, txid BLOB NOT NULL, height INTEGER);
CREATE TABLE IF NOT EXISTS burned_keys (key BLOB PRIMARY KEY, height INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ffg_signed (target_epoch INTEGER PRIMARY KEY, source_epoch INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS ffg_signer (id INTEGER PRIMARY KEY CHECK (id = 1), enabled INTEGER NOT NULL,
  watch_from INTEGER, stopped INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS withdrawable (txid BLOB NOT NULL, vout INTEGER NOT NULL, epoch INTEGER NOT NULL,
  PRIMARY KEY (txid, vout));
CREATE TABLE IF NOT EXISTS swap_watch (lock BLOB PRIMARY KEY, from_height INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS swap_coins (txid BLOB NOT NULL, vout INTEGER NOT NULL, lock BLOB NOT NULL,
  height INTEGER NOT NULL, coinbase INTEGER NOT NULL, output BLOB NOT NULL, spent_tx BLOB, spent_input INTEGER,
  spent_height INTEGER, secret BLOB, PRIMARY KEY (txid, vout));
CREATE TABLE IF NOT EXISTS swap_notes (txid BLOB PRIMARY KEY, counter INTEGER NOT NULL, vout INTEGER NOT NULL,
  lock BLOB NOT NULL, height INTEGER NOT NULL, note BLOB NOT NULL, mac BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS swap_secrets (hash BLOB PRIMARY KEY, secret BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS address_book (lock BLOB PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS address_labels (lock BLOB PRIMARY KEY, label TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS stake_names (txid TEXT PRIMARY KEY, name TEXT NOT NULL);
)SQL";

// Dropped when the stored schema version differs. The other tables, among them meta, swap_watch,
// swap_secrets, burned_keys and ffg_signed, keep their rows. The bound must match the list: with
// fewer names the rest would be null pointers, which open_database would append as text.
const char* const kDropList[9] = {"addresses", "coins",      "history",    "blocks",    "incoming",
                                  "dropped",   "plan_notes", "swap_coins", "swap_notes"};

namespace {

// Empties the tables of kDropList except addresses, whose rows stay with their used flags set back
// to 0.
constexpr const char* kClearList =
    "DELETE FROM coins; DELETE FROM history; DELETE FROM blocks; DELETE FROM incoming; DELETE FROM dropped; "
    "DELETE FROM plan_notes; DELETE FROM swap_coins; DELETE FROM swap_notes; UPDATE addresses SET used = 0;";

// Lowest byte first: le(258, 4) gives 02 01 00 00. Bits above the width are dropped.
Bytes le(uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// A value of another length counts as absent, so the caller gets its default and not a partial
// number. The width must be at most 8, since v has 64 bits.
std::optional<uint64_t> read_le(const std::optional<Bytes>& b, std::size_t width) {
  if (!b || b->size() != width) return std::nullopt;
  uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= uint64_t{(*b)[i]} << (8 * i);
  return v;
}

// A missing entry, a zero byte, or 0x01 with more bytes after it all read as false; only the exact
// value the setters write turns a flag on.
bool exact_flag(const std::optional<Bytes>& b) { return b && b->size() == 1 && (*b)[0] == 0x01; }

}  // namespace

// params_ points at what for_network returns, so that object must outlive the wallet.
Wallet::Wallet(Db db, Network network, const ByteArray<64>& seed)
    : db_(std::move(db)), params_(&Params::for_network(network)), keys_(seed, network) {}

namespace wallet {

// A missing hash or one of the wrong length counts as differing. open_database tests for the
// missing row itself, because a new database has nothing to clear.
bool genesis_differs(const consensus::Block& genesis, const std::optional<Bytes>& stored) {
  if (!stored || stored->size() != 32) return true;
  const auto id = genesis.id();
  return !std::equal(id.begin(), id.end(), stored->begin());
}

WalletResult<std::string> new_recovery_phrase() {
  // Sixteen bytes are 128 bits; with the 4 checksum bits of BIP-39 they make 132, which is twelve
  // words of 11 bits.
  ByteArray<16> entropy{};
  if (!crypto::random_bytes(entropy.data(), entropy.size()))
    return fail(WalletError::from(KeyError(KeyError::Kind::NoRandomness)));
  auto phrase = platform::bitcoin::bip39::entropy_to_phrase(entropy);
  // Whoever has the entropy can rebuild the phrase, so it is wiped as soon as the phrase exists.
  sodium_memzero(entropy.data(), entropy.size());
  // Moved, not copied: the optional's text goes with it.
  return std::move(*phrase);
}

// The length is checked before the copy, because a longer blob would run past the 32 bytes of the
// result.
WalletResult<Hash32> read_lock(const Row& row, int col) {
  Bytes b = TW_TRY(internal::db_try(row.bytes(col)));
  if (b.size() != 32) return fail(WalletError::damaged("bad coin lock"));
  Hash32 out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace wallet

// Works in two stages, the schema and then the rows. With first_writes both share one transaction
// and before_pool runs inside it. Otherwise the schema is committed first, before_pool runs
// outside that transaction, and the pool gets a second one. A before_pool step must therefore not
// begin a transaction unconditionally: SQLite doesn't nest BEGIN, and it would fail for a new
// wallet.
WalletResult<Wallet> Wallet::open_database(Db db, Network network, const ByteArray<64>& seed,
                                           bool keystore_v2, bool history_sealed, const OpenStep& before_pool,
                                           const OpenStep& first_writes) {
  // Set before a table is touched: with it off, SQLite refuses to run functions not marked
  // innocuous when the stored schema calls them, as from a view or trigger.
  TW_TRY(internal::db_try(db.exec("PRAGMA trusted_schema = OFF;")));
  // The journal settings cannot change inside a transaction; the version
  // step and the tables go in one, so a cut leaves the old schema or the new.
  TW_TRY(internal::db_try(db.exec(kSchemaSettings)));
  // IMMEDIATE takes the write lock here, so another writer is met before the version is read and
  // not halfway through the changes.
  TW_TRY(internal::db_try(db.exec("BEGIN IMMEDIATE")));
  auto schema = [&]() -> WalletResult<void> {
    const int64_t version =
        TW_TRY(internal::db_try(db.query_row<int64_t>("PRAGMA user_version", {}, read_integer)));
    // Any difference takes this path, whether the stored number is lower or higher; a file SQLite
    // has just made reads 0.
    if (version != kSchemaVersion) {
      for (const char* t : kDropList)
        TW_TRY(internal::db_try(db.exec(std::string("DROP TABLE IF EXISTS ") + t)));
      // user_version lives in the database header and is rolled back with the tables, so the
      // number can't be new while the tables are old.
      TW_TRY(internal::db_try(db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion))));
    }
    return internal::db_try(db.exec(kSchemaBatch));
  }();
  // The caller gets the error that stopped the schema step; the result of ROLLBACK is ignored.
  if (!schema) {
    (void)db.exec("ROLLBACK");
    return fail(std::move(schema).error());
  }
  // A new wallet keeps the transaction open for the rest: a cut leaves no
  // wallet.db rows at all, and the lot is synced once.
  if (!first_writes) TW_TRY(internal::db_try(db.exec("COMMIT")));

  // db is moved from here, so the later steps go through w.db_.
  Wallet w(std::move(db), network, seed);
  w.keystore_v2_ = keystore_v2;
  w.history_sealed_ = history_sealed;

  auto rest = [&]() -> WalletResult<void> {
    const consensus::Block genesis = consensus::genesis::genesis_block(w.params());
    auto stored = TW_TRY(internal::db_try(
        optional_row(w.db_.query_row<Bytes>("SELECT hash FROM blocks WHERE height = 0", {}, read_bytes))));
    // Clearing also removes the block at height 0, so the insert below can put the right genesis
    // there. With a matching row nothing is cleared and the insert is ignored; in a new database
    // it adds the first row.
    if (stored && wallet::genesis_differs(genesis, stored)) TW_TRY(internal::db_try(w.db_.exec(kClearList)));
    TW_TRY(internal::db_try(
        w.db_.run("INSERT OR IGNORE INTO blocks (height, hash, filter_root) VALUES (0, ?1, ?2)",
                  {genesis.id(), genesis.header.filter_root})));

    // The session's step: the safety session and the claims list, which the
    // repair below must know. A new wallet that fails here is not made at all.
    if (before_pool) TW_TRY(before_pool(w));

    // One transaction for the pool's rows: one sync instead of one per row.
    if (!first_writes) TW_TRY(internal::db_try(w.db_.exec("BEGIN IMMEDIATE")));
    // The pool comes first: the last step of repair_addresses deletes unspent coins whose lock has
    // no address row, so the ordinary addresses must be in place by then.
    TW_TRY(w.top_up_addresses());
    TW_TRY(w.repair_addresses());
    if (first_writes) TW_TRY(first_writes(w));
    return {};
  }();
  if (!rest) {
    // Autocommit is nonzero when no transaction is open, as when reading the genesis row fails for
    // an existing wallet; a ROLLBACK would then be an error itself.
    if (!sqlite3_get_autocommit(w.db_.raw())) (void)w.db_.exec("ROLLBACK");
    return fail(std::move(rest).error());
  }
  // Ends the pool's transaction or, for a new wallet, the one begun before the schema.
  TW_TRY(internal::db_try(w.db_.exec("COMMIT")));
  return w;
}

namespace wallet {

// symlink_status doesn't follow links, so a dangling link named wallet.json counts as present. A
// lookup that fails for another reason, such as missing permission, counts as absent.
bool password_file_exists(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::symlink_status(folder / "wallet.json", ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

// The phrase gives the whole wallet, so its characters are overwritten before the string frees
// them.
OpenedPasswordFile::~OpenedPasswordFile() { sodium_memzero(phrase.data(), phrase.size()); }

// The keystore yields entropy, not words, and the phrase is rebuilt from it. A missing file is
// reported as NoWallet before the password is tried, so it stays distinct from the Keystore error
// of a file that can't be opened.
WalletResult<OpenedPasswordFile> open_password_file(const std::filesystem::path& folder, Network network,
                                                    std::string_view password) {
  if (!password_file_exists(folder)) return fail(WalletError::of(WalletError::Kind::NoWallet));
  auto opened = keystore::open(folder / "wallet.json", password, network);
  if (!opened) return fail(WalletError::with_text(WalletError::Kind::Keystore, opened.error().text()));
  auto phrase = platform::bitcoin::bip39::entropy_to_phrase(opened->entropy.view());
  if (!phrase) return fail(WalletError::from(KeyError(KeyError::Kind::DerivationFailed)));
  OpenedPasswordFile out;
  out.phrase = std::move(*phrase);
  out.keystore_v2 = opened->expects_safety_file;
  out.history_sealed = opened->history_encrypted;
  return out;
}

}  // namespace wallet

// O_EXCL makes the creation fail when the file is already there; the negative descriptor is then
// ignored and the file keeps its mode and content.
WalletResult<Wallet> Wallet::open_database_at(const std::filesystem::path& path, Network network,
                                              const ByteArray<64>& seed, bool keystore_v2,
                                              bool history_sealed, const OpenStep& before_pool,
                                              const OpenStep& first_writes) {
  // A new database file is made owner-only first; SQLite gives its log files
  // the same mode.
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      fd >= 0)
    ::close(fd);
  // The network name goes into the key with the seed, so a database is tied to both.
  const wallet_core::AtRestKey key = at_rest::derive_key(Secret<64>(seed), common::network::name(network));
  auto conn = at_rest::encrypt_history(key, path, history_sealed);
  if (!conn) {
    // A plain database where a sealed one is expected gets a message of its own; other failures
    // pass on their own text.
    if (conn.error().kind == wallet_core::AtRestError::Kind::Plain)
      return fail(
          WalletError::damaged("the wallet's database isn't encrypted, though this wallet's history is: it "
                               "may have been replaced. "
                               "Nothing was changed."));
    return fail(WalletError::damaged(conn.error().text()));
  }
  return open_database(Db(conn->release()), network, seed, keystore_v2, history_sealed, before_pool,
                       first_writes);
}

ChatKeys Wallet::chat_keys() const { return hd::chat_keys(Secret<64>(keys_.seed), network()); }

// Twice the unlock delay, held within 32 bits: from 2^31 on the doubled value would reach 2^32, so
// UINT32_MAX is used. A delay of 1,000 gives 2,000 on regtest and 129,600 on the other networks,
// where that is the floor.
uint32_t shortest_plan_wait(const Params& params) {
  const uint64_t d = params.unlock_delay_blocks;
  uint64_t wait = d >= (uint64_t{1} << 31) ? UINT32_MAX : 2 * d;
  if (params.network != Network::Regtest) wait = std::max<uint64_t>(wait, 129'600);
  return static_cast<uint32_t>(wait);
}

// Meta keys.

WalletResult<std::optional<Bytes>> Wallet::meta_value(std::string_view key) {
  return store::meta_value(db_, key);
}

WalletResult<void> Wallet::put_meta(std::string_view key, ByteView value) {
  return store::put_meta(db_, key, value);
}

// An existing value stays as it is, and the call still succeeds.
WalletResult<void> Wallet::insert_meta_if_absent(std::string_view key, ByteView value) {
  return internal::db_try(
      db_.run("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING", {key, value}));
}

WalletResult<void> Wallet::delete_meta(std::string_view key) { return store::delete_meta(db_, key); }

WalletResult<bool> Wallet::backup_confirmed() {
  auto v = TW_TRY(internal::db_try(optional_row(
      db_.query_row<Bytes>("SELECT value FROM meta WHERE key = 'backup_confirmed'", {}, read_bytes))));
  return exact_flag(v);
}

// Confirming the backup also counts as checking the phrase, so the time of the check is stored
// with it.
WalletResult<void> Wallet::confirm_backup() {
  TW_TRY(put_meta("backup_confirmed", Bytes{0x01}));
  return mark_phrase_checked();
}

// None means either that no check was stored or that the stored value isn't 8 bytes long.
WalletResult<std::optional<uint64_t>> Wallet::phrase_checked() {
  return read_le(TW_TRY(meta_value("phrase_checked")), 8);
}

WalletResult<void> Wallet::mark_phrase_checked() {
  return put_meta("phrase_checked", le(common::unix_now(), 8));
}

WalletResult<bool> Wallet::restored() { return exact_flag(TW_TRY(meta_value("restored"))); }
WalletResult<void> Wallet::mark_restored() { return put_meta("restored", Bytes{0x01}); }
WalletResult<bool> Wallet::restore_confirmed() { return exact_flag(TW_TRY(meta_value("restore_confirmed"))); }
WalletResult<void> Wallet::set_restore_confirmed() { return put_meta("restore_confirmed", Bytes{0x01}); }

WalletResult<std::optional<uint64_t>> Wallet::notices_seen_until() {
  return read_le(TW_TRY(meta_value("notices_seen_until")), 8);
}

WalletResult<void> Wallet::set_notices_seen_until(uint64_t v) {
  return put_meta("notices_seen_until", le(v, 8));
}

// A missing value, or one that isn't four bytes, reads as 0; the bytes 03 00 00 00 read as 3.
WalletResult<uint32_t> Wallet::next_vote_index() {
  auto v = TW_TRY(internal::db_try(optional_row(
      db_.query_row<Bytes>("SELECT value FROM meta WHERE key = 'next_vote_index'", {}, read_bytes))));
  return static_cast<uint32_t>(read_le(v, 4).value_or(0));
}

// Only 32 lowercase hex digits are given out. Anything else reads as none, so a stored value with
// a slash or dots can't become part of a path.
WalletResult<std::optional<std::string>> Wallet::rollback_folder() {
  auto v = TW_TRY(meta_value("rollback_folder"));
  if (!v || v->size() != 32) return std::optional<std::string>();
  for (uint8_t c : *v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::optional<std::string>();
  return std::optional<std::string>(std::string(v->begin(), v->end()));
}

// Presence alone counts here, whatever the value. repair_addresses writes the entry when the
// address table holds a claim lock that the claims list doesn't.
WalletResult<bool> Wallet::claims_lost() { return TW_TRY(meta_value("claims_lost")).has_value(); }

// The lowest height from which repair_addresses wants blocks read again. It sits in the database,
// so the request outlasts a restart until clear_claim_rescan_from removes it.
WalletResult<std::optional<uint64_t>> Wallet::claim_rescan_from() {
  return read_le(TW_TRY(meta_value("claim_rescan_from")), 8);
}

WalletResult<void> Wallet::clear_claim_rescan_from() { return delete_meta("claim_rescan_from"); }

// Address pool.

WalletResult<void> Wallet::top_up_addresses() {
  for (uint32_t chain : {0u, 1u}) {
    // MAX gives NULL when no address of the chain is used, which arrives as an empty optional.
    auto max_used = TW_TRY(internal::db_try(
        db_.query_row<std::optional<int64_t>>("SELECT MAX(idx) FROM addresses WHERE chain = ?1 AND used = 1",
                                              {chain}, [](const Row& r) { return r.opt_integer(0); })));
    // The count serves as the next index to derive, so a chain's rows must run from 0 without
    // gaps. With a row missing in the middle, the first new index would already be taken and its
    // insert ignored.
    const uint32_t count = TW_TRY(internal::db_try(db_.query_row<uint32_t>(
        "SELECT COUNT(*) FROM addresses WHERE chain = ?1", {chain}, [](const Row& r) { return r.u32(0); })));
    if (max_used && (*max_used < 0 || *max_used > int64_t{UINT32_MAX}))
      return fail(WalletError::damaged("address index out of range"));
    // kLookAhead addresses are kept beyond the highest used index. If that index is 4, rows 0 to 4
    // + kLookAhead are wanted, which is 5 + kLookAhead rows; with none used, kLookAhead rows do.
    const uint64_t target = max_used ? static_cast<uint64_t>(*max_used) + kLookAhead + 1 : kLookAhead;
    if (count >= target) continue;
    auto pubs =
        wallet::chain_public_keys(keys_, static_cast<KeyChain>(chain), count,
                                  static_cast<uint32_t>(std::min<uint64_t>(target - count, UINT32_MAX)));
    if (!pubs) return fail(WalletError::from(pubs.error()));
    for (uint32_t k = 0; k < pubs->size(); ++k)
      TW_TRY(
          internal::db_try(db_.run("INSERT OR IGNORE INTO addresses (chain, idx, lock) VALUES (?1, ?2, ?3)",
                                   {chain, count + k, wallet::public_key_lock((*pubs)[k])})));
  }
  return {};
}

// Derives the key for the row's chain and index again and compares its lock with the stored one. A
// row that was altered thus ends in an error, before money is sent to a lock these keys can't
// spend.
WalletResult<Hash32> Wallet::check_stored_address(uint32_t chain, uint32_t idx, const Bytes& stored) {
  if (stored.size() != 32) return fail(WalletError::damaged("address lock has the wrong length"));
  auto secret = wallet::derive_chain_key(keys_, static_cast<KeyChain>(chain), idx);
  if (!secret) return fail(WalletError::from(secret.error()));
  auto pub = wallet::public_key_of(*secret);
  if (!pub) return fail(WalletError::from(pub.error()));
  const Hash32 lock = wallet::public_key_lock(*pub);
  if (!std::equal(lock.begin(), lock.end(), stored.begin()))
    return fail(WalletError::damaged("a stored address does not match this wallet's keys"));
  return lock;
}

// Takes the lowest unused index and doesn't mark it, so calls give the same address until its used
// flag is set. With no unused row the no-rows error comes back.
WalletResult<std::pair<uint32_t, Hash32>> Wallet::first_unused_address(uint32_t chain) {
  auto row = TW_TRY(internal::db_try(db_.query_row<std::pair<uint32_t, Bytes>>(
      "SELECT idx, lock FROM addresses WHERE chain = ?1 AND used = 0 ORDER BY idx LIMIT 1", {chain},
      [](const Row& r) -> DbResult<std::pair<uint32_t, Bytes>> {
        return std::pair<uint32_t, Bytes>(TW_TRY(r.u32(0)), TW_TRY(r.bytes(1)));
      })));
  const Hash32 lock = TW_TRY(check_stored_address(chain, row.first, row.second));
  return std::pair<uint32_t, Hash32>(row.first, lock);
}

// Inheritance plans are the ledger's; until it keeps them there is none on.
WalletResult<Hash32> Wallet::receive_address() { return TW_TRY(first_unused_address(0)).second; }
// Change comes from chain 1 and receiving from chain 0, so the two never take the same row.
WalletResult<Hash32> Wallet::change_address() { return TW_TRY(first_unused_address(1)).second; }

// No address text is given before the backup is confirmed, since money sent there could be lost
// with the phrase. Unlike request_address, this leaves the address unused.
WalletResult<std::string> Wallet::receive_address_string() {
  if (!TW_TRY(backup_confirmed())) return fail(WalletError::of(WalletError::Kind::BackupNotConfirmed));
  const Hash32 lock = TW_TRY(receive_address());
  auto text = common::address::encode(params().address_prefix, lock);
  if (!text) return fail(WalletError::from(text.error()));
  return *text;
}

namespace {

using IdxBlob = std::pair<uint32_t, Bytes>;

DbResult<IdxBlob> read_idx_blob(const Row& r) { return IdxBlob(TW_TRY(r.u32(0)), TW_TRY(r.bytes(1))); }

// A stored address lock; another length is damaged data, never a default.
WalletResult<Hash32> address_lock(const Bytes& b) {
  if (b.size() != 32) return fail(WalletError::damaged("address lock has the wrong length"));
  Hash32 out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace

// Lists receive addresses handed out but without a coin, above the highest index that has one.
// With 0 to 5 used and coins at 2 and 4, only 5 is waiting; 3 lies below 4 and doesn't count.
// Without any coin the bound is -1, so index 0 is included.
WalletResult<std::vector<std::pair<uint32_t, Hash32>>> Wallet::waiting_addresses() {
  const auto rows = TW_TRY(internal::db_try(db_.collect_rows<IdxBlob>(
      "SELECT a.idx, a.lock FROM addresses a WHERE a.chain = ?1 AND a.used = 1 "
      "AND NOT EXISTS (SELECT 1 FROM coins c WHERE c.lock = a.lock) "
      "AND a.idx > COALESCE((SELECT MAX(b.idx) FROM addresses b WHERE b.chain = ?1 "
      "AND EXISTS (SELECT 1 FROM coins c2 WHERE c2.lock = b.lock)), -1) ORDER BY a.idx",
      {0u}, read_idx_blob)));
  std::vector<std::pair<uint32_t, Hash32>> out;
  for (const auto& [idx, blob] : rows) out.emplace_back(idx, TW_TRY(address_lock(blob)));
  return out;
}

WalletResult<std::pair<std::string, bool>> Wallet::request_address() {
  if (!TW_TRY(backup_confirmed())) return fail(WalletError::of(WalletError::Kind::BackupNotConfirmed));
  auto waiting = TW_TRY(waiting_addresses());
  auto encode = [&](const Hash32& lock) -> WalletResult<std::string> {
    auto text = common::address::encode(params().address_prefix, lock);
    if (!text) return fail(WalletError::from(text.error()));
    return *text;
  };
  // The text is made before the UPDATE, so a failed encoding uses up no address. The pool is
  // filled up afterwards because the highest used index may have risen.
  if (waiting.size() < kWaitingLimit) {
    const auto [idx, lock] = TW_TRY(first_unused_address(0));
    const std::string text = TW_TRY(encode(lock));
    TW_TRY(internal::db_try(db_.run("UPDATE addresses SET used = 1 WHERE lock = ?1", {lock})));
    TW_TRY(top_up_addresses());
    return std::pair<std::string, bool>(text, false);
  }
  // At the limit a waiting address is given out again, but not one that has a label. If only
  // labelled ones are left, the request fails.
  auto labelled =
      TW_TRY(internal::db_try(db_.collect_rows<Bytes>("SELECT lock FROM address_labels", {}, read_bytes)));
  std::erase_if(waiting, [&](const auto& w) {
    return std::any_of(labelled.begin(), labelled.end(), [&](const Bytes& l) {
      return std::equal(l.begin(), l.end(), w.second.begin(), w.second.end());
    });
  });
  if (waiting.empty()) return fail(WalletError::of(WalletError::Kind::TooManyUnpaid));
  // The stored turn goes round the list: with three addresses left and a turn of 7, 7 % 3 picks
  // entry 1, and the next call, at 8, picks entry 2.
  const uint64_t turn = read_le(TW_TRY(meta_value("request_turn")), 8).value_or(0);
  TW_TRY(put_meta("request_turn", le(turn + 1, 8)));
  const auto& pick = waiting[turn % waiting.size()];
  // A repeated address is checked against the keys as a first-time one is.
  const Hash32 lock =
      TW_TRY(check_stored_address(0, pick.first, Bytes(pick.second.begin(), pick.second.end())));
  return std::pair<std::string, bool>(TW_TRY(encode(lock)), false);
}

// OFFSET 1 skips the row first_unused_address would take. With fewer than two unused rows the
// no-rows error comes back.
WalletResult<Hash32> Wallet::second_unused_address(uint32_t chain) {
  const Bytes b = TW_TRY(internal::db_try(db_.query_row<Bytes>(
      "SELECT lock FROM addresses WHERE chain = ?1 AND used = 0 ORDER BY idx LIMIT 1 OFFSET 1", {chain},
      read_bytes)));
  return address_lock(b);
}

// If the lock isn't on this chain, the inner SELECT gives NULL, the comparison matches nothing and
// the result is the no-rows error.
WalletResult<std::pair<uint32_t, Hash32>> Wallet::next_unused_address_after(uint32_t chain,
                                                                            const Hash32& lock) {
  const auto row = TW_TRY(internal::db_try(db_.query_row<IdxBlob>(
      "SELECT idx, lock FROM addresses WHERE chain = ?1 AND used = 0 AND idx > "
      "(SELECT idx FROM addresses WHERE chain = ?1 AND lock = ?2) ORDER BY idx LIMIT 1",
      {chain, lock}, read_idx_blob)));
  return std::pair<uint32_t, Hash32>(row.first, TW_TRY(address_lock(row.second)));
}

// The result has one entry per lock in the same order, repeats included, so a caller can match
// them by position. One unknown lock fails the whole call.
WalletResult<std::vector<std::pair<uint32_t, uint32_t>>> Wallet::key_positions(
    const std::vector<Hash32>& locks) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (locks.empty()) return out;
  out.reserve(locks.size());
  // One statement for all the inputs (up to 500), bound anew for each.
  Statement st =
      TW_TRY(internal::db_try(db_.prepare("SELECT chain, idx FROM addresses WHERE lock = ?1", {locks[0]})));
  for (std::size_t i = 0; i < locks.size(); ++i) {
    // prepare has already bound the first lock, so rebinding starts with the second.
    if (i > 0) TW_TRY(internal::db_try(st.rebind({locks[i]})));
    if (!TW_TRY(internal::db_try(st.step()))) return fail(WalletError::from(DbError(DbError::Kind::NoRows)));
    const uint32_t chain = TW_TRY(internal::db_try(st.row().u32(0)));
    const uint32_t idx = TW_TRY(internal::db_try(st.row().u32(1)));
    out.emplace_back(chain, idx);
  }
  return out;
}

// None means the lock has no address row; 0 means it has one but no coinbase coins. Spent coins
// count as well, since the sum doesn't filter on spending.
WalletResult<std::optional<uint64_t>> Wallet::own_address_coinbase_total(const Hash32& lock) {
  const int64_t exists = TW_TRY(internal::db_try(db_.query_row<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM addresses WHERE lock = ?1)", {lock}, read_integer)));
  if (!exists) return std::optional<uint64_t>();
  const int64_t sum = TW_TRY(internal::db_try(db_.query_row<int64_t>(
      "SELECT COALESCE(SUM(amount), 0) FROM coins WHERE lock = ?1 AND coinbase = 1", {lock}, read_integer)));
  return std::optional<uint64_t>(sum < 0 ? 0 : static_cast<uint64_t>(sum));
}

// Claim locks share the addresses table so that they are watched, but they don't count as the
// wallet's own here.
WalletResult<bool> Wallet::is_own_address(const Hash32& lock) {
  auto r = TW_TRY(internal::db_try(optional_row(db_.query_row<int64_t>(
      "SELECT 1 FROM addresses WHERE lock = ?1 AND chain != ?2", {lock, kClaimChain}, read_integer))));
  return r.has_value();
}

WalletResult<void> Wallet::execute_plain(const std::string& sql) { return internal::db_try(db_.exec(sql)); }

WalletResult<void> Wallet::repair_addresses() {
  // REPLACE removes the row at this chain and index and also a row with the same lock elsewhere.
  // The subquery reads that lock's used flag before its row goes, so the flag moves with it; a new
  // lock starts at 0.
  constexpr const char* kWriteRow =
      "INSERT OR REPLACE INTO addresses (chain, idx, lock, used) VALUES (?1, ?2, ?3, "
      "COALESCE((SELECT used FROM addresses WHERE lock = ?3), 0))";
  // Rows of plans no note tells of any more are dropped when unused and held
  // back when used: money may sit at them that no current plan spends.
  const auto plans = TW_TRY(noted_plans());
  auto plan_idx = TW_TRY(internal::db_try(db_.collect_rows<uint32_t>(
      "SELECT idx FROM addresses WHERE chain = ?1", {3u}, [](const Row& r) { return r.u32(0); })));
  std::vector<Hash32> held;
  // Chain 3 holds the plan addresses, with the plan's number as the index.
  for (uint32_t idx : plan_idx) {
    if (std::any_of(plans.begin(), plans.end(), [&](const auto& p) { return p.number == idx; })) continue;
    auto row = TW_TRY(internal::db_try(db_.query_row<std::pair<Bytes, int64_t>>(
        "SELECT lock, used FROM addresses WHERE chain = ?1 AND idx = ?2", {3u, idx},
        [](const Row& r) -> DbResult<std::pair<Bytes, int64_t>> {
          return std::pair<Bytes, int64_t>(TW_TRY(r.bytes(0)), TW_TRY(r.integer(1)));
        })));
    if (row.second != 0) {
      if (row.first.size() != 32) return fail(WalletError::damaged("bad coin lock"));
      Hash32 l;
      std::copy(row.first.begin(), row.first.end(), l.begin());
      held.push_back(l);
    } else {
      TW_TRY(internal::db_try(db_.run("DELETE FROM addresses WHERE chain = ?1 AND idx = ?2", {3u, idx})));
    }
  }
  // The list is replaced as a whole, so a lock whose plan is noted again is no longer held back.
  held_locks_ = std::move(held);
  for (const auto& p : plans) {
    const Hash32 lock = TW_TRY(wallet::plan_lock(keys_, p));
    TW_TRY(internal::db_try(db_.run(kWriteRow, {3u, p.number, lock})));
  }

  const std::vector<ClaimEntry> claims = claims_;
  auto claim_locks = TW_TRY(internal::db_try(
      db_.collect_rows<Bytes>("SELECT lock FROM addresses WHERE chain = ?1", {kClaimChain}, read_bytes)));
  // Claim locks still in the table but gone from the claims list. Their address rows and unspent
  // coins are removed below; coins already spent keep their rows.
  std::vector<Bytes> stale;
  for (const Bytes& l : claim_locks)
    if (std::none_of(claims.begin(), claims.end(), [&](const ClaimEntry& c) {
          return std::equal(l.begin(), l.end(), c.lock.begin(), c.lock.end());
        }))
      stale.push_back(l);
  if (!stale.empty()) {
    TW_TRY(put_meta("claims_lost", Bytes{0x01}));
    for (const Bytes& l : stale) {
      TW_TRY(internal::db_try(db_.run("DELETE FROM coins WHERE lock = ?1 AND spent_txid IS NULL", {l})));
      TW_TRY(internal::db_try(db_.run("DELETE FROM addresses WHERE lock = ?1", {l})));
    }
  }
  // A claim lock not watched until now (new, or back after it left the
  // list and its coins were dropped) needs the blocks since the plan was
  // made read again, or its coins would stay out of view.
  std::optional<uint64_t> rescan;
  // Compared with the locks read before the changes above. The lowest height wins, so new claims
  // made at 500 and 300 ask for a rescan from 300.
  for (const ClaimEntry& c : claims) {
    const bool watched = std::any_of(claim_locks.begin(), claim_locks.end(), [&](const Bytes& l) {
      return std::equal(l.begin(), l.end(), c.lock.begin(), c.lock.end());
    });
    if (!watched) rescan = std::min<uint64_t>(rescan.value_or(UINT64_MAX), c.claim.made_at_height);
  }
  if (rescan) {
    const auto stored = read_le(TW_TRY(meta_value("claim_rescan_from")), 8);
    // A rescan still waiting is only moved down: with 300 stored, 500 changes nothing and 200
    // replaces it.
    if (!stored || *rescan < *stored) TW_TRY(put_meta("claim_rescan_from", le(*rescan, 8)));
  }
  // The position in the list is the index, so the claims after a removed one move down by one. The
  // old rows of removed claims are already gone at this point.
  for (uint32_t k = 0; k < claims.size(); ++k)
    TW_TRY(internal::db_try(db_.run(kWriteRow, {kClaimChain, k, claims[k].lock})));
  // Must stay last: run before the plan and claim rows are written, it would drop unspent coins at
  // locks that are about to get a row.
  return execute_plain(
      "DELETE FROM coins WHERE spent_txid IS NULL AND lock NOT IN (SELECT lock FROM addresses)");
}

// Heir codes.

WalletResult<std::string> Wallet::heir_code() {
  uint8_t r[4];
  if (!crypto::random_bytes(r, 4)) return fail(WalletError::from(KeyError(KeyError::Kind::NoRandomness)));
  // The four bytes are joined lowest first and the top bit is cleared, so the index is below 2^31:
  // ff ff ff ff gives 2147483647.
  const uint32_t index =
      (uint32_t{r[0]} | (uint32_t{r[1]} << 8) | (uint32_t{r[2]} << 16) | (uint32_t{r[3]} << 24)) &
      0x7fffffffu;
  auto secret = wallet::derive_chain_key(keys_, KeyChain::Heir, index);
  if (!secret) return fail(WalletError::from(secret.error()));
  auto pub = wallet::public_key_of(*secret);
  if (!pub) return fail(WalletError::from(pub.error()));
  // The index isn't stored by this method; it goes into the code beside the public key.
  return inheritance::encode_heir_code(*pub, index, params());
}

// Helper-node key.

WalletResult<std::optional<HelperNodeKey>> Wallet::helper_node_key() {
  auto v = TW_TRY(meta_value("helper_node_key"));
  if (!v) return std::optional<HelperNodeKey>();
  std::optional<HelperNodeKey> out;
  // The verify call rejects zero and values not below the curve order, so 32 bytes alone aren't
  // enough to count as a key.
  if (v->size() == 32 && secp256k1_ec_seckey_verify(internal::secp(), v->data())) {
    HelperNodeKey k;
    k.params = params_;
    std::copy(v->begin(), v->end(), k.secret.bytes.begin());
    k.public_key = *wallet::public_key_of(k.secret);
    out = std::move(k);
  }
  // Wiped before either return, so the bytes read from the database don't stay in freed memory.
  // This is why the damaged case is reported only afterwards.
  sodium_memzero(v->data(), v->capacity());
  if (!out) return fail(WalletError::damaged("the helper's key is damaged"));
  return out;
}

// A damaged stored key ends here with its error and isn't replaced by a new one; only a missing
// key leads to the draw below.
WalletResult<HelperNodeKey> Wallet::helper_node_key_or_new() {
  auto existing = TW_TRY(helper_node_key());
  if (existing) return std::move(*existing);
  HelperNodeKey k;
  k.params = params_;
  do {
    if (!crypto::random_bytes(k.secret.bytes.data(), 32))
      return fail(WalletError::with_text(WalletError::Kind::Helper, "No randomness for a new key."));
  } while (!secp256k1_ec_seckey_verify(internal::secp(), k.secret.bytes.data()));
  // Stored before it is returned, so a key handed to the caller is one that later calls can read
  // back.
  TW_TRY(store_helper_node_key(k.secret.bytes));
  k.public_key = *wallet::public_key_of(k.secret);
  return k;
}

WalletResult<std::optional<Key33>> Wallet::helper_node_public_key() {
  auto k = TW_TRY(helper_node_key());
  if (!k) return std::optional<Key33>();
  return std::optional<Key33>(k->public_key);
}

WalletResult<void> Wallet::store_helper_node_key(const ByteArray<32>& secret) {
  return put_meta("helper_node_key", secret);
}

}  // namespace tallwick::wallet_core::store
