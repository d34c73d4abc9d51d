#include <gtest/gtest.h>

#include "components/light/derive.h"
#include "components/light/headers_testing.h"
#include "components/light/period_chain_testing.h"
#include "components/light/served_chain_testing.h"
#include "components/light/source.h"

namespace tallwick::light {
namespace {

using testing::PeriodChain;
using testing::regtest;
using testing::ServedChain;
using testing::ServedFaults;
using testing::TempDir;

// One chain for the whole suite: built once, it carries every kind of stake change.
const PeriodChain& period_chain() {
  static const PeriodChain* c = [] {
    auto* made = new PeriodChain;
    made->grow_to(270);
    return made;
  }();
  return *c;
}

struct Derive : ::testing::Test {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  SteadyTime clock = std::chrono::steady_clock::now();

  PeriodChain& chain() { return const_cast<PeriodChain&>(period_chain()); }

  std::unique_ptr<ServedChain> node(ServedFaults f = {}) {
    auto n = std::make_unique<ServedChain>(regtest(), chain().blocks(), f);
    n->serve_periods(regtest().stake_period, chain().finality_roots());
    return n;
  }
  std::unique_ptr<LightSource> client(const std::vector<wire::SocketAddr>& nodes) {
    auto s = HeaderStore::open(dir->db(), regtest());
    EXPECT_TRUE(s) << s.error().text();
    auto c = std::make_unique<LightSource>(std::move(*s), nodes, [this] { return clock; });
    auto r = c->sync_headers();
    EXPECT_TRUE(r) << r.error().text();
    return c;
  }
  // Follow steps until the active chain stops moving; a bounded number.
  uint64_t follow(LightSource& c) {
    uint64_t last = UINT64_MAX;
    for (int i = 0; i < 8; ++i) {
      auto r = c.follow_step();
      EXPECT_TRUE(r) << r.error().text();
      if (!r) break;
      const uint64_t h = c.active_tip()->first;
      if (h == last) break;
      last = h;
      clock += std::chrono::seconds(11);  // past the rest a failed period takes
    }
    return c.active_tip()->first;
  }
};

TEST_F(Derive, EveryPeriodIsDerivedWithTheStakeRootOfItsHeader) {
  ASSERT_EQ(chain().failures(), std::vector<std::string>{});
  EXPECT_EQ(chain().chain().at(PeriodChain::kCancelling).outcome, consensus::VoteOutcome::CancelsParent);
  auto n = node();
  auto c = client({n->addr()});
  EXPECT_EQ(follow(*c), chain().chain().height());
  const uint64_t P = regtest().stake_period;
  // The active chain moves only through derived periods; the states kept
  // (older ones are pruned) are the chain's own.
  int kept = 0;
  for (uint64_t h = chain().chain().height() / P * P; h > 0; h -= P) {
    const auto& at = chain().chain().at(h);
    auto state = *c->with_store([&](HeaderStore& s) { return s.period(at.id); });
    EXPECT_FALSE(*c->with_store([&](HeaderStore& s) { return s.derivation(at.id); })) << h;
    if (!state) break;
    ++kept;
    EXPECT_EQ(consensus::stake_root::stake_root(state->summary), at.block.header.stake_root) << h;
    EXPECT_EQ(state->summary, *at.summary) << h;
  }
  EXPECT_GE(kept, 2);
  const auto last = *c->with_store(
      [&](HeaderStore& s) { return s.period(chain().chain().at(chain().chain().height() / P * P).id); });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->stakes, chain().chain().at(chain().chain().height() / P * P - 1).state.stakes.entries);
  EXPECT_FALSE(last->delegation.nodes.empty());
  EXPECT_FALSE(last->delegation.pending.empty());
}

// A node whose answers fail a check: alone it carries the client nowhere
// past the fault, and is dropped where its answer is a lie rather than a
// gap; beside an honest node the client derives every period all the same.
TEST_F(Derive, AFaultyNodeIsDroppedOrPassedOverAndAnotherServes) {
  struct Case {
    const char* name;
    void (*set)(ServedFaults&);
    bool dropped;
  };
  const Case cases[] = {
      {"a stake diff with a coinbase", [](ServedFaults& f) { f.diff_extra_tx = true; }, true},
      {"a stake diff missing a transaction", [](ServedFaults& f) { f.diff_missing_tx = true; }, false},
      {"stake diff pages naming two finality roots", [](ServedFaults& f) { f.diff_roots_disagree = true; },
       true},
      {"a stake diff entry outside the period", [](ServedFaults& f) { f.diff_out_of_window = true; }, true},
      {"finality data the block doesn't commit to", [](ServedFaults& f) { f.finality_off_block = true; },
       true},
      {"tails that aren't in their blocks", [](ServedFaults& f) { f.tail_off_block = true; }, true},
  };
  const uint64_t tip = chain().chain().height();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServedFaults f;
    k.set(f);
    auto bad = node(f);
    {
      dir = std::make_unique<TempDir>();
      auto c = client({bad->addr()});
      for (int i = 0; i < 4; ++i) {
        (void)c->follow_step();  // fails once no node is left
        clock += std::chrono::seconds(11);
      }
      EXPECT_LT(c->active_tip()->first, tip);
      const auto banned = c->banned_nodes();
      EXPECT_EQ(std::count(banned.begin(), banned.end(), bad->addr()), k.dropped ? 1 : 0);
      for (uint64_t h = regtest().stake_period; h <= tip; h += regtest().stake_period)
        EXPECT_FALSE(*c->with_store([&](HeaderStore& s) { return s.derivation(chain().chain().at(h).id); }));
    }
    dir = std::make_unique<TempDir>();
    auto good = node();
    auto c = client({bad->addr(), good->addr()});
    EXPECT_EQ(follow(*c), tip);
  }
}

}  // namespace
}  // namespace tallwick::light
