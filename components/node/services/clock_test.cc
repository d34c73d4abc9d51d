// Whether block times trail the local clock steadily: the six-sample window,
// its recency, a lag that shrinks as the chain catches up, and the bound.
#include "components/node/services/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace tallwick::node {
namespace {

constexpr uint64_t kNow = 1'800'000'000;

struct LagCase {
  const char* name;
  std::vector<uint64_t> lags;  // oldest first
  uint64_t age_of_oldest;      // seconds before now the oldest sample was taken
  ClockLag want;
};

TEST(NodeClock, TheLagMustBeSteadyRecentAndAboveHalfAnHour) {
  const std::vector<LagCase> cases = {
      {"five samples", {7'200, 7'200, 7'200, 7'200, 7'200}, 600, {false, 0}},
      {"steady within a minute", {2'000, 2'000, 2'100, 1'990, 2'050, 1'950}, 3'000, {true, 1'950}},
      {"catching up", {5'000, 4'500, 4'000, 3'500, 3'000, 2'500}, 3'000, {false, 2'500}},
      {"exactly half an hour", {1'800, 1'800, 1'800, 1'800, 1'800, 1'800}, 3'000, {false, 1'800}},
      {"one second above", {1'801, 1'801, 1'801, 1'801, 1'801, 1'801}, 3'000, {true, 1'801}},
      {"the oldest taken too long ago", {2'400, 2'400, 2'400, 2'400, 2'400, 2'400}, 7'201, {false, 2'400}},
      {"the oldest taken two hours ago", {2'400, 2'400, 2'400, 2'400, 2'400, 2'400}, 7'200, {true, 2'400}},
      {"a block stamped ahead", {2'400, 2'400, 0, 2'400, 2'400, 2'400}, 3'000, {false, 0}},
  };
  for (const LagCase& c : cases) {
    SCOPED_TRACE(c.name);
    Clock clock;
    for (std::size_t i = 0; i < c.lags.size(); ++i) {
      const uint64_t local = kNow - c.age_of_oldest + i;
      // A lag of 0 stands for a header ahead of the local clock.
      const uint64_t header = c.lags[i] == 0 ? local + 300 : local - c.lags[i];
      clock.add_sample(local, header);
    }
    EXPECT_EQ(clock.consistent_lag(kNow), c.want);
  }
}

TEST(NodeClock, TheRingKeepsTheNewestSix) {
  Clock clock;
  // An old, far larger lag first: once pushed out it no longer counts
  // against the window.
  clock.add_sample(kNow - 100, kNow - 100 - 90'000);
  for (int i = 0; i < 6; ++i) clock.add_sample(kNow - 50 + i, kNow - 50 + i - 2'400);
  EXPECT_EQ(clock.samples.size(), 6u);
  EXPECT_EQ(clock.consistent_lag(kNow), (ClockLag{true, 2'400}));
}

}  // namespace
}  // namespace tallwick::node
