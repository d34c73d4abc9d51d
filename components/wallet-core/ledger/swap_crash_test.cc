// Kills while the swap records are written: a child writes in a loop and is
// killed with SIGKILL at random moments; after each kill swaps.sealed opens
// to the last content written or the one being written (its write and
// rename are ordered), and a rescan is in wallet.db whole or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "components/common/testing/crash.h"
#include "components/wallet-core/ledger/swap_rescan.h"
#include "components/wallet-core/ledger/swap_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;
using testing::kAmount;

using common::crash::run_and_kill;

Bytes book(uint32_t i) {
  const std::string s = "{\"swaps\":" + std::to_string(i) + "}";
  return Bytes(s.begin(), s.end());
}

struct SwapCrash : testing::SwapChain {};

TEST_F(SwapCrash, SwapRecordsFileSurvivesKills) {
  // Kills land within eight writes' time, so that each round commits a few.
  const auto window = 8 * common::crash::time_of([&] { ASSERT_TRUE(write_swap_records(w, book(0))); });
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 rng(20261226);
  constexpr uint32_t kNone = UINT32_MAX;
  uint32_t prev = 0;
  for (int round = 0; round < 250; ++round) {
    const uint32_t start = prev + 1;
    const uint32_t last = run_and_kill(rng, window, kNone, [&](auto report) {
      for (uint32_t i = start;; ++i) {
        if (!write_swap_records(w, book(i))) ::_exit(3);
        report(i);
      }
    });
    const auto r = read_swap_records(w);
    ASSERT_TRUE(r.has_value()) << round << ": " << r.error().text();
    ASSERT_TRUE(r->has_value()) << round;
    const std::string text((*r)->data(), (*r)->data() + (*r)->size());
    const uint32_t v = static_cast<uint32_t>(std::stoul(text.substr(9)));
    if (last == kNone)
      ASSERT_TRUE(v == prev || v == start) << round << ": " << v;
    else
      ASSERT_TRUE(v == last || v == last + 1) << round << ": " << v << " vs " << last;
    prev = v;
  }
  EXPECT_GT(prev, 30u);
}

TEST_F(SwapCrash, RescanIsWrittenWholeOrNotAtAll) {
  std::vector<consensus::Transaction> pays;
  for (uint32_t n : {3u, 4u, 5u})
    pays.push_back(lock_swap_funds(w, safety, payer, n, terms_of(n), kAmount).value().transaction);
  mine(pays);
  const uint64_t H = chain.height();
  Bytes from(8, 0);
  from[0] = static_cast<uint8_t>(H - 1);
  ASSERT_TRUE(w.db().exec("DELETE FROM swap_coins; DELETE FROM swap_notes;"));
  ASSERT_TRUE(w.put_meta("swap_rescan_from", from));
  // Back to waiting for the rescan, in one transaction, then the rescan.
  const auto round_trip = [&](Wallet& c) {
    return c.db().exec("BEGIN IMMEDIATE; DELETE FROM swap_coins;") && c.put_meta("swap_rescan_from", from) &&
           c.db().exec("COMMIT") && static_cast<bool>(rescan_swap_locks(c, source));
  };
  // Kills land within twice what an open and one round trip take here, so
  // that they fall on both sides of the commit.
  const auto window = 2 * common::crash::time_of([&] {
                        Wallet c = open(dir.path);
                        ASSERT_TRUE(round_trip(c));
                      });
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 rng(7);
  int whole = 0, waiting = 0;
  for (int round = 0; round < 150; ++round) {
    (void)run_and_kill(rng, window, 0, [&](auto report) {
      Wallet c = open(dir.path);
      for (uint32_t i = 1;; ++i) {
        if (!round_trip(c)) ::_exit(3);
        report(i);
      }
    });
    Wallet c = open(dir.path);
    const bool pending = c.meta_value("swap_rescan_from").value().has_value();
    const int64_t coins =
        c.db().query_row<int64_t>("SELECT COUNT(*) FROM swap_coins", {}, store::read_integer).value();
    // Either the rescan is still to run and nothing of it is in, or it is in whole.
    ASSERT_EQ(coins, pending ? 0 : 3) << round;
    ++(pending ? waiting : whole);
    for (const auto& p : pays) {
      const auto found = swap_coins(c, p.outputs[0].lock).value();
      ASSERT_TRUE(found.size() == (coins == 3 ? 1u : 0u)) << round;
    }
  }
  // Kills landed on both sides of the commit.
  EXPECT_GT(whole, 5);
  EXPECT_GT(waiting, 5);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
