// Kills while the vote signer signs: a child signs vote after vote and
// reports each signature once it has it; it is killed with SIGKILL at random
// moments. Every vote it reported is in ffg_signed as signed, so a reopened
// wallet never signs a conflicting vote for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "components/common/testing/crash.h"
#include "components/wallet-core/ledger/finality_signing.h"
#include "components/wallet-core/ledger/finality_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace fs = std::filesystem;

ByteArray<64> test_seed() {
  return *platform::bitcoin::bip39::phrase_to_seed(
      "legal winner thank year wave sausage worth useful legal winner thank yellow");
}

consensus::AttestationData vote(uint64_t target, uint8_t tag = 0) {
  consensus::AttestationData d;
  d.slot = target;
  d.source_epoch = target - 1;
  d.target_epoch = target;
  d.target_id.fill(static_cast<uint8_t>(target + tag));
  return d;
}

Wallet open_at(const fs::path& db) {
  return std::move(
      store::Wallet::open_database_at(db, common::Network::Regtest, test_seed(), true, true).value());
}

[[noreturn]] void signer(const fs::path& db, int fd) {
  auto w = store::Wallet::open_database_at(db, common::Network::Regtest, test_seed(), true, true);
  if (!w) _exit(2);
  MemoryMarks marks;
  if (!set_ffg_signer(*w, true, 0, false) || !w->put_meta("ffg_duties", Bytes(16, 0x7f))) _exit(3);
  for (uint64_t t = 1;; ++t) {
    auto sig = sign_finality_vote(*w, marks, vote(t), t + 10);
    if (!sig || !*sig) _exit(4);
    const std::string line = std::to_string(t) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) _exit(5);
  }
}

TEST(FinalityCrash, EveryReportedSignatureIsRecordedBeforeItIsGiven) {
  const fs::path base = fs::temp_directory_path() / ("tw-ffg-crash-" + std::to_string(::getpid()));
  // Kills land within four times what an open and a first signature take
  // here, so that most of them find signatures given, however slow the machine.
  fs::remove_all(base);
  fs::create_directories(base);
  const auto first = common::crash::time_of([&] {
    Wallet w = open_at(base / "probe.db");
    MemoryMarks marks;
    ASSERT_TRUE(set_ffg_signer(w, true, 0, false));
    ASSERT_TRUE(w.put_meta("ffg_duties", Bytes(16, 0x7f)));
    ASSERT_TRUE(sign_finality_vote(w, marks, vote(1), 11).value());
  });
  ASSERT_FALSE(HasFatalFailure());
  const int64_t longest = std::max<int64_t>(4 * first.count(), 80'000);
  std::mt19937 rng(777);
  int kills = 0, checked = 0;
  // Bounded, but never short of the kills the checks below need.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  for (int round = 0; round < 200 && (round < 100 || std::chrono::steady_clock::now() < deadline); ++round) {
    fs::remove_all(base);
    fs::create_directories(base);
    const fs::path db = base / "wallet.db";
    { open_at(db); }  // made before the child starts, so every round has a wallet
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      signer(db, p[1]);
    }
    ::close(p[1]);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(2'000, longest)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the signer stopped by itself: " << WEXITSTATUS(status);
    ++kills;

    uint64_t reported = 0;
    char buf[4096];
    std::string text;
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    for (std::size_t at = 0; at < text.size();) {
      const auto nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      reported = std::max<uint64_t>(reported, std::stoull(text.substr(at, nl - at)));
      at = nl + 1;
    }

    Wallet w = open_at(db);
    for (uint64_t t = 1; t <= reported; ++t) {
      auto data = w.db().query_row<Bytes>("SELECT data FROM ffg_signed WHERE target_epoch = ?1", {t},
                                          store::read_bytes);
      ASSERT_TRUE(data) << t;
      EXPECT_EQ(*data, vote(t).to_bytes()) << t;
    }
    if (reported > 0) {
      ++checked;
      // A wallet.db without the safety file's mark still refuses a conflict.
      MemoryMarks none;
      ASSERT_TRUE(set_ffg_signer(w, true, 0, false));
      ASSERT_TRUE(w.put_meta("ffg_duties", Bytes(16, 0x7f)));
      EXPECT_FALSE(sign_finality_vote(w, none, vote(reported, 1), reported + 10).value());
      EXPECT_TRUE(sign_finality_vote(w, none, vote(reported), reported + 10).value());
    }
  }
  fs::remove_all(base);
  EXPECT_GE(kills, 100);
  EXPECT_GT(checked, 50);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
