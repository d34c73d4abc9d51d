/*
 * Checks that the linked SQLite is SQLCipher and behaves as the stores need. With a key, the file
 * on disk must not start with SQLite's plain header, must open again under the same key and must
 * refuse another. Without a key, the same library must write an ordinary SQLite file and offer the
 * required extensions. Each test works on one database path in a temporary folder of its own.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::string kKey = "x'2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe'";
// Differs from kKey in the first hex digit alone, so a near miss has to be refused too.
const std::string kOtherKey = "x'3b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe'";

class SqlCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-sqlcipher-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/store.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  sqlite3* open(const std::string& key) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    // The raw key form is the one the stores use: no passphrase derivation.
    std::string pragma = "PRAGMA key = \"" + key + "\";";
    EXPECT_EQ(sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    return db;
  }

  // Gives the first column of the first row, or an empty string when there is no row.
  static std::string single_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  std::string dir_, path_;
};

TEST_F(SqlCipher, EncryptsUnderARawKeyAndRefusesTheWrongKey) {
  sqlite3* db = open(kKey);
  // rfind() with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(single_text(db, "PRAGMA cipher_version;").rfind("4.14", 0), 0u)
      << single_text(db, "PRAGMA cipher_version;");
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('secret value');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  std::ifstream f(path_, std::ios::binary);
  char head[16] = {};
  f.read(head, sizeof head);
  // The literal has 15 characters; its closing zero byte is the sixteenth byte of the plain
  // header.
  EXPECT_NE(std::memcmp(head, "SQLite format 3", 16), 0) << "the file is stored in the clear";

  db = open(kKey);
  EXPECT_EQ(single_text(db, "SELECT v FROM t;"), "secret value");
  sqlite3_close(db);

  db = open(kOtherKey);
  // Reading the schema forces the first page to be decrypted, which is where the wrong key shows.
  int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
  EXPECT_EQ(rc, SQLITE_NOTADB);
  sqlite3_close(db);
}

TEST_F(SqlCipher, WithoutAKeyItIsPlainSqliteWithTheFeaturesTheStoresUse) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // The statements run in order and stop at the first failure, so the error message tells which
  // feature is absent.
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE f USING fts5(body);"
                         "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1);"
                         "SELECT json_extract('{\"a\":1}', '$.a');"
                         "SELECT * FROM pragma_table_info('f');"
                         "PRAGMA trusted_schema = OFF;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_TRUE(sqlite3_threadsafe());
  sqlite3_close(db);
  std::ifstream f(path_, std::ios::binary);
  char head[16] = {};
  f.read(head, sizeof head);
  EXPECT_EQ(std::memcmp(head, "SQLite format 3", 16), 0);
}

}  // namespace
