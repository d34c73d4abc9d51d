// Kills while what is kept at rest is written: a child process writes in a
// loop and is killed with SIGKILL at random moments; after each kill every
// file must open and hold either the last committed content or the one
// being written, never anything else, which shows its writes and renames
// come in an order a dying process cannot break.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "components/common/testing/crash.h"
#include "components/wallet-core/keys/at_rest.h"
#include "components/wallet-core/keys/keys_testing.h"
#include "components/wallet-core/keys/keystore.h"
#include "components/wallet-core/keys/pin_store.h"
#include "components/wallet-core/keys/sealed_file.h"

namespace tallwick::wallet_core {
namespace {

namespace fs = std::filesystem;
using common::Network;

constexpr KdfParams kFast{64, 1, 1};
constexpr char kPassword[] = "crash test password";

Secret<64> seed() {
  Secret<64> s;
  for (std::size_t i = 0; i < 64; ++i) s.data()[i] = static_cast<uint8_t>(i + 9);
  return s;
}

Bytes entropy_of(uint32_t n) {
  Bytes e(16, 0x5a);
  for (int i = 0; i < 4; ++i) e[static_cast<std::size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return e;
}

uint32_t counter_of(ByteView e) {
  return static_cast<uint32_t>(e[0]) << 24 | static_cast<uint32_t>(e[1]) << 16 |
         static_cast<uint32_t>(e[2]) << 8 | e[3];
}

class CrashTest : public testing::TempDirTest {
 protected:
};

using common::crash::run_and_kill;

TEST_F(CrashTest, PasswordFileSealedFilesAndPinsSurviveKills) {
  const fs::path wallet = dir_ / "wallet.json";
  ASSERT_TRUE(keystore::create(wallet, entropy_of(0), kPassword, Network::Regtest, kFast, 3).has_value());
  AtRestKey key = at_rest::derive_key(seed(), "regtest");
  FileKey side = *at_rest::file_key(key, dir_, "eth_history.json");
  ASSERT_TRUE(at_rest::write_file(side, as_bytes("0")).has_value());
  FolderStore pins(dir_ / "pins");
  ASSERT_TRUE(pins.write("wallet-regtest-crash", "0").has_value());

  // Kills land within six rounds of writes as long as one takes here (the
  // same values written again), so that each kill finds a few committed.
  const auto window =
      6 * common::crash::time_of([&] {
        ASSERT_TRUE(keystore::replace_file(
                        wallet, *keystore::seal(entropy_of(0), kPassword, Network::Regtest, kFast, 3))
                        .has_value());
        ASSERT_TRUE(at_rest::write_file(side, as_bytes("0")).has_value());
        ASSERT_TRUE(pins.write("wallet-regtest-crash", "0").has_value());
      });
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 rng(20261226);
  constexpr uint32_t kNone = UINT32_MAX;
  uint32_t prev_w = 0, prev_s = 0, prev_p = 0;
  for (int round = 0; round < 300; ++round) {
    const uint32_t start = std::max({prev_w, prev_s, prev_p}) + 1;
    uint32_t last = run_and_kill(rng, window, kNone, [&](auto report) {
      for (uint32_t i = start;; ++i) {
        if (!keystore::replace_file(wallet,
                                    *keystore::seal(entropy_of(i), kPassword, Network::Regtest, kFast, 3)))
          ::_exit(3);
        std::string text = std::to_string(i);
        if (!at_rest::write_file(side, as_bytes(text))) ::_exit(4);
        if (!pins.write("wallet-regtest-crash", text)) ::_exit(5);
        report(i);
      }
    });
    // Each file holds the last committed value or the one after it; with
    // nothing committed in this round, its old value or the first new one.
    auto ok = [&](uint32_t v, uint32_t prev) {
      return last == kNone ? v == prev || v == start : v == last || v == last + 1;
    };
    auto opened = keystore::open(wallet, kPassword, Network::Regtest);
    ASSERT_TRUE(opened.has_value()) << "round " << round << ": " << opened.error().text();
    uint32_t w = counter_of(opened->entropy.view());
    ASSERT_TRUE(ok(w, prev_w)) << round << ": " << w << " vs " << last;
    auto s = at_rest::read_file(side, false);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    ASSERT_EQ(s->kind, ReadOutcome::Kind::Content) << "round " << round;
    uint32_t sv =
        static_cast<uint32_t>(std::stoul(std::string(s->content.view().begin(), s->content.view().end())));
    ASSERT_TRUE(ok(sv, prev_s)) << round;
    auto p = pins.read("wallet-regtest-crash");
    ASSERT_TRUE(p.has_value() && p->has_value()) << round;
    uint32_t pv = static_cast<uint32_t>(std::stoul(**p));
    ASSERT_TRUE(ok(pv, prev_p)) << round;
    prev_w = w;
    prev_s = sv;
    prev_p = pv;
  }
  EXPECT_GT(prev_w, 30u);  // the child got far enough to be killed mid-write
}

// A migration killed anywhere leaves a plain database that migrates later
// or an encrypted one, both with every row.
TEST_F(CrashTest, MigrationSurvivesKills) {
  const fs::path templ = dir_ / "template.db", db = dir_ / "wallet.db";
  {
    auto c = at_rest::open_connection(templ);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(
        sqlite3_exec(
            c->get(),
            "PRAGMA journal_mode = WAL; PRAGMA user_version = 7; CREATE TABLE t (k INTEGER PRIMARY KEY, "
            "v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO t SELECT i, randomblob(64) FROM n;",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  ASSERT_FALSE(fs::exists(fs::path(templ.native() + "-wal")));
  AtRestKey key = at_rest::derive_key(seed(), "regtest");
  // How long one migration takes here, to spread the kills over it.
  fs::copy_file(templ, db);
  const auto span =
      common::crash::time_of([&] { ASSERT_TRUE(at_rest::encrypt_history(key, db, false).has_value()); });
  ASSERT_FALSE(HasFatalFailure());

  std::mt19937 rng(7);
  for (int round = 0; round < 80; ++round) {
    fs::remove(db);
    fs::copy_file(templ, db);
    run_and_kill(rng, span + span / 4, 0, [&](auto report) {
      if (at_rest::encrypt_history(key, db, false)) report(1);
    });
    auto c = at_rest::encrypt_history(key, db, false);
    ASSERT_TRUE(c.has_value()) << "round " << round << ": " << c.error().text();
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(c->get(), "SELECT COUNT(*), (SELECT user_version FROM pragma_user_version) FROM t",
                           -1, &st, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 20000) << round;
    EXPECT_EQ(sqlite3_column_int64(st, 1), 7) << round;
    sqlite3_finalize(st);
  }
}

}  // namespace
}  // namespace tallwick::wallet_core
