/*
 * Exercises the retry queue with made-up instants in place of a clock, so the edges of eviction,
 * postponing and due time are hit exactly, and calls take_due on a bare DueMap as well.
 */
#include "components/node/sync/wanted_blocks.h"

#include <gtest/gtest.h>

namespace tallwick::node {
namespace {

using namespace std::chrono_literals;
using consensus::BlockId;

const Instant t0 = Instant() + 1000h;

// The number goes in the first byte and the rest stays zero, so ids sort by n, which the front and
// back checks rely on.
BlockId id(uint8_t n) {
  BlockId b{};
  b[0] = n;
  return b;
}

TEST(WantedBlocks, AFullQueueGivesUpTheEntryDueFirst) {
  WantedBlocks q;
  // Entry i falls due at t0 + 60 s + i ms; the 65th push finds 64 held and evicts id 1.
  for (uint8_t i = 1; i <= 65; ++i) q.push(id(i), t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(q.size(), 64u);
  const auto due = q.take_due(t0 + 1h);
  ASSERT_EQ(due.size(), 64u);
  EXPECT_EQ(due.front(), id(2));  // the first pushed went
  EXPECT_EQ(due.back(), id(65));
}

TEST(WantedBlocks, AmongEqualDueTimesTheSmallestIdGoes) {
  WantedBlocks q;
  // Pushed in descending order, all due together: when id 1 comes, the
  // smallest id held (2) goes, not the first pushed (65).
  for (uint8_t i = 65; i >= 1; --i) q.push(id(i), t0);
  const auto due = q.take_due(t0 + 1h);
  ASSERT_EQ(due.size(), 64u);
  EXPECT_EQ(due[0], id(1));
  EXPECT_EQ(due[1], id(3));
  EXPECT_EQ(due.back(), id(65));
}

TEST(WantedBlocks, QueuingAQueuedIdOnlyPostponesIt) {
  WantedBlocks q;
  for (uint8_t i = 1; i <= 64; ++i) q.push(id(i), t0);
  q.push(id(1), t0 + 30s);  // full, but id 1 is there: nothing is evicted
  EXPECT_EQ(q.size(), 64u);
  const auto due_first = q.take_due(t0 + 60s);
  ASSERT_EQ(due_first.size(), 63u);
  EXPECT_EQ(due_first.front(), id(2));
  // The second push moved id 1 from t0 + 60 s to t0 + 90 s.
  EXPECT_TRUE(q.take_due(t0 + 89s).empty());
  EXPECT_EQ(q.take_due(t0 + 90s), std::vector<BlockId>{id(1)});
}

TEST(WantedBlocks, AnIdComesBackAtExactlySixtySeconds) {
  WantedBlocks q;
  EXPECT_TRUE(q.take_due(t0).empty());
  q.push(id(7), t0);
  EXPECT_TRUE(q.take_due(t0 + 59'999ms).empty());
  EXPECT_TRUE(q.take_due(t0 + 59'999'999'999ns).empty());
  EXPECT_EQ(q.take_due(t0 + 60s), std::vector<BlockId>{id(7)});
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.take_due(t0 + 1h).empty());
}

TEST(DueMap, TakesWhatIsDueInIdOrderAndKeepsTheRest) {
  // Due times are set directly, with no 60 s added; id 3, due exactly at t0, is taken.
  DueMap due{{id(9), t0 - 1s}, {id(3), t0}, {id(5), t0 + 1s}, {id(1), t0 - 5s}};
  EXPECT_EQ(take_due(due, t0), (std::vector<Hash32>{id(1), id(3), id(9)}));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(due.contains(id(5)));
  EXPECT_TRUE(take_due(due, t0).empty());
}

}  // namespace
}  // namespace tallwick::node
