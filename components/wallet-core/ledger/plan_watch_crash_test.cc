// Kills while an heir's watch is recorded: a child writes the watch's
// coins and history rows and takes them back, over and over, and is killed
// at random moments; the reopened wallet holds all of a watch or none of it.
#include <gtest/gtest.h>

#include <filesystem>

#include "components/chain-source/chain_source_testing.h"
#include "components/common/testing/crash.h"
#include "components/wallet-core/ledger/plan_watch.h"
#include "components/wallet-core/store/db_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace fs = std::filesystem;
constexpr auto kNet = common::Network::Regtest;

Wallet open_at(const fs::path& db) {
  const auto seed = *platform::bitcoin::bip39::phrase_to_seed(
      "legal winner thank year wave sausage worth useful legal winner thank yellow");
  return std::move(store::Wallet::open_database_at(db, kNet, seed, true, true).value());
}

int64_t count(Wallet& w, const char* sql) {
  return w.db().query_row<int64_t>(sql, {}, store::read_integer).value();
}

TEST(PlanWatchCrash, ARecordedWatchIsThereWholeOrNotAtAll) {
  const fs::path base = fs::temp_directory_path() / ("tw-watch-crash-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  consensus::chain_testing::Chain chain{consensus::Params::for_network(kNet)};
  chain_source::testing::MemoryChainSource source{chain};
  // One of the wallet's addresses, so that opening the wallet keeps its coins.
  const Hash32 lock = open_at(base / "probe.db").receive_address().value();
  constexpr int kPaid = 15;  // early regtest blocks all pay their finder
  for (int i = 0; i < kPaid; ++i) ASSERT_EQ(chain_source::testing::mine_block(chain, lock), std::nullopt);
  PlanWatch watch;
  watch.lock = lock;
  watch.items = {Bytes(lock.begin(), lock.end())};
  ASSERT_TRUE(watch_scan(watch, source, chain.height(), chain.height()));
  ASSERT_EQ(watch.found.size(), static_cast<std::size_t>(kPaid));

  const fs::path db = base / "wallet.db";
  { open_at(db); }
  // Kills land within three times what an open, a record and its removal
  // take here, so that they fall on both sides of the commit.
  const auto window =
      3 * common::crash::time_of([&] {
        Wallet w = open_at(db);
        ASSERT_TRUE(record_watched_coins(w, watch));
        ASSERT_TRUE(w.db().exec("BEGIN IMMEDIATE; DELETE FROM coins; DELETE FROM history; COMMIT"));
      });
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::mt19937 rng(1717);
  int whole = 0, none = 0;
  // Bounded, but never short of the kills the checks below need.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (int round = 0; round < 300 && (round < 100 || std::chrono::steady_clock::now() < deadline); ++round) {
    common::crash::run_and_kill(rng, window, 0, [&](auto report) {
      Wallet w = open_at(db);
      for (uint32_t n = 1;; ++n) {
        if (!record_watched_coins(w, watch)) ::_exit(3);
        report(n);
        if (!w.db().exec("BEGIN IMMEDIATE; DELETE FROM coins; DELETE FROM history; COMMIT")) ::_exit(4);
      }
    });
    Wallet w = open_at(db);
    const int64_t coins = count(w, "SELECT COUNT(*) FROM coins");
    const int64_t rows = count(w, "SELECT COUNT(*) FROM history WHERE label = 'inheritance'");
    ASSERT_TRUE(coins == 0 || coins == kPaid) << "round " << round << ": " << coins << " coins";
    ASSERT_EQ(rows, coins) << "round " << round;
    (coins ? whole : none)++;
  }
  fs::remove_all(base);
  EXPECT_GE(whole + none, 100);
  EXPECT_GE(whole, 10);
  EXPECT_GE(none, 10);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
