// Kills while a wallet syncs: a child syncs a chain into wallet.db and
// is killed with SIGKILL at random moments; the reopened wallet syncs the
// rest and ends with exactly the rows of a wallet that synced from scratch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "components/chain-source/chain_source_testing.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/store/db_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace fs = std::filesystem;
constexpr auto kNet = common::Network::Regtest;

ByteArray<64> test_seed() {
  return *platform::bitcoin::bip39::phrase_to_seed(
      "legal winner thank year wave sausage worth useful legal winner thank yellow");
}

Wallet open_at(const fs::path& db) {
  return std::move(store::Wallet::open_database_at(db, kNet, test_seed(), true, true).value());
}

std::string rows_of(Wallet& w) {
  std::ostringstream out;
  for (const char* sql : {
           "SELECT hex(txid), vout, amount, hex(lock), height, coinbase, kind, hex(output), hex(spent_txid), "
           "spent_height, reward FROM coins ORDER BY txid, vout",
           "SELECT hex(txid), height, time, received, sent, fee, change, label, moved FROM history ORDER BY "
           "txid",
           "SELECT height, hex(hash), hex(filter_root) FROM blocks ORDER BY height",
           "SELECT chain, idx, hex(lock), used FROM addresses ORDER BY chain, idx",
       }) {
    out << store::rows_text(w.db(), sql) << "\n";
  }
  return out.str();
}

TEST(SyncCrash, AKilledSyncResumesToTheRowsOfAFreshOne) {
  const fs::path base = fs::temp_directory_path() / ("tw-sync-crash-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  consensus::chain_testing::Chain chain{consensus::Params::for_network(kNet)};
  chain_source::testing::MemoryChainSource source{chain};
  const Hash32 ours = open_at(base / "probe.db").receive_address().value();
  Hash32 theirs;
  theirs.fill(0x31);
  for (int i = 0; i < 150; ++i)
    ASSERT_EQ(chain_source::testing::mine_block(chain, i % 3 ? theirs : ours), std::nullopt);
  std::string want;
  // Kills land within about one and a half times what an open and a whole
  // sync take here at first, so most of them hit the sync, however fast it is.
  std::chrono::microseconds window{};
  {
    const auto start = std::chrono::steady_clock::now();
    Wallet w = open_at(base / "scratch.db");
    ChainFollower f(w);
    ASSERT_TRUE(f.apply_blocks(source));
    window = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) *
             3 / 2;
    want = rows_of(w);
  }

  std::mt19937 rng(4242);
  int kills = 0, partial = 0;
  // Bounded, but never short of the floor of kills.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 150 && (round < 100 || std::chrono::steady_clock::now() < deadline); ++round) {
    const fs::path db = base / ("wallet" + std::to_string(round) + ".db");
    { open_at(db); }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto w = store::Wallet::open_database_at(db, kNet, test_seed(), true, true);
      if (!w) _exit(2);
      ChainFollower f(*w);
      for (;;)
        if (!f.apply_blocks(source)) _exit(3);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(1'000, std::max<int64_t>(window.count(), 2'000))(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the syncing child stopped by itself: " << WEXITSTATUS(status);
    ++kills;
    Wallet w = open_at(db);
    // The window follows the machine's load: it narrows after a kill that
    // came too late and widens again after one inside the sync.
    if (w.tip().value() < chain.height()) {
      ++partial;
      window = window * 21 / 20;
    } else {
      window = std::max(window * 3 / 4, std::chrono::microseconds(2'000));
    }
    ChainFollower f(w);
    auto r = f.apply_blocks(source);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(rows_of(w), want) << "round " << round;
    fs::remove(db);
  }
  fs::remove_all(base);
  EXPECT_GE(kills, 100);
  EXPECT_GE(partial, 30);  // most kills land inside the sync, not after it
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
