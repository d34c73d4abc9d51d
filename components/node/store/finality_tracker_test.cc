// The finality tracker's bounds: at most 128 records, a total weight within
// its limit (but always the newest record), the oldest inserted going first;
// at most 16 committee lists.
#include "components/node/store/finality_tracker.h"

#include <gtest/gtest.h>

namespace tallwick::node::chain {
namespace {

BlockId id_of(uint64_t n) {
  BlockId id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// A record pinning `validators` validators and as many banned keys.
FfgRecordPtr record_of(uint64_t validators) {
  auto rec = std::make_shared<FfgRecord>();
  for (uint64_t i = 0; i < validators; ++i) {
    BlsKey48 k{};
    for (int b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(i >> (8 * b));
    rec->state.validators.push_back(consensus::FfgValidator{k, 0, 0, 0, 0});
    rec->state.banned.insert(k);
  }
  return rec;
}

TEST(FinalityTracker, WeightCountsTheCollectionsAndIsAtLeastOne) {
  EXPECT_EQ(FinalityTracker::weight(*record_of(0)), 1u);
  EXPECT_EQ(FinalityTracker::weight(*record_of(3)), 6u);
}

struct BoundCase {
  const char* name;
  uint64_t limit;
  std::vector<uint64_t> validators;  // one record each, ids 0, 1, ...
  std::vector<uint64_t> kept;        // ids held afterwards
  uint64_t weight;
};

TEST(FinalityTracker, EvictsTheOldestInsertedBeyondItsBounds) {
  std::vector<uint64_t> many(129, 0), last128;
  for (uint64_t i = 1; i <= 128; ++i) last128.push_back(i);
  const BoundCase cases[] = {
      {"129 records", FinalityTracker::kWeightLimit, many, last128, 128},
      {"weight over the limit", 10, {1, 1, 1, 3}, {1, 2, 3}, 10},
      {"one record over the limit stays", 10, {1, 20}, {1}, 40},
      {"exactly at the limit", 6, {1, 1, 1}, {0, 1, 2}, 6},
  };
  for (const BoundCase& c : cases) {
    FinalityTracker t(c.limit);
    for (uint64_t i = 0; i < c.validators.size(); ++i) t.record(id_of(i), record_of(c.validators[i]));
    EXPECT_EQ(t.size(), c.kept.size()) << c.name;
    EXPECT_EQ(t.total_weight(), c.weight) << c.name;
    for (uint64_t k : c.kept) EXPECT_TRUE(t.find(id_of(k))) << c.name << " " << k;
    EXPECT_LE(t.size(), FinalityTracker::kMaxRecords) << c.name;
  }
}

TEST(FinalityTracker, ReplacingARecordKeepsItsPlaceAndItsWeightRight) {
  FinalityTracker t(10);
  t.record(id_of(0), record_of(1));
  t.record(id_of(1), record_of(1));
  const FfgRecordPtr bigger = record_of(3);
  t.record(id_of(0), bigger);  // 6 + 2: still first in line
  EXPECT_EQ(t.total_weight(), 8u);
  EXPECT_EQ(t.find(id_of(0)), bigger);
  t.record(id_of(2), record_of(1));  // 10: within the limit
  EXPECT_EQ(t.size(), 3u);
  t.record(id_of(3), record_of(1));  // 12: the oldest, the replaced one, goes
  EXPECT_FALSE(t.find(id_of(0)));
  EXPECT_EQ(t.total_weight(), 6u);
}

TEST(FinalityTracker, KeepsSixteenCommitteeLists) {
  FinalityTracker t;
  for (uint64_t e = 0; e < 17; ++e)
    t.insert_committees(e, Hash32{}, std::make_shared<const CommitteeList>(CommitteeList{{uint32_t(e)}}));
  EXPECT_EQ(t.committee_count(), 16u);
  EXPECT_FALSE(t.committees(0, Hash32{}));
  ASSERT_TRUE(t.committees(16, Hash32{}));
  EXPECT_EQ(t.committees(16, Hash32{})->at(0).at(0), 16u);
  Hash32 other{};
  other[0] = 1;
  EXPECT_FALSE(t.committees(16, other)) << "keyed by epoch and seed";
}

}  // namespace
}  // namespace tallwick::node::chain
