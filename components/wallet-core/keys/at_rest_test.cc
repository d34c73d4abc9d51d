/*
 * Checks opening and migrating of encrypted databases against real SQLite files in a temporary
 * folder. The fixture builds a plain database with known rows, the tests pass it to
 * encrypt_history, and the outcome is judged through table digests, the raw bytes on disk and the
 * exact error texts. Connections are closed by assigning an empty Connection, and when that
 * happens matters: an open one can keep rows in the write-ahead log or block a migration.
 */
#include "components/wallet-core/keys/at_rest.h"
#include "components/wallet-core/keys/keys_testing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tallwick::wallet_core {
namespace {

using testing::put;
using testing::slurp;

namespace fs = std::filesystem;

// Bytes count up from v, so seed(1) is 1 to 64 and seed(2) is 2 to 65: they differ at every
// position but are the same on each run.
Secret<64> seed(uint8_t v) {
  Secret<64> s;
  for (std::size_t i = 0; i < 64; ++i) s.data()[i] = static_cast<uint8_t>(v + i);
  return s;
}

// ASSERT_EQ returns from this helper only; after a failed statement the calling test is marked
// failed but runs on.
void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << " in " << sql;
}

// Returns the first column of the first row. It uses EXPECT because the ASSERT macros can't be
// used in a function that returns a value.
int64_t one(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  int64_t v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

class AtRestTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = dir_ / "wallet.db";
  }

  // A plain database like an older wallet's, its last writes still in the
  // write-ahead log when `keep` is given a connection to hold.
  void make_plain(const fs::path& p, at_rest::Connection* keep = nullptr, const char* extra = "") {
    auto c = at_rest::open_connection(p);
    ASSERT_TRUE(c.has_value());
    exec(c->get(),
         "PRAGMA journal_mode = WAL; PRAGMA user_version = 7;"
         "CREATE TABLE coins (txid BLOB, vout INTEGER, amount INTEGER, rate REAL, note TEXT);"
         "CREATE TABLE \"odd \"\"name\" (k TEXT PRIMARY KEY, v BLOB);"
         "INSERT INTO coins VALUES (x'0102', 0, 5000, 1.5, 'first'), (x'03', 1, -1, NULL, NULL);"
         "INSERT INTO \"odd \"\"name\" VALUES ('a', x'00ff'), ('b', NULL);");
    // Runs after the tables exist, so extra statements can refer to coins.
    exec(c->get(), extra);
    // Without `keep` the connection closes on return, and SQLite then folds the log into the main
    // file; a kept one leaves the log in place.
    if (keep) *keep = std::move(*c);
  }

  AtRestKey key_ = at_rest::derive_key(seed(1), "mainnet");
  fs::path db_;
};

TEST_F(AtRestTest, KeyText) {
  SecretBytes k = at_rest::sqlcipher_key(key_, "wallet.db");
  std::string s(k.view().begin(), k.view().end());
  // Two characters for x', 64 hex digits and the closing quote make 67, which puts the first
  // character that isn't a hex digit, searching from index 2, at 66.
  ASSERT_EQ(s.size(), 67u);
  EXPECT_EQ(s.substr(0, 2), "x'");
  EXPECT_EQ(s.back(), '\'');
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 2), 66u);
  SecretBytes other = at_rest::sqlcipher_key(key_, "btc.db");
  EXPECT_FALSE(other == k);
  EXPECT_FALSE(at_rest::sqlcipher_key(at_rest::derive_key(seed(1), "testnet"), "wallet.db") == k);
}

TEST_F(AtRestTest, NewFilesOpenEncrypted) {
  // The null entry stands for no file at all and "" for a file of zero bytes; both must count as
  // new even when encryption is required.
  for (const char* content : std::initializer_list<const char*>{nullptr, ""}) {
    fs::remove(db_);
    if (content) put(db_, content);
    auto c = at_rest::encrypt_history(key_, db_, true);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    exec(c->get(), "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c->get(), "PRAGMA cipher_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STRNE(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "");
    sqlite3_finalize(st);
    *c = at_rest::Connection();
    EXPECT_FALSE(*at_rest::file_kind(db_));
    // A plain database starts with these 15 characters; the encrypted one must not show them.
    EXPECT_NE(slurp(db_).substr(0, 15), "SQLite format 3");
  }
  // A short file that is not empty is not a database of ours: refused, and
  // kept for the caller to set aside.
  put(db_, "SQLite format");
  // Migration is allowed here, so the refusal comes from the 13 bytes themselves, not from
  // require_encrypted.
  auto c = at_rest::encrypt_history(key_, db_, false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, AtRestError::Kind::NotThisWallet);
  EXPECT_EQ(slurp(db_), "SQLite format");
}

TEST_F(AtRestTest, MigratesAPlainDatabaseExactly) {
  at_rest::Connection held;
  make_plain(db_, &held);
  // Summed through the connection that wrote the rows, so those still in the log are counted too.
  auto before = at_rest::table_summary(held.get());
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 2u);
  held = at_rest::Connection();
  // Leftovers of an interrupted run go first.
  for (const char* s : {".at-rest-new", ".at-rest-new-wal", ".at-rest-new-journal"})
    put(fs::path(db_.native() + s), "stale");
  EXPECT_TRUE(*at_rest::file_kind(db_));

  auto c = at_rest::encrypt_history(key_, db_, false);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // The version is stored in the database header, not in a table, so the digests would not notice
  // its loss.
  EXPECT_EQ(one(c->get(), "PRAGMA user_version"), 7);
  auto after = at_rest::table_summary(c->get());
  ASSERT_TRUE(after.has_value());
  // Compares names, row counts and digests, in the same table order.
  EXPECT_EQ(*after, *before);
  *c = at_rest::Connection();
  EXPECT_FALSE(*at_rest::file_kind(db_));
  // Checked after the connection is closed, because an open one may rightly have a log beside the
  // file.
  for (const char* s :
       {"-wal", "-shm", "-journal", ".at-rest-new", ".at-rest-new-wal", ".at-rest-new-journal"})
    EXPECT_FALSE(fs::exists(db_.native() + s)) << s;
  // Plain SQLite cannot read it; the key opens it again.
  sqlite3* raw = nullptr;
  // Opening succeeds even on an encrypted file, since SQLite reads the header only at the first
  // query; the next line is the real check.
  ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(raw, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  auto again = at_rest::encrypt_history(key_, db_, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(one(again->get(), "SELECT COUNT(*) FROM coins"), 2);
}

TEST_F(AtRestTest, RequireEncryptedTouchesNothing) {
  make_plain(db_);
  put(fs::path(db_.native() + ".at-rest-new"), "stale");
  // Both the database and the stale copy must stay byte for byte as they were, so the refusal has
  // to come before any cleanup.
  const std::string bytes = slurp(db_);
  auto c = at_rest::encrypt_history(key_, db_, true);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "wallet.db isn't encrypted, though this wallet's history is");
  EXPECT_EQ(slurp(db_), bytes);
  EXPECT_EQ(slurp(db_.native() + ".at-rest-new"), "stale");
}

TEST_F(AtRestTest, TriggersAndViewsAreRefused) {
  for (const char* extra : {"CREATE VIEW v AS SELECT * FROM coins;",
                            "CREATE TRIGGER tr AFTER INSERT ON coins BEGIN DELETE FROM coins; END;"}) {
    // Clears the whole folder so that side files of the previous case can't affect the next one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    make_plain(db_, nullptr, extra);
    auto c = at_rest::encrypt_history(key_, db_, false);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(),
              "wallet.db is damaged and can't be encrypted: it holds triggers or views no store of ours has");
    EXPECT_TRUE(*at_rest::file_kind(db_));
  }
}

TEST_F(AtRestTest, HeldOpenElsewhereIsNotWaitedFor) {
  at_rest::Connection writer;
  make_plain(db_, &writer);
  // A reader in the middle of a transaction keeps the checkpoint busy.
  auto reader = at_rest::open_connection(db_);
  ASSERT_TRUE(reader.has_value());
  // A plain BEGIN takes no lock; the SELECT is what starts the read and pins the reader's view of
  // the database.
  exec(reader->get(), "BEGIN; SELECT COUNT(*) FROM coins;");
  // Adds a log entry newer than the reader's view, which a checkpoint can't carry over while that
  // reader is active.
  exec(writer.get(), "INSERT INTO coins VALUES (x'09', 9, 9, 9.0, 'late');");
  auto c = at_rest::encrypt_history(key_, db_, false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "wallet.db could not be encrypted: another program has it open");
  EXPECT_TRUE(*at_rest::file_kind(db_));
  exec(reader->get(), "COMMIT;");
  *reader = at_rest::Connection();
  writer = at_rest::Connection();
  // With both connections gone the same call succeeds, so the refused attempt left nothing behind
  // that blocks a later one.
  EXPECT_TRUE(at_rest::encrypt_history(key_, db_, false).has_value());
}

TEST_F(AtRestTest, BoundToFileNameWalletAndNetwork) {
  {
    auto c = at_rest::encrypt_history(key_, db_, false);
    ASSERT_TRUE(c.has_value());
    // Creating a table makes SQLite write pages, giving a wrong key real content to fail on.
    exec(c->get(), "CREATE TABLE t (x);");
  }
  fs::create_directories(dir_ / "moved");
  fs::copy_file(db_, dir_ / "moved" / "wallet.db");
  // The key depends on the file name but not on the folder, so a copy under the same name
  // elsewhere still opens.
  EXPECT_TRUE(at_rest::encrypt_history(key_, dir_ / "moved" / "wallet.db", true).has_value());
  fs::copy_file(db_, dir_ / "btc.db");
  auto r = at_rest::encrypt_history(key_, dir_ / "btc.db", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "btc.db is damaged or isn't this wallet's");
  // Changes only the seed; the check after it changes only the network. Either one alone must make
  // the key wrong.
  EXPECT_EQ(at_rest::encrypt_history(at_rest::derive_key(seed(2), "mainnet"), db_, true).error().kind,
            AtRestError::Kind::NotThisWallet);
  EXPECT_EQ(at_rest::encrypt_history(at_rest::derive_key(seed(1), "testnet"), db_, true).error().kind,
            AtRestError::Kind::NotThisWallet);
}

TEST_F(AtRestTest, QuoteInPathMigrates) {
  // A single quote would end an SQL text literal early if the path were placed in a statement
  // unescaped.
  fs::path odd = dir_ / "it's here";
  fs::create_directories(odd);
  make_plain(odd / "wallet.db");
  auto c = at_rest::encrypt_history(key_, odd / "wallet.db", false);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(one(c->get(), "SELECT COUNT(*) FROM coins"), 2);
}

TEST_F(AtRestTest, DigestTellsTextFromBlob) {
  auto c = at_rest::open_connection(":memory:");
  ASSERT_TRUE(c.has_value());
  // 'ab' and x'6162' hold the same two bytes, 0x61 and 0x62, so only the value's type can make the
  // digests differ.
  exec(
      c->get(),
      "CREATE TABLE a (v); CREATE TABLE b (v); INSERT INTO a VALUES ('ab'); INSERT INTO b VALUES (x'6162');");
  auto s = at_rest::table_summary(c->get());
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].rows, 1);
  EXPECT_NE((*s)[0].digest, (*s)[1].digest);
}

// Opening and summing fail in SQLite's own words.
TEST_F(AtRestTest, SqliteFailuresKeepSqlitesText) {
  // SQLite creates a missing file but not a missing folder, so this open has to fail.
  auto missing = at_rest::open_connection(dir_ / "no such folder" / "wallet.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SqliteError::Kind::Failed);
  EXPECT_EQ(missing.error().text(), "unable to open database file");

  { std::ofstream(dir_ / "junk.db") << std::string(4096, 'j'); }
  auto junk = at_rest::open_connection(dir_ / "junk.db");
  // Opening junk succeeds because the content isn't read yet; the error appears when table_summary
  // runs its first query.
  ASSERT_TRUE(junk) << junk.error().text();
  auto summary = at_rest::table_summary(junk->get());
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().text(), "file is not a database");
}

}  // namespace
}  // namespace tallwick::wallet_core
