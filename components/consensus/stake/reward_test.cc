/*
 * Checks the reward arithmetic to the exact unit, mostly through tables of cases on mainnet
 * parameters. Small helpers build stakes from one tag byte, sort them into a set and turn them
 * into votes. The tests repeat the draw with the seed and slot count they pass to the reward code,
 * so they know who is drawn without fixing an order in advance. Later tests feed the result into
 * the finder share, the commission split and the subsidy functions to show that no unit is lost.
 */
#include "components/consensus/stake/reward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "components/consensus/model/subsidy.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using codec::CodecError;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kCoin = 100'000'000;
// A total stake of 1,000,000 coins.
constexpr uint64_t kMillionCoins = 1'000'000 * kCoin;

const Params& mainnet() { return Params::for_network(Network::Mainnet); }

template <std::size_t N>
ByteArray<N> filled(uint8_t b) {
  ByteArray<N> a;
  a.fill(b);
  return a;
}

Hash32 seed_of(uint8_t b) { return filled<32>(b); }

// A stake whose txid, keys and locks all carry `tag`; a delegated stake
// votes through its node's key and names the node's lock and commission.
StakeEntry stake(uint8_t tag, uint64_t amount, bool delegated = false, uint16_t commission = 0) {
  // Tags should stay below 0x80: a delegated stake with tag 2 gets node key 0x82, but with the
  // high bit already set the node key would equal its own key and the stake would look
  // undelegated.
  StakeEntry e;
  e.outpoint = {filled<32>(tag), 0};
  e.amount = amount;
  e.voting_key = filled<33>(tag);
  e.reward_lock = filled<32>(tag);
  e.vote_key = delegated ? filled<33>(static_cast<uint8_t>(0x80 | tag)) : e.voting_key;
  // Without delegation the commission argument is ignored, and the node's lock and commission keep
  // their defaults.
  if (delegated) {
    e.commission = commission;
    e.node_reward_lock = filled<32>(static_cast<uint8_t>(0x80 | tag));
  }
  return e;
}

// Sorts by outpoint, so a set does not depend on the order in which a test lists its stakes.
StakeSet set_of(std::vector<StakeEntry> entries) {
  StakeSet s;
  s.entries = std::move(entries);
  std::sort(s.entries.begin(), s.entries.end(),
            [](const StakeEntry& a, const StakeEntry& b) { return a.outpoint < b.outpoint; });
  return s;
}

// Five stakes of 200,000 coins: a total of 1,000,000 coins.
StakeSet five_equal_stakes() {
  std::vector<StakeEntry> e;
  for (uint8_t t = 1; t <= 5; ++t) e.push_back(stake(t, kMillionCoins / 5));
  return set_of(e);
}

// Only the voter is filled in, because that is the one field of a vote the reward code reads.
Vote vote_by(const StakeEntry& e) {
  Vote v;
  v.voter = e.outpoint;
  return v;
}

std::vector<Vote> votes_by(const std::vector<StakeEntry>& voters) {
  std::vector<Vote> out;
  for (const auto& e : voters) out.push_back(vote_by(e));
  return out;
}

// Mirrors what voter_rewards copies from a drawn stake, so the expected lists can be written in
// terms of stakes.
RewardedVoter rewarded(const StakeEntry& e) { return {e.reward_lock, e.node_reward_lock, e.commission}; }

// A callable that clears each stake, unlike the empty function that has a test of its own below.
const reward::MissedAttestation kNoneMissed = [](const OutPoint&) { return false; };

TEST(StakingPool, PaysTheRateTheAvailableAmountOrTheFloor) {
  // Rate 66,590,563 and floor 1,902,587 for a million coins staked.
  constexpr uint64_t rate = 66'590'563, floor = 1'902'587;
  // The stake is 10^14 units and the divisor 525,600 * 100 = 52,560,000. Then 35 * 10^14 /
  // 52,560,000 rounds down to the rate and 10^14 / 52,560,000 to the floor.
  struct Case {
    const char* name;
    uint64_t available, stake, reserve, expected;
  } cases[] = {
      {"rate covered by the stakers' part", 149'828'767, kMillionCoins, 0, rate},
      {"reserve tops up to the floor", 1'000'000, kMillionCoins, 5'000'000, floor},
      {"no reserve: what is available", 1'000'000, kMillionCoins, 0, 1'000'000},
      {"available one above the rate", rate + 1, kMillionCoins, 0, rate},
      {"available exactly the rate", rate, kMillionCoins, 7, rate},
      {"available between floor and rate", 10'000'000, kMillionCoins, 5'000'000, 10'000'000},
      {"available exactly the floor", floor, kMillionCoins, 5'000'000, floor},
      {"reserve short of the floor", floor - 10, kMillionCoins, 3, floor - 7},
      {"reserve exactly to the floor", floor - 10, kMillionCoins, 10, floor},
      {"wrapping sum counts as the available amount", 5, kMillionCoins, kMax, 5},
      {"nothing available, reserve only", 0, kMillionCoins, kMax - 1, floor},
      {"zero stake", 149'828'767, 0, 5'000'000, 0},
      {"smallest stake with a unit of rate", 52'560'000, 52'560'000, 0, 35},
      {"largest stake", kMax, kMax, 0, 12'283'790'764'456},
  };
  // The two rows with a huge reserve are a pair: 5 + kMax wraps and falls back to 5, while 0 +
  // (kMax - 1) still fits and is cut to the floor. The last row needs the 128-bit product, since
  // 35 * kMax does not fit in 64 bits.
  for (const auto& c : cases)
    EXPECT_EQ(reward::staking_pool(c.available, c.stake, c.reserve, mainnet()), c.expected) << c.name;
}

TEST(StakingPool, ASpacingAboveAYearPaysNothing) {
  // Works on a copy, so the shared mainnet record stays as it is for the other tests.
  Params p = mainnet();
  EXPECT_EQ(reward::blocks_per_year(p), 525'600u);
  // A spacing of 0 is treated as 1 second, which gives one block for each second of the year.
  p.target_spacing = 0;
  EXPECT_EQ(reward::blocks_per_year(p), 31'536'000u);
  // One second more than a year makes the count 0, and staking_pool has to return before it
  // divides by it.
  p.target_spacing = 31'536'001;
  EXPECT_EQ(reward::blocks_per_year(p), 0u);
  EXPECT_EQ(reward::staking_pool(1'000, kMillionCoins, 1'000, p), 0u);
}

TEST(VoterRewards, WorkedExampleOfAMillionCoinsStaked) {
  const StakeSet set = five_equal_stakes();
  const auto drawn = vote::draw_voters(set, seed_of(7), 5);
  // Stops the test before the loop below indexes five drawn entries.
  ASSERT_EQ(drawn.size(), 5u);
  const auto votes = votes_by(drawn);
  VoterRewards v = reward::voter_rewards(set, seed_of(7), votes, 149'828'767, 0, mainnet(), kNoneMissed);
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.votes, 5u);
  EXPECT_EQ(v.slots, 5u);
  // 66,590,563 / 5 = 13,318,112 with 3 units left over. The cut is 13,318,112 * 5 / 1000 = 66,590,
  // and taking it twice leaves 13,184,932.
  EXPECT_EQ(v.per_slot, 13'318'112u);
  EXPECT_EQ(v.slot_fund_cut, 66'590u);
  EXPECT_EQ(v.net, 13'184'932u);
  ASSERT_EQ(v.voters.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(v.voters[i], rewarded(drawn[i])) << i;
}

TEST(VoterRewards, RewardsVotersInVoteOrder) {
  const StakeSet set = five_equal_stakes();
  const auto drawn = vote::draw_voters(set, seed_of(3), 5);
  ASSERT_EQ(drawn.size(), 5u);
  // The votes skip two drawn stakes and leave the draw order, so the expected order can only come
  // from the votes.
  const auto votes = votes_by({drawn[4], drawn[0], drawn[2]});
  VoterRewards v = reward::voter_rewards(set, seed_of(3), votes, 149'828'767, 0, mainnet(), kNoneMissed);
  EXPECT_EQ(v.voters,
            (std::vector<RewardedVoter>{rewarded(drawn[4]), rewarded(drawn[0]), rewarded(drawn[2])}));
}

TEST(VoterRewards, AVoteFromOutsideTheFiveDrawnEndsTheList) {
  std::vector<StakeEntry> entries;
  // Nine stakes for five slots leave at least four undrawn, which the cases need.
  for (uint8_t t = 1; t <= 9; ++t) entries.push_back(stake(t, 100'000 * kCoin));
  const StakeSet set = set_of(entries);
  const Hash32 seed = seed_of(0x42);
  const auto drawn = vote::draw_voters(set, seed, 5);
  ASSERT_EQ(drawn.size(), 5u);
  std::set<OutPoint> drawn_points;
  for (const auto& e : drawn) drawn_points.insert(e.outpoint);
  const StakeEntry* undrawn = nullptr;
  // Ends with the last undrawn stake in set order; which one it is does not matter to the cases.
  for (const auto& e : set.entries)
    if (!drawn_points.count(e.outpoint)) undrawn = &e;
  ASSERT_NE(undrawn, nullptr);
  // Tag 0x7f is not among tags 1 to 9, so this outpoint is neither drawn nor in the set.
  StakeEntry stranger = stake(0x7f, 1);

  struct Case {
    const char* name;
    std::vector<StakeEntry> voters;
    std::size_t rewarded;
  } cases[] = {
      {"undrawn stake second", {drawn[0], *undrawn, drawn[1], drawn[2]}, 1},
      {"undrawn stake first", {*undrawn, drawn[0], drawn[1]}, 0},
      {"stake not in the set third", {drawn[3], drawn[1], stranger, drawn[0]}, 2},
      {"undrawn stake last", {drawn[0], drawn[1], drawn[2], drawn[3], *undrawn}, 4},
  };
  for (const auto& c : cases) {
    VoterRewards v =
        reward::voter_rewards(set, seed, votes_by(c.voters), 149'828'767, 0, mainnet(), kNoneMissed);
    // The vote count covers the whole block even though the list of paid voters ends early. In the
    // first case four votes are counted and one voter is paid, although drawn[1] and drawn[2] were
    // drawn too.
    EXPECT_EQ(v.votes, c.voters.size()) << c.name;
    ASSERT_EQ(v.voters.size(), c.rewarded) << c.name;
    for (std::size_t i = 0; i < c.rewarded; ++i) EXPECT_EQ(v.voters[i], rewarded(c.voters[i])) << c.name;
  }
}

TEST(VoterRewards, PassesOverOwnKeyStakesWhoseValidatorMissed) {
  struct Case {
    const char* name;
    bool delegated;
    bool missed;
    bool rewarded;
  } cases[] = {
      {"own key, attested", false, false, true},
      {"own key, missed", false, true, false},
      {"delegated, attested", true, false, true},
      {"delegated, missed", true, true, true},
  };
  for (const auto& c : cases) {
    // The voter under test sits between two ordinary voters, so a miss
    // must drop it without ending the walk.
    const StakeSet set = set_of({stake(1, kMillionCoins / 3), stake(2, kMillionCoins / 3, c.delegated, 500),
                                 stake(3, kMillionCoins / 3)});
    // Three stakes are fewer than the five slots, so each of them is drawn and the test does not
    // depend on the seed's luck.
    const auto drawn = vote::draw_voters(set, seed_of(9), 5);
    ASSERT_EQ(drawn.size(), 3u);
    // Tag 2 fills the whole txid, so its first byte is enough to find the stake. The size check
    // above has shown that all three stakes are present, so the search succeeds.
    auto tested =
        std::find_if(drawn.begin(), drawn.end(), [](const StakeEntry& e) { return e.outpoint.txid[0] == 2; });
    std::vector<StakeEntry> order;
    for (const auto& e : drawn)
      if (e.outpoint != tested->outpoint) order.push_back(e);
    // The other two keep their draw order, with the tested stake placed between them.
    order.insert(order.begin() + 1, *tested);

    std::vector<OutPoint> asked;
    // Records each outpoint it is asked about, so the test can check the questions as well as the
    // answers.
    reward::MissedAttestation predicate = [&](const OutPoint& o) {
      asked.push_back(o);
      return o == tested->outpoint && c.missed;
    };
    VoterRewards v =
        reward::voter_rewards(set, seed_of(9), votes_by(order), 149'828'767, 0, mainnet(), predicate);
    std::vector<RewardedVoter> expected{rewarded(order[0])};
    if (c.rewarded) expected.push_back(rewarded(order[1]));
    // The third voter is expected in all four cases; it would be missing if a miss ended the walk
    // instead of skipping one voter.
    expected.push_back(rewarded(order[2]));
    EXPECT_EQ(v.voters, expected) << c.name;
    // Only stakes that vote with their own key are asked about.
    for (const auto& o : asked) EXPECT_FALSE(c.delegated && o == tested->outpoint) << c.name;
  }
}

TEST(VoterRewards, NoPredicateRewardsEveryFoundVoter) {
  const StakeSet set = five_equal_stakes();
  const auto drawn = vote::draw_voters(set, seed_of(1), 5);
  // The braces give an empty std::function, which voter_rewards has to accept as nobody having
  // missed.
  VoterRewards v = reward::voter_rewards(set, seed_of(1), votes_by(drawn), 149'828'767, 0, mainnet(), {});
  EXPECT_EQ(v.voters.size(), 5u);
}

TEST(VoterRewards, EmptyWhenNothingIsEarned) {
  const StakeSet five = five_equal_stakes();
  // These are votes by drawn stakes, so the empty lists below come from the amounts and not from
  // unknown voters.
  const auto five_votes = votes_by(vote::draw_voters(five, seed_of(5), 5));
  const StakeSet zero_stakes = set_of({stake(1, 0), stake(2, 0)});
  // 2^63 + 2^63 is 2^64, one more than a u64 holds.
  const StakeSet overflowing = set_of({stake(1, uint64_t{1} << 63), stake(2, uint64_t{1} << 63)});
  // Votes match by outpoint alone, so this list fits both sets of two stakes whatever their
  // amounts are.
  const auto two_votes = votes_by({stake(1, 0), stake(2, 0)});

  struct Case {
    const char* name;
    const StakeSet* set;
    std::vector<Vote> votes;
    uint64_t available;
    uint64_t reserve;
    uint64_t slots;
  } cases[] = {
      {"no votes", &five, {}, 149'828'767, 0, 5},
      {"all stakes of amount 0", &zero_stakes, two_votes, 149'828'767, 5'000'000, 2},
      {"total stake past 64 bits", &overflowing, two_votes, kMax, kMax, 2},
      {"nothing available or in reserve", &five, five_votes, 0, 0, 5},
      {"a pool of 4 leaves slots of 0", &five, five_votes, 4, 0, 5},
  };
  for (const auto& c : cases) {
    VoterRewards v =
        reward::voter_rewards(*c.set, seed_of(5), c.votes, c.available, c.reserve, mainnet(), kNoneMissed);
    // The amounts and voters keep their defaults, but the counts must be filled in, because the
    // finder's share is scaled by them even when the voters earn nothing.
    VoterRewards expected;
    expected.active = true;
    expected.votes = c.votes.size();
    expected.slots = c.slots;
    EXPECT_EQ(v, expected) << c.name;
  }
}

TEST(VoterRewards, SlotAmountsRoundDown) {
  const StakeSet set = five_equal_stakes();
  const auto votes = votes_by(vote::draw_voters(set, seed_of(2), 5));
  struct Case {
    uint64_t pool, per_slot, cut, net;
  } cases[] = {
      {5, 1, 0, 1},
      {999, 199, 0, 199},
      {1'000, 200, 1, 198},
      {1'004, 200, 1, 198},
      {149'828'767, 13'318'112, 66'590, 13'184'932},
  };
  // The cut first appears at a slot of 200: 199 * 5 / 1000 rounds down to 0 and leaves 199, while
  // 200 gives a cut of 1 and leaves 198. A pool of 1,004 pays the same as 1,000, since the 4 left
  // over do not fill another unit per slot.
  for (const auto& c : cases) {
    // Below the rate and with no reserve the pool is what is available; the
    // last case is paid the rate.
    VoterRewards v = reward::voter_rewards(set, seed_of(2), votes, c.pool, 0, mainnet(), kNoneMissed);
    EXPECT_EQ(v.per_slot, c.per_slot) << c.pool;
    EXPECT_EQ(v.slot_fund_cut, c.cut) << c.pool;
    EXPECT_EQ(v.net, c.net) << c.pool;
    EXPECT_EQ(v.voters.size(), 5u) << c.pool;
  }
}

TEST(ScaledFinderShare, KeepsTheShareOfFilledSlots) {
  constexpr uint64_t f = 349'600'456;
  struct Case {
    const char* name;
    bool active;
    uint64_t votes, slots, finder, expected;
  } cases[] = {
      {"voting not active", false, 0, 0, f, f},
      {"all five slots filled", true, 5, 5, f, f},
      {"three of five", true, 3, 5, f, 209'760'273},
      {"no votes", true, 0, 5, f, 0},
      {"empty stake set", true, 3, 0, f, 0},
      {"two stakes, two votes", true, 2, 2, f, f},
      {"more votes than stakes", true, 5, 2, f, f},
      {"largest share, one of five", true, 1, 5, kMax, kMax / 5},
  };
  for (const auto& c : cases) {
    // Built by hand, so the cases can hold combinations such as five votes for two slots.
    VoterRewards v;
    v.active = c.active;
    v.votes = c.votes;
    v.slots = c.slots;
    // Three of five is 349,600,456 * 3 / 5 = 209,760,273.6, rounded down. Five votes for two slots
    // count as two, and zero slots give 0 without a division.
    EXPECT_EQ(reward::scaled_finder_share(v, c.finder), c.expected) << c.name;
  }
}

TEST(ScaledFinderShare, FromTheVotesOfRealStakeSets) {
  const auto share = subsidy::finder_share(1, mainnet());
  const StakeSet five = five_equal_stakes();
  const auto drawn = vote::draw_voters(five, seed_of(4), 5);
  const auto three = reward::voter_rewards(five, seed_of(4), votes_by({drawn[0], drawn[1], drawn[2]}),
                                           share.stakers, 0, mainnet(), kNoneMissed);
  // Both sides multiply before they divide, so they round the same way; finder / 5 * 3 could come
  // out lower.
  EXPECT_EQ(reward::scaled_finder_share(three, share.finder), share.finder * 3 / 5);

  const StakeSet two = set_of({stake(1, kMillionCoins / 2), stake(2, kMillionCoins / 2)});
  const auto both = reward::voter_rewards(two, seed_of(4), votes_by(vote::draw_voters(two, seed_of(4), 5)),
                                          share.stakers, 0, mainnet(), kNoneMissed);
  // The slots follow the size of the set, so two votes from two stakes fill the block and the
  // finder loses nothing.
  EXPECT_EQ(both.slots, 2u);
  EXPECT_EQ(reward::scaled_finder_share(both, share.finder), share.finder);
}

TEST(SplitByCommission, PaysTheStakerThenItsNode) {
  // The staker is paid to a and its node to b.
  const Hash32 a = filled<32>(0xaa), b = filled<32>(0xbb);
  constexpr uint64_t net = 13'184'932;
  struct Case {
    const char* name;
    uint16_t commission;
    uint64_t net;
    std::vector<StakingPayout> expected;
  } cases[] = {
      {"commission 0", 0, net, {{a, net}}},
      {"10 %", 1'000, net, {{a, 11'866'439}, {b, 1'318'493}}},
      {"100 % counts as 10 %", 10'000, net, {{a, 11'866'439}, {b, 1'318'493}}},
      {"largest u16 counts as 10 %", 65'535, net, {{a, 11'866'439}, {b, 1'318'493}}},
      {"1 basis point", 1, net, {{a, net - 1'318}, {b, 1'318}}},
      {"a cut that rounds to 0 is not paid", 1, 9'999, {{a, 9'999}}},
      {"just under the cap", 999, 10'000, {{a, 9'001}, {b, 999}}},
  };
  // At 10 % the cut is 13,184,932 * 1,000 / 10,000 = 1,318,493 after rounding, and the staker
  // keeps the other 11,866,439. Commissions above 1,000 basis points give the same split. At 1
  // basis point a net of 9,999 gives a cut of 0, so no second output appears.
  for (const auto& c : cases) {
    VoterRewards v;
    v.active = true;
    v.net = c.net;
    // The node's lock is set even at commission 0, so that case shows that the cut, not the lock,
    // decides whether the node gets an output.
    v.voters = {{a, b, c.commission}};
    EXPECT_EQ(reward::split_by_commission(v), c.expected) << c.name;
  }
}

TEST(SplitByCommission, KeepsVoterOrder) {
  const Hash32 a1 = filled<32>(1), b1 = filled<32>(2), a2 = filled<32>(3), a3 = filled<32>(5),
               b3 = filled<32>(6);
  VoterRewards v;
  v.active = true;
  v.net = 10'000;
  // The middle voter has no node and takes a single output, so positions in the result can't be
  // worked out as two per voter.
  v.voters = {{a1, b1, 500}, {a2, {}, 0}, {a3, b3, 1'000}};
  EXPECT_EQ(reward::split_by_commission(v),
            (std::vector<StakingPayout>{{a1, 9'500}, {b1, 500}, {a2, 10'000}, {a3, 9'000}, {b3, 1'000}}));
  EXPECT_TRUE(reward::split_by_commission(VoterRewards{}).empty());
}

TEST(YearlyYield, InBasisPointsOfTheTotalStake) {
  Params slow = mainnet();
  // One second more than a year, so blocks_per_year is 0 and the yield is 0 as well.
  slow.target_spacing = 31'536'001;
  struct Case {
    const char* name;
    const Params* params;
    uint64_t reward, stake, expected;
  } cases[] = {
      {"a million coins at the rate", &mainnet(), 66'590'563, kMillionCoins, 3'499},
      {"no reward", &mainnet(), 0, kMillionCoins, 0},
      {"no stake", &mainnet(), 66'590'563, 0, 0},
      {"saturates", &mainnet(), kMax, 1, kMax},
      {"a year per block counts no blocks", &slow, 66'590'563, kMillionCoins, 0},
      {"one unit a block on a year of blocks", &mainnet(), 1, 525'600, 10'000},
  };
  // The first case gives 3,499 and not 3,500, because the reward was itself rounded down from the
  // 35 % rate. In the last case one unit a block over 525,600 blocks returns the whole stake,
  // which is 10,000 basis points.
  for (const auto& c : cases)
    EXPECT_EQ(reward::yearly_yield_bps(c.reward, c.stake, *c.params), c.expected) << c.name;
}

// The block's outputs pay out exactly what it creates plus its fees, and a
// block never creates more than its subsidy when no reserve is drawn.
TEST(BlockReward, OutputsAddUpToFeesAndCreatedUnits) {
  // Mixes own-key stakes with delegated ones at 10 %, 2.5 % and 0 %, and has one stake more than
  // there are slots.
  const StakeSet set = set_of({stake(1, 300'000 * kCoin, true, 1'000), stake(2, 250'000 * kCoin),
                               stake(3, 200'000 * kCoin, true, 250), stake(4, 150'000 * kCoin),
                               stake(5, 100'000 * kCoin, true, 0), stake(6, 50'000 * kCoin)});
  const Hash32 seed = seed_of(0x11);
  const auto drawn = vote::draw_voters(set, seed, 5);
  ASSERT_EQ(drawn.size(), 5u);
  struct Case {
    const char* name;
    uint64_t height;
    std::size_t vote_count;
    uint64_t fees;
  } cases[] = {
      {"full block", 1, 5, 0},
      {"three votes with fees", 1, 3, 123'456'789},
      {"one vote in era 1", 2'102'400, 1, 7},
      {"no votes", 1, 0, 1'000},
  };
  for (const auto& c : cases) {
    const auto share = subsidy::finder_share(c.height, mainnet());
    // Takes the voters from the front of the draw, so each vote earns a slot and the number of
    // paid voters equals the vote count.
    const std::vector<StakeEntry> voters(drawn.begin(), drawn.begin() + c.vote_count);
    const VoterRewards v =
        reward::voter_rewards(set, seed, votes_by(voters), share.stakers, 0, mainnet(), kNoneMissed);
    const uint64_t finder = reward::scaled_finder_share(v, share.finder);
    // Fees and the scaled finder share are split together, after the scaling, so empty slots do
    // not shrink the fees.
    const auto funds = subsidy::split_funds(c.fees + finder);
    const uint64_t k = v.voters.size();
    EXPECT_EQ(k, c.vote_count) << c.name;

    // Each of the two funds receives its part of the split plus one cut per paid voter; the rest
    // of the split is added once.
    uint64_t paid = 2 * (funds.dev_fund + k * v.slot_fund_cut) + funds.rest;
    for (const auto& p : reward::split_by_commission(v)) paid += p.amount;
    // A paid slot creates its full per_slot, which is net plus two cuts. Slots nobody filled
    // create nothing. With no votes both terms are 0, so only the fees are paid out.
    const uint64_t created = finder + k * v.per_slot;
    EXPECT_EQ(paid, c.fees + created) << c.name;
    // The reserve passed above is 0, so the staking pool can't exceed the stakers' part of the
    // subsidy.
    EXPECT_LE(created, subsidy::block_subsidy(c.height, mainnet())) << c.name;
  }
}

TEST(RewardedVoter, SixtySixBytesWithTheCommissionBetweenTheLocks) {
  const RewardedVoter v{filled<32>(0xa1), filled<32>(0xb2), 500};
  Bytes expected(32, 0xa1);
  // 500 is 0x01f4, so the low byte f4 comes before 01.
  expected.push_back(0xf4);
  expected.push_back(0x01);
  expected.insert(expected.end(), 32, 0xb2);
  EXPECT_EQ(codec::to_bytes(v), expected);
  ASSERT_EQ(expected.size(), kRewardedVoterBytes);

  codec::Reader r(expected);
  auto back = RewardedVoter::decode(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
  // Decoding must use up all 66 bytes, or a value that follows in a stream would be read from the
  // wrong place.
  EXPECT_EQ(r.remaining(), 0u);

  // The lengths cut the input at nothing at all, right after the first lock, in the middle of the
  // commission and one byte before the end, so each of the three reads fails at least once.
  for (std::size_t len : {0u, 32u, 33u, 65u}) {
    codec::Reader shortr(ByteView(expected).first(len));
    auto bad = RewardedVoter::decode(shortr);
    ASSERT_FALSE(bad.has_value()) << len;
    EXPECT_EQ(bad.error().kind, CodecError::Kind::UnexpectedEnd) << len;
  }
}

}  // namespace
}  // namespace tallwick::consensus
