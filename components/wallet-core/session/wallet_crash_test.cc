// Kills while wallets are created, opened and their address pools
// topped up: a child does it in a loop and is killed with SIGKILL at random
// moments; every folder left behind opens with what was committed, or is
// refused with a clear error, never silently empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "components/common/testing/crash.h"
#include "components/wallet-core/session/session.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::store {
namespace {

namespace fs = std::filesystem;

constexpr KdfParams kFast{8, 1, 1};
constexpr char kPhrase[] = "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr char kPassword[] = "crash password";

// The child: folder after folder, create (restored, so addresses may be
// handed out), open again, hand out addresses; after each commit it reports
// "<folder> <addresses handed out>" on the pipe.
[[noreturn]] void writer(const fs::path& base, int fd) {
  for (int i = 0;; ++i) {
    const fs::path folder = base / std::to_string(i);
    {
      auto w = session::create(folder, Network::Regtest, kPhrase, kPassword, kFast, true);
      if (!w) _exit(2);
    }
    auto w = session::open(folder, Network::Regtest, kPassword);
    if (!w) _exit(3);
    for (int n = 1; n <= 12; ++n) {
      if (!w->request_address()) _exit(4);
      const std::string line = std::to_string(i) + " " + std::to_string(n) + "\n";
      if (::write(fd, line.data(), line.size()) < 0) _exit(5);
    }
  }
}

int64_t count(Wallet& w, const char* sql) { return w.db().query_row<int64_t>(sql, {}, read_integer).value(); }

TEST(WalletCrash, EveryFolderOpensWithWhatWasCommitted) {
  const fs::path base = fs::temp_directory_path() / ("tw-wallet-crash-" + std::to_string(::getpid()));
  // Kills land within twice what one folder's create, open and addresses
  // take here, so that they keep falling inside its writes on a slow machine.
  fs::remove_all(base);
  const auto one = common::crash::time_of([&] {
    ASSERT_TRUE(session::create(base / "probe", Network::Regtest, kPhrase, kPassword, kFast, true));
    auto w = session::open(base / "probe", Network::Regtest, kPassword);
    ASSERT_TRUE(w);
    for (int n = 1; n <= 12; ++n) ASSERT_TRUE(w->request_address());
  });
  ASSERT_FALSE(HasFatalFailure());
  const int64_t longest = std::max<int64_t>(2 * one.count(), 60'000);
  std::mt19937 rng(12345);
  int kills = 0, checked = 0;
  // Bounded, but never short of the kills the checks below need.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 200 && (round < 100 || std::chrono::steady_clock::now() < deadline); ++round) {
    fs::remove_all(base);
    fs::create_directories(base);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      writer(base, p[1]);
    }
    ::close(p[1]);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(1'000, longest)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    ++kills;

    std::map<int, int> committed;
    char buf[4096];
    std::string text;
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    for (std::size_t at = 0; at < text.size();) {
      const auto nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      int f = 0, c = 0;
      if (std::sscanf(text.c_str() + at, "%d %d", &f, &c) == 2) committed[f] = c;
      at = nl + 1;
    }

    for (const auto& entry : fs::directory_iterator(base)) {
      const int f = std::stoi(entry.path().filename().string());
      auto w = session::open(entry.path(), Network::Regtest, kPassword);
      if (!w) {
        // Killed before the password file was complete: nothing was made.
        EXPECT_EQ(w.error().kind, WalletError::Kind::NoWallet) << w.error().text();
        EXPECT_EQ(committed.count(f), 0u);
        continue;
      }
      ++checked;
      EXPECT_GE(count(*w, "SELECT COUNT(*) FROM addresses WHERE chain = 0"), 20);
      EXPECT_GE(count(*w, "SELECT COUNT(*) FROM addresses WHERE chain = 1"), 20);
      // The flags of a restore come all together or not at all: a restored
      // wallet is never left looking backed up but not restored.
      const bool restored = w->restored().value();
      EXPECT_EQ(w->backup_confirmed().value(), restored);
      EXPECT_EQ(w->phrase_checked().value().has_value(), restored);
      if (restored) {
        EXPECT_TRUE(w->meta_value("safety_file").value().has_value());
        EXPECT_EQ(count(*w, "SELECT COUNT(*) FROM ffg_signer"), 1);
      }
      if (committed.count(f)) {
        // Past ten waiting addresses the wallet hands them out again in turn.
        EXPECT_GE(count(*w, "SELECT COUNT(*) FROM addresses WHERE chain = 0 AND used = 1"),
                  std::min(committed[f], 10));
        EXPECT_TRUE(w->restored().value());
      }
    }
  }
  fs::remove_all(base);
  EXPECT_GE(kills, 100);
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tallwick::wallet_core::store
