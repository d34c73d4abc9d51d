// The light client killed while it starts from a checkpoint and derives on:
// the reopened store holds the checkpoint's states whole or not at all, and
// the client resumed from it ends with the states of one that never stopped.
#include <gtest/gtest.h>

#include <random>

#include "components/common/testing/crash.h"
#include "components/light/follow_crash_testing.h"
#include "components/light/headers_testing.h"
#include "components/light/period_chain_testing.h"
#include "components/light/served_chain_testing.h"
#include "components/light/source.h"
#include "components/light/stake_pages_testing.h"

namespace tallwick::light {
namespace {

using testing::follower;
using testing::open_client;

constexpr uint64_t kCheckpoint = 250;

TEST(CheckpointCrash, AKilledCheckpointStartLeavesItsStatesWholeAndResumes) {
  testing::PeriodChain chain;
  chain.grow_to(270);
  ASSERT_EQ(chain.failures(), std::vector<std::string>{});
  consensus::Params p = testing::regtest();
  const auto& cp = chain.chain().at(kCheckpoint);
  p.assumed_checkpoint = consensus::AssumedCheckpoint{kCheckpoint, cp.id, &*cp.summary, 0};
  const uint64_t tip = chain.chain().height(), P = p.stake_period;
  testing::ServedChain node(p, chain.blocks());
  node.serve_periods(P, chain.finality_roots());
  std::map<Hash32, testing::ServedStakeSet> sets;
  for (uint64_t h : {kCheckpoint - 2 * P, kCheckpoint - P, kCheckpoint})
    sets.emplace(chain.chain().at(h).block.header.stake_root, testing::served_stake_set(chain.state_at(h)));
  node.serve_stake_sets(std::move(sets));

  testing::TempDir fresh;
  const auto once = common::crash::time_of([&] {
    auto c = open_client(fresh.db(), p, {node.addr()});
    ASSERT_TRUE(c && c->sync_headers());
    for (int i = 0; i < 4 && c->active_tip()->first < tip; ++i) ASSERT_TRUE(c->follow_step());
    ASSERT_EQ(c->active_tip()->first, tip);
  });
  auto ref = open_client(fresh.db(), p, {});
  ASSERT_EQ(ref->started_from().value(), std::optional<uint64_t>(kCheckpoint));

  std::mt19937 rng(2512);
  for (int round = 0; round < 12; ++round) {
    testing::TempDir d;
    (void)common::crash::run_and_kill(rng, once, UINT32_MAX,
                                      [&](auto report) { follower(d.db(), p, node.addr(), tip, report); });
    {
      auto c = open_client(d.db(), p, {});
      ASSERT_TRUE(c) << round;
      const bool started = c->started_from().value().has_value();
      for (uint64_t h : {kCheckpoint - 2 * P, kCheckpoint - P, kCheckpoint}) {
        const auto state = *c->with_store([&](HeaderStore& st) { return st.period(chain.chain().at(h).id); });
        ASSERT_EQ(state.has_value(), started) << round << " at " << h;
        if (state) {
          ASSERT_EQ(state->summary, *chain.chain().at(h).summary) << round << " at " << h;
        }
      }
    }
    // The test node serves one connection at a time: one killed inside its
    // handshake holds it until the node's own time-out, so a fresh client
    // may try again.
    std::unique_ptr<LightSource> c;
    for (int attempt = 0; attempt < 3 && !c; ++attempt) {
      c = open_client(d.db(), p, {node.addr()});
      ASSERT_TRUE(c) << round;
      if (!c->sync_headers()) c.reset();
    }
    ASSERT_TRUE(c) << round;
    for (int i = 0; i < 4 && c->active_tip()->first < tip; ++i) ASSERT_TRUE(c->follow_step());
    ASSERT_EQ(c->active_tip()->first, tip) << round;
    for (uint64_t h = kCheckpoint; h <= tip; h += P) {
      const BlockId id = chain.chain().at(h).id;
      const auto a = *c->with_store([&](HeaderStore& st) { return st.period(id); });
      const auto b = *ref->with_store([&](HeaderStore& st) { return st.period(id); });
      ASSERT_TRUE(a && b) << round << " at " << h;
      Bytes ea, eb;
      a->encode(ea);
      b->encode(eb);
      EXPECT_EQ(ea, eb) << round << " at " << h;
    }
  }
}

}  // namespace
}  // namespace tallwick::light
