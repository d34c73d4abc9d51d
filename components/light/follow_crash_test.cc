// The light client killed while its follow step rewrites the active chain,
// prunes and records its checks: the reopened client has a whole active
// chain on the stored headers and, followed on, ends where a client that
// never stopped does.
#include <gtest/gtest.h>

#include <random>

#include "components/common/testing/crash.h"
#include "components/light/headers_testing.h"
#include "components/light/source.h"

namespace tallwick::light {
namespace {

using testing::id_of;

constexpr std::size_t kRun = 7;

// What a node's data would have let the client check: every block's votes
// (no voting in force) and every period start's state.
LightResult<void> record_checks(HeaderStore& s, const std::vector<HeaderWithProof>& all, uint64_t from,
                                uint64_t to) {
  for (uint64_t h = std::max<uint64_t>(from, 1); h <= to; ++h) {
    TW_TRY(s.put_vote_check(id_of(all[h]), h, 0));
    if (h % testing::regtest().stake_period == 0)
      TW_TRY(s.put_period(id_of(all[h]), h, PeriodState::genesis()));
  }
  return {};
}

std::unique_ptr<LightSource> open_client(const std::filesystem::path& db) {
  auto s = HeaderStore::open(db, testing::regtest());
  if (!s) return nullptr;
  return std::make_unique<LightSource>(std::move(*s), std::vector<wire::SocketAddr>{});
}

// Adds a run, records its checks and follows; reports the active height.
[[noreturn]] void writer(const std::filesystem::path& db, const std::vector<HeaderWithProof>& all,
                         const std::function<void(uint32_t)>& report) {
  auto c = open_client(db);
  if (!c) ::_exit(3);
  for (;;) {
    const uint64_t best = *c->with_store([&](HeaderStore& s) -> LightResult<uint64_t> {
      return TW_TRY(s.header_row(TW_TRY(s.best())))->height;
    });
    if (best + kRun >= all.size()) {
      // The chain ran out: keep following (and pruning) until the kill.
      for (;;)
        if (!c->follow_step()) ::_exit(6);
    }
    std::vector<HeaderWithProof> run(all.begin() + best + 1, all.begin() + best + 1 + kRun);
    if (!c->with_store([&](HeaderStore& s) -> LightResult<void> {
          TW_TRY(s.add_headers(run, testing::test_now()));
          // The checks of the blocks below the new ones may have been cut short.
          return record_checks(s, all, best > kRun ? best - kRun : 0, best + kRun);
        }))
      ::_exit(4);
    if (!c->follow_step()) ::_exit(5);
    report(static_cast<uint32_t>(c->active_tip()->first));
  }
}

TEST(FollowCrash, AKilledFollowStepLeavesAWholeActiveChainAndResumes) {
  const auto all = testing::chain(1'200);
  testing::TempDir d;
  std::mt19937 rng(777);
  const auto once = common::crash::time_of([&] {
    auto c = open_client(d.db());
    ASSERT_TRUE(c);
    std::vector<HeaderWithProof> run(all.begin() + 1, all.begin() + 1 + kRun);
    ASSERT_TRUE(c->with_store([&](HeaderStore& s) -> LightResult<void> {
      TW_TRY(s.add_headers(run, testing::test_now()));
      return record_checks(s, all, 0, kRun);
    }));
    ASSERT_TRUE(c->follow_step());
  });
  uint32_t reached = 0;
  for (int round = 0; round < 120; ++round) {
    const uint32_t last = common::crash::run_and_kill(rng, once * 3, UINT32_MAX,
                                                      [&](auto report) { writer(d.db(), all, report); });
    auto c = open_client(d.db());
    ASSERT_TRUE(c) << round;
    if (last != UINT32_MAX) reached = last;
    const auto tip = *c->active_tip();
    ASSERT_GE(tip.first, reached) << round;
    // Every active block is the chain's own, stored, on its parent.
    for (uint64_t h = 0; h <= tip.first; ++h) {
      const auto at = *c->active_hash_at(h);
      ASSERT_EQ(at, std::optional(id_of(all[h]))) << round << " at " << h;
    }
    ASSERT_EQ(*c->active_hash_at(tip.first + 1), std::nullopt) << round;
    const uint64_t best = (*c->header_by_id(*c->with_store([](HeaderStore& s) { return s.best(); })))->height;
    if (best + 2 * kRun >= all.size()) break;
  }
  // Resumed: the reopened client's checks are completed and it follows to
  // the same tip as one that never stopped.
  auto c = open_client(d.db());
  ASSERT_TRUE(c);
  const uint64_t best = (*c->header_by_id(*c->with_store([](HeaderStore& s) { return s.best(); })))->height;
  ASSERT_TRUE(c->with_store([&](HeaderStore& s) { return record_checks(s, all, 0, best); }));
  for (int i = 0; i < 4 && c->active_tip()->first < best; ++i) ASSERT_TRUE(c->follow_step());
  EXPECT_EQ(*c->active_tip(), std::make_pair(best, id_of(all[best])));
  EXPECT_EQ(c->status().state, FollowStatus::State::UpToDate);
}

}  // namespace
}  // namespace tallwick::light
