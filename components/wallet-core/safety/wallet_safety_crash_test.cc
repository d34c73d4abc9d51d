// Kills while safety.json is saved with its pin and rollback record: a child
// loads, changes and saves the state in a loop and is killed with SIGKILL at
// random moments; after every kill the state must load without a reset and
// hold the last committed change or the one being written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "components/common/testing/crash.h"
#include "components/wallet-core/safety/safety_testing.h"
#include "components/wallet-core/session/safety_file_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::safety {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

struct Opened {
  Wallet wallet;
  SafetySession session;
};

Opened open_wallet(const fs::path& folder, const fs::path& pins) {
  const auto seed = *platform::bitcoin::bip39::phrase_to_seed(kPhrase);
  auto w = Wallet::open_database_at(folder / "wallet.db", common::Network::Regtest, seed, true, true);
  if (!w) ::_exit(10);
  SafetySession s = SafetySession::for_wallet(*w, folder);
  auto store = std::make_shared<FolderStore>(pins);
  auto ctx = rollback_pin::open(store, Secret<64>(seed), common::Network::Regtest);
  if (!ctx) ::_exit(11);
  RollbackLink link{*ctx, std::nullopt, folder};
  if (auto loaded = rollback_pin::load(*ctx); loaded && loaded->kind == LoadedPin::Kind::Present)
    link.record = loaded->record;
  s.rollback = std::move(link);
  s.pin_active = true;
  return Opened{std::move(*w), std::move(s)};
}

TEST(SafetyCrash, KilledSavesNeverResetOrLoseACommittedChange) {
  const fs::path dir = fresh_dir("crash");
  const fs::path folder = dir / "w", pins = dir / "pins";
  {
    OpenWallet o = make_wallet(folder, kPhrase, std::make_shared<FolderStore>(pins));
    SafetyState st = load(o);
    st.chain_time = 0;
    // A state of some size, so that kills land inside writes too.
    const auto paid = testing::full_state().usd.paid;
    st.usd.paid.assign(paid.begin(), paid.begin() + 600);
    ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  }
  // Kills land within four times what an open, a load and a save take here
  // (the state saved as it is), so that they fall inside the writes.
  const auto window = 4 * common::crash::time_of([&] {
                        Opened o = open_wallet(folder, pins);
                        auto st = load_safety(o.wallet, o.session);
                        ASSERT_TRUE(st);
                        ASSERT_TRUE(save_safety(o.wallet, o.session, *st));
                      });
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 rng(20261226);
  uint64_t committed = 0;
  // Bounded, but never short of the floor of kills.
  const auto deadline = Clock::now() + std::chrono::seconds(12);
  int rounds = 0;
  for (; rounds < 300 && (rounds < 100 || Clock::now() < deadline); ++rounds) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint64_t start = committed + 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      Opened o = open_wallet(folder, pins);
      for (uint64_t i = start;; ++i) {
        auto st = load_safety(o.wallet, o.session);
        if (!st || is_reset(*st)) ::_exit(3);
        st->chain_time = i;
        if (!save_safety(o.wallet, o.session, *st)) ::_exit(4);
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
    }
    ::close(fds[1]);
    std::uniform_int_distribution<int64_t> delay(0, window.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << rounds << ": the writer stopped with "
                                     << WEXITSTATUS(status);
    uint64_t last = committed, n = 0;
    while (::read(fds[0], &n, sizeof n) == sizeof n) last = n;
    ::close(fds[0]);

    Opened o = open_wallet(folder, pins);
    auto st = load_safety(o.wallet, o.session);
    ASSERT_TRUE(st) << "round " << rounds << ": " << st.error().text();
    ASSERT_FALSE(is_reset(*st)) << "round " << rounds;
    ASSERT_TRUE(st->chain_time == last || st->chain_time == last + 1)
        << "round " << rounds << ": " << st->chain_time << " after " << last;
    ASSERT_EQ(st->usd.paid.size(), 600u);
    committed = st->chain_time;
  }
  EXPECT_GE(rounds, 100);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tallwick::wallet_core::safety
