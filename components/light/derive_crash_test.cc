// The light client killed while its follow step derives voter periods from
// a node: the reopened store holds only whole periods, each hashing to its
// header's stake root, and the client resumed from it reaches the states
// of one that never stopped.
#include <gtest/gtest.h>

#include <random>

#include "components/common/testing/crash.h"
#include "components/light/follow_crash_testing.h"
#include "components/light/headers_testing.h"
#include "components/light/period_chain_testing.h"
#include "components/light/served_chain_testing.h"
#include "components/light/source.h"

namespace tallwick::light {
namespace {

using testing::follower;
using testing::open_client;
using testing::regtest;

TEST(DeriveCrash, AKilledDerivationLeavesWholePeriodsAndResumes) {
  testing::PeriodChain chain;
  chain.grow_to(160);
  ASSERT_EQ(chain.failures(), std::vector<std::string>{});
  testing::ServedChain node(regtest(), chain.blocks());
  node.serve_periods(regtest().stake_period, chain.finality_roots());
  const uint64_t tip = chain.chain().height(), P = regtest().stake_period;

  testing::TempDir fresh;
  const auto once = common::crash::time_of([&] {
    auto c = open_client(fresh.db(), regtest(), {node.addr()});
    ASSERT_TRUE(c && c->sync_headers());
    for (int i = 0; i < 4 && c->active_tip()->first < tip; ++i) ASSERT_TRUE(c->follow_step());
    ASSERT_EQ(c->active_tip()->first, tip);
  });

  auto ref = open_client(fresh.db(), regtest(), {});
  std::mt19937 rng(4242);
  // Each round kills a derivation from the start at a random moment, then
  // checks what the store holds and resumes from it.
  for (int round = 0; round < 16; ++round) {
    testing::TempDir d;
    const uint32_t last = common::crash::run_and_kill(
        rng, once, UINT32_MAX, [&](auto report) { follower(d.db(), regtest(), node.addr(), tip, report); });
    {
      auto c = open_client(d.db(), regtest(), {});
      ASSERT_TRUE(c) << round;
      const auto at = *c->active_tip();
      if (last != UINT32_MAX) {
        ASSERT_GE(at.first, last) << round;
      }
      for (uint64_t h = 0; h <= at.first; ++h)
        ASSERT_EQ(*c->active_hash_at(h), std::optional(chain.chain().at(h).id)) << round << " at " << h;
      // A period is recorded whole or not at all, and only with the header's root.
      for (uint64_t h = P; h <= tip; h += P) {
        const auto& s = chain.chain().at(h);
        const auto state = *c->with_store([&](HeaderStore& st) { return st.period(s.id); });
        if (state) {
          ASSERT_EQ(state->summary, *s.summary) << round << " at " << h;
        }
        ASSERT_FALSE(*c->with_store([&](HeaderStore& st) { return st.derivation(s.id); })) << round;
      }
    }
    // Resumed, it ends where the client that never stopped is.
    auto c = open_client(d.db(), regtest(), {node.addr()});
    ASSERT_TRUE(c && c->sync_headers());
    for (int i = 0; i < 4 && c->active_tip()->first < tip; ++i) ASSERT_TRUE(c->follow_step());
    ASSERT_EQ(c->active_tip()->first, tip) << round;
    for (uint64_t h = tip / P * P; h > 0; h -= P) {
      const BlockId id = chain.chain().at(h).id;
      const auto a = *c->with_store([&](HeaderStore& st) { return st.period(id); });
      const auto b = *ref->with_store([&](HeaderStore& st) { return st.period(id); });
      // Below the prune floor either may still hold a state the other let
      // go, depending on the steps each took; above it both hold it.
      if (!b) break;
      ASSERT_TRUE(a.has_value()) << round << " at " << h;
      Bytes ea, eb;
      a->encode(ea);
      b->encode(eb);
      EXPECT_EQ(ea, eb) << round << " at " << h;
    }
  }
}

}  // namespace
}  // namespace tallwick::light
