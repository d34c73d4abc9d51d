/*
 * Runs one table of cases through build_voting_set and compares the kept stakes, their total and
 * the voting flag. Each row gives a network, a height and compact stakes, which are expanded into
 * full entries before the call. Rows about maturity and sorting list the exact outpoints, while
 * rows about the flag use uniform stakes and give only a count. The flag rows sit in pairs around
 * a limit, so that one condition at a time decides the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "components/consensus/stake/stake.h"

namespace tallwick::consensus {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct In {
  uint8_t txid;
  uint32_t index;
  uint64_t created;
  uint64_t amount;
};

StakeEntry stake(const In& in) {
  StakeEntry e;
  e.outpoint = {Hash32{in.txid}, in.index};
  e.created_height = in.created;
  e.amount = in.amount;
  // The key carries the txid byte so that stakes differ in more than their outpoint, and a
  // mixed-up entry fails the whole-entry comparison.
  e.voting_key[0] = in.txid;
  return e;
}

// `n` mature stakes of one unit each.
std::vector<In> mature(std::size_t n) {
  std::vector<In> v;
  // Txid bytes start at 1 and stay distinct up to 255 stakes.
  for (std::size_t i = 0; i < n; ++i) v.push_back({static_cast<uint8_t>(i + 1), 0, 0, 1});
  return v;
}

struct Case {
  std::string name;
  Network net;
  uint64_t h;
  std::vector<In> stakes;
  std::vector<OutPoint> kept;  // empty with `count` set: only the count is checked
  std::size_t count;
  uint64_t total;
  bool active;
  // Stakes mature at once, so that the day condition can fail on its own.
  bool no_maturity = false;
};

TEST(BuildVotingSet, MaturityOrderTotalAndVotingFlag) {
  // Regtest: maturity and day 20, period 10, voting from height 0, 3 stakes.
  // Testnet: day 1440, period 144, voting from 2016, 16 stakes.
  const std::vector<Case> cases = {
      {"created exactly the maturity before h is kept; one later is not",
       Network::Regtest,
       120,
       {{1, 0, 100, 5}, {2, 0, 101, 7}, {3, 0, 0, 1}, {4, 0, 50, 1}},
       {{Hash32{1}, 0}, {Hash32{3}, 0}, {Hash32{4}, 0}},
       3,
       7,
       true},
      {"a creation height near the top saturates instead of wrapping",
       Network::Regtest,
       100,
       {{1, 0, kMax - 5, 5}, {2, 0, 0, 1}, {3, 0, 0, 1}, {4, 0, 0, 1}},
       {{Hash32{2}, 0}, {Hash32{3}, 0}, {Hash32{4}, 0}},
       3,
       3,
       true},
      {"at the largest height a saturated sum still counts as mature",
       Network::Regtest,
       kMax,
       {{1, 0, kMax - 5, 5}},
       {{Hash32{1}, 0}},
       1,
       5,
       false},
      {"an overflowing total is 0, the stakes stay",
       Network::Regtest,
       40,
       {{1, 0, 0, kMax}, {2, 0, 0, 1}, {3, 0, 0, 1}},
       {{Hash32{1}, 0}, {Hash32{2}, 0}, {Hash32{3}, 0}},
       3,
       0,
       true},
      {"kept stakes come out sorted by txid, then index as a number",
       Network::Regtest,
       40,
       {{9, 0, 0, 1}, {2, 256, 0, 1}, {2, 3, 0, 1}, {0, 7, 30, 1}, {5, 1, 0, 1}, {2, 0, 0, 1}},
       {{Hash32{2}, 0}, {Hash32{2}, 3}, {Hash32{2}, 256}, {Hash32{5}, 1}, {Hash32{9}, 0}},
       5,
       5,
       true},
      {"an empty set does not vote", Network::Regtest, 40, {}, {}, 0, 0, false},
      // Each condition of the flag failing alone.
      {"regtest below one day of blocks", Network::Regtest, 19, mature(3), {}, 3, 3, false, true},
      {"regtest at one day of blocks", Network::Regtest, 20, mature(3), {}, 3, 3, true},
      {"regtest one stake short", Network::Regtest, 20, mature(2), {}, 2, 2, false},
      {"testnet period start below the voting start", Network::Testnet, 2015, mature(16), {}, 16, 16, false},
      {"testnet period start at the voting start", Network::Testnet, 2016, mature(16), {}, 16, 16, true},
      {"testnet one stake short", Network::Testnet, 2016, mature(15), {}, 15, 15, false},
      {"mainnet past the day but before the voting start",
       Network::Mainnet,
       20159,
       mature(16),
       {},
       16,
       16,
       false},
      {"mainnet at the voting start", Network::Mainnet, 20160, mature(16), {}, 16, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StakeEntry> in;
    for (const In& s : c.stakes) in.push_back(stake(s));
    Params params = Params::for_network(c.net);
    // At height 19 the regtest age of 20 would drop all three stakes. With the age at 0 they stay,
    // and the false flag comes from the day condition alone.
    if (c.no_maturity) params.stake_age_blocks = 0;
    // A stake is kept when its creation height plus the age is at most h: 100 + 20 = 120 is kept,
    // 101 + 20 is not. For a height of kMax - 5 the sum must stop at kMax, since a wrapped sum
    // would be 14 and look mature.
    const StakeSet set = stake::build_voting_set(in, c.h, params);
    ASSERT_EQ(set.entries.size(), c.count);
    if (!c.kept.empty()) {
      std::vector<OutPoint> got;
      for (const StakeEntry& e : set.entries) got.push_back(e.outpoint);
      // Comparing whole vectors also fixes the order. Index 3 must come before 256, although
      // little-endian bytes would sort the other way.
      EXPECT_EQ(got, c.kept);
    }
    for (const StakeEntry& e : set.entries) {
      // Entries are carried whole.
      auto it =
          std::find_if(in.begin(), in.end(), [&](const StakeEntry& s) { return s.outpoint == e.outpoint; });
      ASSERT_NE(it, in.end());
      EXPECT_EQ(*it, e);
    }
    EXPECT_EQ(set.total, c.total);
    // The snapshot field is where the voting flag ends up; kept stakes and their total are filled
    // in even when it is false.
    EXPECT_EQ(set.snapshot, c.active);
  }
}

}  // namespace
}  // namespace tallwick::consensus
