/*
 * Exercises the wallet database and the SQLite layer under it. The Store tests open wallet.db in a
 * temporary folder with one fixed seed, often change rows directly through w.db(), and then call a
 * method or open the wallet again to see what it keeps, repairs or refuses. Where a test needs a
 * second open, the first Wallet sits in an inner scope so that it is closed before that. The tests
 * after them work on a bare database and check table digests, typed column reads and the reuse of
 * prepared statements.
 */
#include "components/wallet-core/store/wallet.h"
#include "components/wallet-core/store/store_testing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "components/consensus/stake/genesis.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::store {
namespace {

namespace fs = std::filesystem;

// A widely published BIP-39 test phrase; a fixed one gives the same keys and addresses in every
// run.
const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// The phrase must be valid BIP-39, because the result is dereferenced without a check.
ByteArray<64> seed_of(const char* phrase) { return *platform::bitcoin::bip39::phrase_to_seed(phrase); }

using testing::TempDir;

// Opens a file with no wallet schema, so a test creates just the tables it needs.
Db plain_db(const fs::path& p) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(p.c_str(), &raw), SQLITE_OK);
  return Db(raw);
}

// GoogleTest builds a new fixture for each test, so no rows pass from one test to another. dir
// must stay declared before db_path, which is built from it.
struct Store : ::testing::Test {
  TempDir dir;
  fs::path db_path = dir.path / "wallet.db";
  ByteArray<64> seed = seed_of(kPhrase);
  Network net = Network::Regtest;

  // Each call opens the same file with the same seed, so rows written through an earlier Wallet
  // are met again.
  Wallet open() { return std::move(Wallet::open_database_at(db_path, net, seed, true, true).value()); }
  int64_t count(Db& db, const std::string& sql) {
    return db.query_row<int64_t>(sql, {}, read_integer).value();
  }
};

TEST_F(Store, NewDatabaseGetsSchemaSevenGenesisAndTwentyAddressesAhead) {
  Wallet w = open();
  EXPECT_EQ(count(w.db(), "PRAGMA user_version"), 7);
  EXPECT_EQ(w.db()
                .query_row<std::string>("PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); })
                .value(),
            "wal");
  EXPECT_EQ(count(w.db(), "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(count(w.db(), "PRAGMA trusted_schema"), 0);
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 19);
  // Block 0 is written when the database is made, and its hash must be the genesis id worked out
  // from the network's parameters.
  const auto gid = consensus::genesis::genesis_block(w.params()).id();
  EXPECT_EQ(w.db().query_row<Bytes>("SELECT hash FROM blocks WHERE height = 0", {}, read_bytes).value(),
            Bytes(gid.begin(), gid.end()));
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM addresses WHERE chain = 0"), 20);
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM addresses WHERE chain = 1"), 20);
  // Indexes start at 0, so twenty addresses end at 19.
  EXPECT_EQ(count(w.db(), "SELECT MAX(idx) FROM addresses WHERE chain = 1"), 19);
}

TEST_F(Store, TheStoredTipIsTheHighestBlockRow) {
  Wallet w = open();
  const auto genesis = consensus::genesis::genesis_block(w.params());
  EXPECT_EQ(w.last_block().value(), (StoredBlock{0, genesis.id(), genesis.header.filter_root}));
  Hash32 a{}, b{};
  a.fill(0xA1);
  b.fill(0xB2);
  // Height 7 goes in before height 3, so the tip has to be chosen by height and not by the latest
  // insert.
  ASSERT_TRUE(w.db().run("INSERT INTO blocks VALUES (7, ?1, ?2)", {a, b}));
  ASSERT_TRUE(w.db().run("INSERT INTO blocks VALUES (3, ?1, ?1)", {b}));
  EXPECT_EQ(w.last_block().value(), (StoredBlock{7, a, b}));
  // x'00' is one byte where a hash needs 32; the bad length is reported as damage instead of being
  // padded or skipped.
  ASSERT_TRUE(w.db().exec("UPDATE blocks SET filter_root = x'00' WHERE height = 7"));
  EXPECT_EQ(w.last_block().error().text(),
            "wallet data is damaged: a stored block hash has the wrong length");
  // With no block rows the call still succeeds and returns an empty value, which callers must tell
  // apart from an error.
  ASSERT_TRUE(w.db().exec("DELETE FROM blocks"));
  EXPECT_EQ(w.last_block().value(), std::nullopt);
}

TEST_F(Store, AnotherSchemaVersionDropsOnlyTheChainTables) {
  // The current version is 7, so 6 stands for an older file and 8 for a newer one; both are
  // handled alike.
  for (int version : {6, 8}) {
    SCOPED_TRACE(version);
    {
      Wallet w = open();
      // Eight equal bytes read as 0x0101010101010101 in either byte order, so this checks survival
      // and not the encoding.
      ASSERT_TRUE(w.put_meta("notices_seen_until", Bytes(8, 1)));
      ASSERT_TRUE(
          w.db().exec("INSERT INTO coins VALUES (x'01', 0, 5, x'02', 1, 0, 0, x'03', NULL, NULL, 0);"
                      "INSERT INTO ffg_signed VALUES (3, 2, x'04');"
                      "INSERT INTO address_book VALUES (x'05', 'Ann');"
                      "INSERT INTO swap_secrets VALUES (x'06', x'07');"
                      "PRAGMA user_version = " +
                      std::to_string(version)));
    }
    Wallet w = open();
    EXPECT_EQ(count(w.db(), "PRAGMA user_version"), 7);
    // The coin row is gone because chain data can be fetched again, while signed votes, the
    // address book and swap secrets below exist only here and must stay.
    EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM coins"), 0);
    EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM ffg_signed"), 1);
    EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM address_book"), 1);
    EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM swap_secrets"), 1);
    EXPECT_EQ(w.notices_seen_until().value(), 0x0101010101010101u);
    // The wallet is ready for use after the reset: the open has filled the addresses up to twenty
    // again.
    EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM addresses WHERE chain = 0"), 20);
    // The next version runs on the same file, so the rows that survived are removed; left in
    // place, they would clash with the inserts or spoil the counts of 1.
    ASSERT_TRUE(w.db().exec("DELETE FROM ffg_signed; DELETE FROM address_book; DELETE FROM swap_secrets;"));
  }
}

TEST_F(Store, AnotherGenesisClearsTheChainRowsAndKeepsTheAddresses) {
  // 32 bytes are a well-formed hash of some other genesis; 31 and 33 are no hash at all. All three
  // must count as another genesis rather than stop the open.
  for (std::size_t len : {32u, 31u, 33u}) {
    SCOPED_TRACE(len);
    {
      Wallet w = open();
      ASSERT_TRUE(
          w.db().exec("UPDATE addresses SET used = 1 WHERE chain = 0 AND idx = 3;"
                      "INSERT INTO history VALUES (x'01', 1, 5, 0, 0, NULL, 0, NULL, NULL, NULL);"
                      "INSERT INTO burned_keys VALUES (x'09', 4);"));
      ASSERT_TRUE(w.db().run("UPDATE blocks SET hash = ?1 WHERE height = 0", {Bytes(len, 0xEE)}));
    }
    Wallet w = open();
    EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM history"), 0);
    // The used mark came from the old chain, so it is cleared although the address row itself
    // stays.
    EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM addresses WHERE used = 1"), 0);
    EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM addresses WHERE chain = 0"), 20);  // kept
    // Burned keys are not chain rows here: the record must outlive a change of genesis.
    EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM burned_keys"), 1);
    // The row for height 0 has been written anew with a hash of the right length.
    EXPECT_EQ(count(w.db(), "SELECT length(hash) FROM blocks WHERE height = 0"), 32);
    // Clears what the open kept before the next length is tried. With the addresses gone too, the
    // count of 20 in the next pass depends on the wallet filling them again.
    ASSERT_TRUE(w.db().exec("DELETE FROM burned_keys; DELETE FROM addresses;"));
  }
}

TEST_F(Store, ADatabaseOfAnotherSeedIsRefusedAndKept) {
  { Wallet w = open(); }
  // Taken after the first wallet has closed, as the size to compare with once the open with
  // another seed has failed.
  const auto before = fs::file_size(db_path);
  auto other = Wallet::open_database_at(
      db_path, net, seed_of("legal winner thank year wave sausage worth useful legal winner thank yellow"),
      true, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "wallet data is damaged: wallet.db is damaged or isn't this wallet's");
  EXPECT_EQ(fs::file_size(db_path), before);
  // Shows that the file still opens with its own seed. The check is only that the value can be
  // read: the flag itself is false in a wallet whose backup was never confirmed.
  EXPECT_TRUE(open().backup_confirmed());
}

TEST_F(Store, MetaValuesReadByTheirExactForm) {
  Wallet w = open();
  EXPECT_FALSE(w.backup_confirmed().value());
  // Only the single byte 0x01 means confirmed. A zero byte, or 0x01 followed by another byte,
  // reads as false and not as an error.
  ASSERT_TRUE(w.put_meta("backup_confirmed", Bytes{0x00}));
  EXPECT_FALSE(w.backup_confirmed().value());
  ASSERT_TRUE(w.put_meta("backup_confirmed", Bytes{0x01, 0x00}));
  EXPECT_FALSE(w.backup_confirmed().value());
  ASSERT_TRUE(w.put_meta("backup_confirmed", Bytes{0x01}));
  EXPECT_TRUE(w.backup_confirmed().value());
  // Seven bytes are the wrong length for this value, so it reads as absent.
  ASSERT_TRUE(w.put_meta("phrase_checked", Bytes(7, 1)));
  EXPECT_EQ(w.phrase_checked().value(), std::nullopt);
  EXPECT_EQ(w.next_vote_index().value(), 0u);
  // The index is kept in four bytes. Eight bytes are not cut down to the first four, which would
  // give 0x01010101; the value falls back to 0.
  ASSERT_TRUE(w.put_meta("next_vote_index", Bytes(8, 1)));
  EXPECT_EQ(w.next_vote_index().value(), 0u);
  // Little-endian: 5, 0, 0, 0 is 5.
  ASSERT_TRUE(w.put_meta("next_vote_index", Bytes{5, 0, 0, 0}));
  EXPECT_EQ(w.next_vote_index().value(), 5u);
  // The same 32 hex digits are refused in upper case and accepted in lower case, so a writer must
  // use lower case.
  ASSERT_TRUE(w.put_meta("rollback_folder", as_bytes("0123456789ABCDEF0123456789ABCDEF")));
  EXPECT_EQ(w.rollback_folder().value(), std::nullopt);
  ASSERT_TRUE(w.put_meta("rollback_folder", as_bytes("0123456789abcdef0123456789abcdef")));
  EXPECT_EQ(w.rollback_folder().value(), "0123456789abcdef0123456789abcdef");
  // This flag works by presence: even a stored 0x00 means true, unlike backup_confirmed.
  ASSERT_TRUE(w.put_meta("claims_lost", Bytes{0x00}));
  EXPECT_TRUE(w.claims_lost().value());
  // The insert succeeds but leaves the earlier 0x00 in place.
  ASSERT_TRUE(w.insert_meta_if_absent("claims_lost", Bytes{0x01}));
  EXPECT_EQ(w.meta_value("claims_lost").value(), Bytes{0x00});
  // Two writes under one key leave one row, so put_meta replaces the old value.
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM meta WHERE key = 'next_vote_index'"), 1);
  // Confirming the backup also records a phrase check, replacing the seven unreadable bytes stored
  // above.
  ASSERT_TRUE(w.confirm_backup());
  EXPECT_TRUE(w.phrase_checked().value().has_value());
  // A value stored as TEXT is a column type error, not an absent value.
  ASSERT_TRUE(w.db().exec("INSERT INTO meta VALUES ('restored', 'x')"));
  auto r = w.restored();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WalletError::Kind::Database);
}

TEST_F(Store, TopUpFollowsTheHighestUsedAddress) {
  Wallet w = open();
  // Twenty unused addresses are already ahead on both chains, so this call adds nothing: 20 + 20 =
  // 40.
  ASSERT_TRUE(w.top_up_addresses());
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM addresses"), 40);
  // With index 4 used, indexes 0 to 4 are behind and twenty more must follow: 5 + 20 = 25 rows,
  // the last at index 24. Indexes 0 to 3 were never used but count as passed. The other chain is
  // topped up on its own and stays at 20.
  ASSERT_TRUE(w.db().exec("UPDATE addresses SET used = 1 WHERE chain = 0 AND idx = 4"));
  ASSERT_TRUE(w.top_up_addresses());
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM addresses WHERE chain = 0"), 25);
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM addresses WHERE chain = 1"), 20);
  // Every stored lock is the key's own.
  for (uint32_t idx : {0u, 24u}) {
    auto lock =
        w.db().query_row<Bytes>("SELECT lock FROM addresses WHERE chain = 0 AND idx = ?1", {idx}, read_bytes);
    EXPECT_TRUE(w.check_stored_address(0, idx, *lock));
  }
}

TEST_F(Store, ReceiveAddressWaitsForTheBackupAndStaysUntilPaid) {
  Wallet w = open();
  EXPECT_EQ(w.receive_address_string().error().text(), "confirm your recovery phrase before receiving money");
  ASSERT_TRUE(w.confirm_backup());
  const std::string a = w.receive_address_string().value();
  // rfind with position 0 can match only at the start, so this asks whether the address begins
  // with the network's prefix.
  EXPECT_EQ(a.rfind(std::string(w.params().address_prefix), 0), 0u);
  // Asking again does not use the address up; the same one is shown while nothing has been paid to
  // it.
  EXPECT_EQ(w.receive_address_string().value(), a);
  // A stored lock that is not the key's is refused, never shown.
  ASSERT_TRUE(w.db().exec("UPDATE addresses SET lock = zeroblob(32) WHERE chain = 0 AND idx = 0"));
  EXPECT_EQ(w.receive_address_string().error().text(),
            "wallet data is damaged: a stored address does not match this wallet's keys");
}

TEST_F(Store, RequestAddressRotatesOnceTenAreWaiting) {
  Wallet w = open();
  ASSERT_TRUE(w.confirm_backup());
  std::vector<std::string> handed;
  for (int i = 0; i < 10; ++i) handed.push_back(w.request_address().value().first);
  EXPECT_EQ(w.waiting_addresses().value().size(), 10u);
  // Each request marks its address as used. After ten of them indexes 0 to 9 are taken and twenty
  // follow, which makes 30.
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM addresses WHERE chain = 0"), 30);
  // From the eleventh request on, no new address is made and the ten waiting ones are handed out
  // in turn: i = 0 gives the first again, i = 9 the tenth and i = 11 the second.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(w.request_address().value().first, handed[i % 10]);
  // Only the twelve repeated requests have moved the turn, stored as eight little-endian bytes.
  EXPECT_EQ(w.meta_value("request_turn").value(), (Bytes{12, 0, 0, 0, 0, 0, 0, 0}));
  // Once each waiting address has a label none may be offered again, and since ten are still
  // unpaid no new one is made either, so the request fails.
  ASSERT_TRUE(w.db().exec("INSERT INTO address_labels SELECT lock, 'x' FROM addresses WHERE used = 1"));
  EXPECT_EQ(w.request_address().error().text(),
            "10 of your addresses are still waiting to be paid; use one of those first");
}

TEST_F(Store, LookupsOfTheOwnAddresses) {
  Wallet w = open();
  // Reads a lock straight from the table, so the expected values do not come from the methods
  // under test. The stored lock must be 32 bytes to fit the Hash32.
  auto lock_at = [&](uint32_t chain, uint32_t idx) {
    const Bytes b = w.db()
                        .query_row<Bytes>("SELECT lock FROM addresses WHERE chain = ?1 AND idx = ?2",
                                          {chain, idx}, read_bytes)
                        .value();
    Hash32 h;
    std::copy(b.begin(), b.end(), h.begin());
    return h;
  };
  EXPECT_EQ(w.change_address().value(), lock_at(1, 0));
  EXPECT_EQ(w.second_unused_address(1).value(), lock_at(1, 1));
  ASSERT_TRUE(w.db().exec("UPDATE addresses SET used = 1 WHERE chain = 0 AND idx = 3"));
  // The search starts after index 2 and has to step over index 3, which is now used, to reach 4.
  EXPECT_EQ(w.next_unused_address_after(0, lock_at(0, 2)).value(), std::make_pair(4u, lock_at(0, 4)));
  // The positions come back in the order of the locks asked for, across chains, and not sorted.
  EXPECT_EQ(w.key_positions({lock_at(1, 7), lock_at(0, 2)}).value(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{1, 7}, {0, 2}}));
  // One lock that is not in the table fails the whole call; no partial list is returned.
  EXPECT_EQ(w.key_positions({Hash32{}}).error().db.kind, DbError::Kind::NoRows);
  EXPECT_TRUE(w.is_own_address(lock_at(0, 5)).value());
  EXPECT_FALSE(w.is_own_address(Hash32{}).value());
  // Two coins at the same address differ in the sixth column, 1 here and 0 in the next row. Only
  // this one enters the coinbase total, hence 700 and not 750.
  ASSERT_TRUE(w.db().run("INSERT INTO coins VALUES (x'01', 0, 700, ?1, 1, 1, 0, x'00', NULL, NULL, 0)",
                         {lock_at(0, 5)}));
  ASSERT_TRUE(w.db().run("INSERT INTO coins VALUES (x'02', 0, 50, ?1, 1, 0, 0, x'00', NULL, NULL, 0)",
                         {lock_at(0, 5)}));
  EXPECT_EQ(w.own_address_coinbase_total(lock_at(0, 5)).value(), 700u);
  // An own address without such coins gives 0, while a lock that is not the wallet's gives no
  // value at all.
  EXPECT_EQ(w.own_address_coinbase_total(lock_at(0, 6)).value(), 0u);
  EXPECT_EQ(w.own_address_coinbase_total(Hash32{}).value(), std::nullopt);
  // One byte short: the length is checked when the row is read, before the lock can be used as an
  // address.
  ASSERT_TRUE(w.db().exec("UPDATE addresses SET lock = zeroblob(31) WHERE chain = 1 AND idx = 1"));
  EXPECT_EQ(w.second_unused_address(1).error().text(),
            "wallet data is damaged: address lock has the wrong length");
  // A claim lock is in the table but not the wallet's own address.
  Hash32 claim;
  claim.fill(0x42);
  // Claims are set in memory first; repair_addresses then brings the table into line with them.
  w.set_claims({ClaimEntry{Claim{}, claim}});
  ASSERT_TRUE(w.repair_addresses());
  EXPECT_FALSE(w.is_own_address(claim).value());
}

TEST_F(Store, EachHeirCodeIsNewAndNamesAKeyOfChainFour) {
  Wallet w = open();
  // Each call to heir_code() must name a fresh key, so two calls in a row differ in both index and
  // public key.
  const auto a = inheritance::decode_heir_code(w.heir_code().value(), w.params()).value();
  const auto b = inheritance::decode_heir_code(w.heir_code().value(), w.params()).value();
  EXPECT_NE(a.index, b.index);
  EXPECT_NE(a.public_key, b.public_key);
  for (const auto& h : {a, b}) {
    // The index stays below 2^31, so its top bit is clear.
    EXPECT_LT(h.index, 0x80000000u);
    // The public key can be derived again from the index alone. claim_policy relies on this when
    // it rebuilds the heir's key from a claim.
    EXPECT_EQ(h.public_key,
              *wallet::public_key_of(*wallet::derive_chain_key(w.keys(), KeyChain::Heir, h.index)));
  }
}

TEST_F(Store, RepairKeepsUsedPlanLocksAndDropsLostClaims) {
  Wallet w = open();
  Hash32 a, b;
  a.fill(0xAA);
  b.fill(0xBB);
  // Two plan rows on chain 3: index 1 is unused, index 2 is marked used. The 64 hex digits c make
  // a lock of 32 bytes 0xcc.
  ASSERT_TRUE(
      w.db().exec("INSERT INTO addresses VALUES (3, 1, zeroblob(32), 0);"
                  "INSERT INTO addresses VALUES (3, 2, x'" +
                  std::string(64, 'c') + "', 1);"));
  w.set_claims({ClaimEntry{Claim{}, a}, ClaimEntry{Claim{}, b}});
  ASSERT_TRUE(w.repair_addresses());
  // Repair has dropped the unused plan lock and kept the used one, which is also the only lock
  // held in memory.
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM addresses WHERE chain = 3"), 1);
  ASSERT_EQ(w.held_locks().size(), 1u);
  EXPECT_EQ(w.held_locks()[0][0], 0xcc);
  // Both claims were new to the table, so nothing was lost yet.
  EXPECT_FALSE(w.claims_lost().value());
  // Three coins: an unspent one at a, one at a that names a spending transaction and height, and
  // an unspent one at b.
  ASSERT_TRUE(w.db().run("INSERT INTO coins VALUES (x'01', 0, 5, ?1, 1, 0, 0, x'00', NULL, NULL, 0)", {a}));
  ASSERT_TRUE(w.db().run("INSERT INTO coins VALUES (x'02', 0, 5, ?1, 1, 0, 0, x'00', x'09', 2, 0)", {a}));
  ASSERT_TRUE(w.db().run("INSERT INTO coins VALUES (x'03', 0, 5, ?1, 1, 0, 0, x'00', NULL, NULL, 0)", {b}));

  // Leaves out claim a, whose lock is still in the table from the first repair; that difference is
  // how the loss is noticed.
  w.set_claims({ClaimEntry{Claim{}, b}});
  ASSERT_TRUE(w.repair_addresses());
  EXPECT_TRUE(w.claims_lost().value());
  // Of the three coins only the unspent one at a is removed, since the wallet can no longer spend
  // it.
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM coins"), 2);  // the spent one at a stays
  auto rows = w.db().collect_rows<std::pair<uint32_t, Bytes>>(
      "SELECT idx, lock FROM addresses WHERE chain = 5", {},
      [](const Row& r) -> DbResult<std::pair<uint32_t, Bytes>> {
        return std::pair<uint32_t, Bytes>(TW_TRY(r.u32(0)), TW_TRY(r.bytes(1)));
      });
  // Only b is left on chain 5, at index 0, its place in the new list of claims.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].first, 0u);
  EXPECT_EQ((*rows)[0].second, Bytes(b.begin(), b.end()));
}

TEST_F(Store, HelperKeyIsMadeOnceAndADamagedOneIsReported) {
  Wallet w = open();
  // Reading does not create a key: a new wallet has none until helper_node_key_or_new() is called.
  EXPECT_EQ(w.helper_node_key().value(), std::nullopt);
  const auto first = w.helper_node_key_or_new().value().public_key;
  EXPECT_EQ(w.helper_node_key_or_new().value().public_key, first);
  EXPECT_EQ(*w.helper_node_public_key().value(), first);
  // Two keys of the wrong length, and one of the right length made only of zero bytes, which is
  // refused as well.
  for (const Bytes& bad : {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0)}) {
    ASSERT_TRUE(w.put_meta("helper_node_key", bad));
    EXPECT_EQ(w.helper_node_key().error().text(), "wallet data is damaged: the helper's key is damaged");
    // The damaged bytes stay as they were: reading reports the fault and does not replace the key,
    // which would change the helper's identity unnoticed.
    EXPECT_EQ(w.meta_value("helper_node_key").value(), bad);
  }
}

TEST(TableDigest, FixedByContentAndKindOfEachValue) {
  TempDir dir;
  Db db = plain_db(dir.path / "d.db");
  // Tables a and b hold the same two rows inserted in opposite order. The third table has a double
  // quote in its name, so the name has to be quoted correctly inside the digest's own SQL.
  ASSERT_TRUE(
      db.exec("CREATE TABLE a (x, y); CREATE TABLE b (x, y); CREATE TABLE \"q\"\"t\" (x);"
              "INSERT INTO a VALUES (1, 'p'); INSERT INTO a VALUES (2, x'00');"
              "INSERT INTO b VALUES (2, x'00'); INSERT INTO b VALUES (1, 'p');"));
  // The digest depends neither on the order of insertion nor on the table's name.
  EXPECT_EQ(table_digest(db, "a")->second, table_digest(db, "b")->second);
  // The empty table's digest is SHA-256 of nothing.
  EXPECT_EQ(hex::encode(table_digest(db, "q\"t")->second),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The integer 1 and the text '1' look alike when printed; the digest must still tell them apart.
  ASSERT_TRUE(db.exec(
      "CREATE TABLE i (x); CREATE TABLE t (x); INSERT INTO i VALUES (1); INSERT INTO t VALUES ('1');"));
  EXPECT_NE(table_digest(db, "i")->second, table_digest(db, "t")->second);
  // One INTEGER 1: 0x01 then eight bytes little-endian.
  EXPECT_EQ(hex::encode(table_digest(db, "i")->second),
            "46f8ec5a439c92e1df8299e1a4432a7ee172d8496b5e33e0a35a7b67163371b5");
}

TEST(RowAccess, ParameterCountAndColumnChecks) {
  TempDir dir;
  Db db = plain_db(dir.path / "d.db");
  ASSERT_TRUE(db.exec("CREATE TABLE m (k TEXT, v); INSERT INTO m VALUES ('a', 'text');"));
  // The statement has one parameter and gets none. SQLite itself would treat an unbound parameter
  // as NULL and find no row, which would hide the mistake.
  auto wrong = db.query_row<Bytes>("SELECT v FROM m WHERE k = ?1", {}, read_bytes);
  EXPECT_EQ(wrong.error().kind, DbError::Kind::InvalidParameterCount);
  EXPECT_EQ(wrong.error().text(), "Wrong number of parameters passed to query. Got 0, needed 1");
  // The column holds text. It is refused and not converted to bytes, and the error names the
  // column and its position.
  auto type = db.query_row<Bytes>("SELECT v FROM m WHERE k = ?1", {"a"}, read_bytes);
  EXPECT_EQ(type.error().kind, DbError::Kind::InvalidColumnType);
  EXPECT_EQ(type.error().text(), "Invalid column type Text at index: 0, name: v");
  auto none = db.query_row<Bytes>("SELECT v FROM m WHERE k = ?1", {"b"}, read_bytes);
  EXPECT_EQ(none.error().kind, DbError::Kind::NoRows);
  // The reader for secret rows applies the same type check and fails on the text row.
  auto secret = db.collect_secret_rows("SELECT v FROM m", {});
  EXPECT_EQ(secret.error().kind, DbError::Kind::InvalidColumnType);
  ASSERT_TRUE(db.exec("INSERT INTO m VALUES ('s', x'0102'); INSERT INTO m VALUES ('t', x'03')"));
  // Leaves out the text row 'a', so only the two blobs are read, in the order of their keys.
  auto pieces = db.collect_secret_rows("SELECT v FROM m WHERE k != 'a' ORDER BY k", {}).value();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(hex::encode(pieces[0].view()), "0102");
  EXPECT_EQ(hex::encode(pieces[1].view()), "03");
  // The query returns one column, so index 3 is an error of its own kind and is not read as NULL.
  auto index = db.query_row<Bytes>("SELECT v FROM m", {}, [](const Row& r) { return r.bytes(3); });
  EXPECT_EQ(index.error().kind, DbError::Kind::InvalidColumnIndex);
  EXPECT_EQ(WalletError::from(type.error()).text(),
            "wallet database error: Invalid column type Text at index: 0, name: v");
}

// A statement prepared once runs again from the start with the new values,
// also after a run left a row unread; a wrong count is refused.
TEST(RowAccess, APreparedStatementRunsAgainWithNewValues) {
  TempDir dir;
  Db db = plain_db(dir.path / "d.db");
  ASSERT_TRUE(db.exec(
      "CREATE TABLE m (k INTEGER, v BLOB); INSERT INTO m VALUES (1, x'aa'), (1, x'bb'), (2, x'cc');"));
  auto st = db.prepare("SELECT v FROM m WHERE k = ?1 ORDER BY v", {int64_t{1}}).value();
  // Two rows match k = 1 and only the first is read, so the statement is still in the middle of
  // its result when it is bound again.
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(hex::encode(st.row().bytes(0).value()), "aa");
  ASSERT_TRUE(st.rebind({int64_t{2}}));
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(hex::encode(st.row().bytes(0).value()), "cc");
  // Running out of rows is a successful step that returns false, not an error.
  EXPECT_FALSE(st.step().value());
  EXPECT_EQ(st.rebind({}).error().kind, DbError::Kind::InvalidParameterCount);
  auto insert = db.prepare("INSERT INTO m VALUES (?1, ?2)", {int64_t{3}, Bytes{1}}).value();
  ASSERT_TRUE(insert.step());
  // An empty optional is bound as NULL and must replace the blob of the previous run.
  ASSERT_TRUE(insert.rebind({int64_t{4}, std::nullopt}));
  ASSERT_TRUE(insert.step());
  // Counts the row with k = 3 and the one with k = 4 only if its v is NULL. Had the first blob
  // stayed bound, the result would be 1.
  EXPECT_EQ(
      db.query_row<int64_t>("SELECT COUNT(*) FROM m WHERE k >= 3 AND (k = 3 OR v IS NULL)", {}, read_integer)
          .value(),
      2);
}

// Statements are kept for reuse by their text: a kept one starts afresh
// with nothing of its last use, one in use is never handed out twice, and
// one still held when its Db goes is still finalized.
TEST(RowAccess, KeptStatementsAreReusedOnlyWhenFree) {
  TempDir dir;
  Db db = plain_db(dir.path / "d.db");
  ASSERT_TRUE(db.exec("CREATE TABLE m (k INTEGER, v BLOB); INSERT INTO m VALUES (1, x'aa'), (2, x'bb');"));
  const char* kByKey = "SELECT v FROM m WHERE k = ?1";
  {
    // Left with a row unread: the next use still starts from the first row.
    auto st = db.prepare("SELECT k FROM m ORDER BY k", {}).value();
    // Stops at k = 1 with k = 2 still to come, and then gives the statement back at the end of the
    // scope.
    ASSERT_TRUE(st.step().value());
  }
  EXPECT_EQ(db.query_row<int64_t>("SELECT k FROM m ORDER BY k", {}, read_integer).value(), 1);
  // The same text from inside its own reader: a second statement, both right.
  auto outer = db.collect_rows<std::string>(kByKey, {int64_t{1}}, [&](const Row& r) -> DbResult<std::string> {
    const Bytes mine = TW_TRY(r.bytes(0));
    // Runs the same text while the outer statement is still on its row. Sharing one statement
    // would reset the outer query and bind it to key 2.
    const Bytes other = TW_TRY(db.query_row<Bytes>(kByKey, {int64_t{2}}, read_bytes));
    return hex::encode(mine) + hex::encode(other);
  });
  ASSERT_TRUE(outer);
  // One row matches key 1: its own blob aa, followed by bb from the inner query.
  EXPECT_EQ(*outer, std::vector<std::string>{"aabb"});
  // A kept statement follows the table through a change of schema.
  EXPECT_TRUE(db.query_row<Bytes>(kByKey, {int64_t{2}}, read_bytes));
  // The new table has its columns in the opposite order, so a statement still tied to the old
  // layout would read the wrong column.
  ASSERT_TRUE(db.exec("DROP TABLE m; CREATE TABLE m (v BLOB, k INTEGER); INSERT INTO m VALUES (x'cc', 2);"));
  EXPECT_EQ(hex::encode(db.query_row<Bytes>(kByKey, {int64_t{2}}, read_bytes).value()), "cc");
  // More texts than are kept: the older ones make room and still run.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(db.query_row<int64_t>("SELECT " + std::to_string(i), {}, read_integer).value(), i);
  // The 300 texts in between differ from one another, so kByKey may have been dropped by now and
  // must be prepared again without the caller noticing.
  EXPECT_EQ(hex::encode(db.query_row<Bytes>(kByKey, {int64_t{2}}, read_bytes).value()), "cc");
  // Held past the end of its Db (moved into another first).
  std::optional<Statement> held;
  {
    // A statement prepared through the new owner must work after the move, and the connection
    // closes when this scope ends.
    Db moved = std::move(db);
    held.emplace(moved.prepare(kByKey, {int64_t{2}}).value());
    ASSERT_TRUE(held->step().value());
    EXPECT_EQ(hex::encode(held->row().bytes(0).value()), "cc");
  }
  // Destroys the statement after its Db is gone, the reverse of the usual order; this must finish
  // without touching the destroyed Db object.
  held.reset();
}

}  // namespace
}  // namespace tallwick::wallet_core::store
