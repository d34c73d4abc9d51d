/*
 * Checks that a batch lands whole or not at all, and that its start mode decides when the write
 * lock is taken. The first test runs each case on a fresh in-memory database, then looks at the
 * rows and starts another batch. The second puts two connections on one file, since a lock shows
 * only between connections.
 */
#include "components/wallet-core/store/batch.h"

#include <gtest/gtest.h>

#include <string>

#include "components/wallet-core/store/db_testing.h"
#include "components/wallet-core/store/store_testing.h"

namespace tallwick::wallet_core::store {
namespace {

Db open_at(const std::string& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // With no busy timeout a blocked BEGIN IMMEDIATE fails at once instead of waiting for the other
  // connection.
  sqlite3_busy_timeout(raw, 0);
  return Db(raw);
}

// A parent table and a child whose reference is checked only at commit, so
// that a commit can be refused with the transaction left open.
Db fixture(const std::string& path = ":memory:") {
  Db db = open_at(path);
  EXPECT_TRUE(
      db.exec("PRAGMA foreign_keys = ON; CREATE TABLE p (id INTEGER PRIMARY KEY); "
              "CREATE TABLE c (id INTEGER, pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  return db;
}

// The foreign key is deferred, so a missing parent does not fail here; it surfaces at COMMIT.
WalletResult<void> insert(Db& db, int id, int parent) {
  auto r = db.run("INSERT INTO c (id, pid) VALUES (?1, ?2)", {id, parent});
  if (!r) return fail(WalletError::from(std::move(r).error()));
  return {};
}

TEST(Batch, WritesLandTogetherOrNotAtAll) {
  struct Case {
    const char* name;
    std::function<WalletResult<void>(Db&)> run;
    bool ok;
    const char* rows;
  };
  const Case cases[] = {
      {"committed",
       [](Db& db) {
         return in_batch(db, Batch::Start::Immediate, [&]() -> WalletResult<void> {
           TW_TRY(insert(db, 1, 7));
           return insert(db, 2, 7);
         });
       },
       true, "1;2;"},
      {"a failed write undoes the earlier one",
       [](Db& db) {
         return in_batch(db, Batch::Start::Deferred, [&]() -> WalletResult<void> {
           TW_TRY(insert(db, 1, 7));
           return fail(WalletError::damaged("planted"));
         });
       },
       false, ""},
      {"dropped uncommitted",
       [](Db& db) -> WalletResult<void> {
         // The batch is destroyed without a commit as the lambda returns. The insert's success is
         // still the result, which is why this case expects ok together with no rows.
         Batch b(db);
         TW_TRY(b.begin());
         return insert(db, 1, 7);
       },
       true, ""},
      {"a refused commit is rolled back",
       [](Db& db) { return in_batch(db, Batch::Start::Immediate, [&] { return insert(db, 1, 99); }); }, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db = fixture();
    // Parent 7 is inserted outside the batch under test, so it survives a rollback and the final
    // insert can refer to it.
    ASSERT_TRUE(db.exec("INSERT INTO p (id) VALUES (7)"));
    EXPECT_EQ(static_cast<bool>(c.run(db)), c.ok);
    // Whatever happened, the connection is out of the transaction and takes the next one.
    EXPECT_NE(sqlite3_get_autocommit(db.raw()), 0);
    EXPECT_EQ(rows_text(db, "SELECT id FROM c ORDER BY id"), c.rows);
    EXPECT_TRUE(in_batch(db, Batch::Start::Immediate, [&] { return insert(db, 9, 7); }));
  }
}

TEST(Batch, AnImmediateBatchTakesTheWriteLockAtOnce) {
  testing::TempDir dir;
  const std::string path = (dir.path / "w.db").string();
  Db first = fixture(path);
  ASSERT_TRUE(first.exec("PRAGMA journal_mode = WAL"));
  Db second = open_at(path);
  for (const auto start : {Batch::Start::Deferred, Batch::Start::Immediate}) {
    Batch b(first, start);
    ASSERT_TRUE(b.begin());
    // Another writer is kept out only once the lock is taken.
    auto other = second.exec("BEGIN IMMEDIATE");
    // A deferred BEGIN holds no lock yet, so the second connection gets in; after an immediate one
    // it is refused.
    EXPECT_EQ(static_cast<bool>(other), start == Batch::Start::Deferred);
    if (other) {
      // Gives the lock back, or the immediate batch of the next round could not begin.
      ASSERT_TRUE(second.exec("ROLLBACK"));
    }
    b.abort();
  }
}

}  // namespace
}  // namespace tallwick::wallet_core::store
