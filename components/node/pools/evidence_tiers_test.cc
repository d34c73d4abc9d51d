// The evidence pool's tiers at their bounds and through refreshes, and the
// vote record that turns a conflicting finality vote into evidence.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "components/consensus/model/params.h"
#include "components/node/pools/evidence_pool.h"

namespace tallwick::node {
namespace {

using consensus::AttestationData;
using consensus::Evidence;
using consensus::EvidenceVote;
using K = EvidenceVerdict::Kind;

// The low 24 bits of n go in with the high byte first, so numbers below 2^24 give distinct keys
// and bytewise order follows number order: key(90'001) starts 01 5F 91. Tests that expect keys in
// ascending order lean on this.
BlsKey48 key(uint32_t n) {
  BlsKey48 k{};
  k[0] = static_cast<uint8_t>(n >> 16);
  k[1] = static_cast<uint8_t>(n >> 8);
  k[2] = static_cast<uint8_t>(n);
  return k;
}

// The tag lands in the first byte of the target id. Two calls with equal epochs and different tags
// therefore name different targets, which is what makes a pair of votes conflict.
AttestationData data(uint64_t source, uint64_t target, uint8_t tag = 0) {
  AttestationData d;
  d.source_epoch = source;
  d.target_epoch = target;
  d.target_id[0] = tag;
  return d;
}

EvidenceVote vote(std::vector<BlsKey48> keys, AttestationData d) { return {std::move(keys), d, {}}; }

// A double vote by the keys at `epoch`; `tag` tells items of one epoch apart.
Evidence double_vote(std::vector<BlsKey48> keys, uint64_t epoch, uint8_t tag = 1) {
  // The epoch must be at least 1, since `epoch - 1` would wrap at zero, and the tag must not be 0,
  // or both halves would be the same vote.
  return {vote(keys, data(epoch - 1, epoch, 0)), vote(keys, data(epoch - 1, epoch, tag)), {}};
}

// Gives the same amount to each key that double_signing_keys finds in the item. A pair of votes
// without a common key would get an empty map, so the test of that case writes its verdict by
// hand.
EvidenceVerdict burns(const Evidence& e, uint64_t amount) {
  EvidenceVerdict v{K::Burns, {}};
  for (const BlsKey48& k : double_signing_keys(e)) v.burns[k] = amount;
  return v;
}

ValidatorSet validators_of(std::initializer_list<uint32_t> ns) {
  auto s = std::make_shared<std::set<BlsKey48>>();
  for (uint32_t n : ns) s->insert(key(n));
  return s;
}

const consensus::Params& params() { return consensus::Params::for_network(consensus::Network::Regtest); }

TEST(EvidenceTiers, AdmissionByVerdict) {
  {
    SCOPED_TRACE("the same burning item twice");
    EvidencePool pool;
    const Evidence e = double_vote({key(1)}, 10);
    EXPECT_TRUE(pool.check_evidence(e, burns(e, 50), true, 0, {}));
    // The second offer returns false because the item is already held, and the size of one shows
    // that it was not counted twice.
    EXPECT_FALSE(pool.check_evidence(e, burns(e, 50), true, 0, {}));
    EXPECT_EQ(pool.burn_size(), 1u);
  }
  {
    SCOPED_TRACE("votes that share no key");
    EvidencePool pool;
    const Evidence e{vote({key(1)}, data(9, 10, 0)), vote({key(2)}, data(9, 10, 1)), {}};
    // The amount is for a key that signed only the first vote. An amount in the verdict must not
    // be enough to let the item in; the two votes have to share a key.
    EvidenceVerdict v{K::Burns, {{key(1), 5}}};
    for (K kind : {K::Burns, K::NoBurnNow, K::NotValidators, K::NoFinalityView}) {
      v.kind = kind;
      EXPECT_FALSE(pool.check_evidence(e, v, true, 0, {}));
    }
    // One pool served all four verdicts, so a single sum over the three tiers shows that none of
    // them left anything behind.
    EXPECT_EQ(pool.burn_size() + pool.reserve_size() + pool.pending_size(), 0u);
  }
  {
    SCOPED_TRACE("burns that are all zero wait held back");
    EvidencePool pool;
    const Evidence e = double_vote({key(1), key(2)}, 10);
    // A false return doesn't mean that the item was dropped: with zero amounts it is stored in the
    // pending tier, once under each of its two keys.
    EXPECT_FALSE(pool.check_evidence(e, burns(e, 0), true, 0, {}));
    EXPECT_EQ(pool.pending_size(), 2u);
    EXPECT_TRUE(pool.held_back(key(1)) && pool.held_back(key(2)));
  }
  {
    SCOPED_TRACE("three burning keys share one item");
    EvidencePool pool;
    const Evidence e = double_vote({key(1), key(2), key(3)}, 10);
    EXPECT_TRUE(pool.check_evidence(e, burns(e, 5), true, 0, {}));
    // The tier's size counts keys, not items, so one item signed by three keys makes three.
    ASSERT_EQ(pool.burn_size(), 3u);
    EXPECT_EQ(pool.burn_tier().at(key(1)).evidence, pool.burn_tier().at(key(3)).evidence);
    EXPECT_EQ(pool.keys_holding(e), (std::vector<BlsKey48>{key(1), key(2), key(3)}));
  }
  {
    SCOPED_TRACE("an unreadable finality view goes to the reserve");
    EvidencePool pool;
    const Evidence e = double_vote({key(1)}, 10);
    EXPECT_TRUE(pool.check_evidence(e, {K::NoFinalityView, {}}, false, 0, {}));
    EXPECT_EQ(pool.reserve_size(), 1u);
  }
}

TEST(EvidenceTiers, AFullBurnTierMovesItsSmallestToTheReserve) {
  EvidencePool pool;
  // Amounts rise from 100 with i, which leaves key(0) as the single smallest entry. The epoch
  // stays at 10 throughout, so only the amounts differ.
  for (uint32_t i = 0; i < EvidencePool::kBurnCapacity; ++i) {
    const Evidence e = double_vote({key(i)}, 10);
    ASSERT_TRUE(pool.check_evidence(e, burns(e, 100 + i), true, 0, {}));
  }
  // Equal to the smallest: to the reserve, the burn tier unchanged.
  const Evidence equal = double_vote({key(90'000)}, 10);
  // The return is true although the burn tier turned the item away: landing in the reserve counts
  // as taken.
  EXPECT_TRUE(pool.check_evidence(equal, burns(equal, 100), true, 0, {}));
  EXPECT_EQ(pool.burn_size(), EvidencePool::kBurnCapacity);
  EXPECT_FALSE(pool.burn_tier().contains(key(90'000)));
  EXPECT_TRUE(pool.reserve_tier().contains(key(90'000)));
  // Better: the smallest moves to the reserve and the new one takes its place.
  const Evidence better = double_vote({key(90'001)}, 10);
  // The tier is still full and its smallest is key(0) with 100, so 1'000'000 has to displace that
  // entry.
  EXPECT_TRUE(pool.check_evidence(better, burns(better, 1'000'000), true, 0, {}));
  EXPECT_EQ(pool.burn_size(), EvidencePool::kBurnCapacity);
  EXPECT_TRUE(pool.burn_tier().contains(key(90'001)));
  EXPECT_FALSE(pool.burn_tier().contains(key(0)));
  EXPECT_TRUE(pool.reserve_tier().contains(key(0)));
}

TEST(EvidenceTiers, AFloodStaysWithinEveryTiersCap) {
  EvidencePool pool;
  for (uint32_t i = 0; i < 10'000; ++i) {
    const Evidence e = double_vote({key(i)}, 10 + i % 7);
    // Epochs run from 10 to 16, and each amount from 1 to 5,000 comes up twice, at i and i +
    // 5'000. The flood thus brings both rising amounts and exact ties to a full tier.
    pool.check_evidence(e, burns(e, 1 + i % 5'000), true, 0, {});
    // Keys from 100'000 up don't overlap the burning keys below 10'000, so the two streams don't
    // meet under one key.
    const Evidence later = double_vote({key(100'000 + i)}, 10);
    pool.check_evidence(later, {K::NotValidators, {}}, true, 0, {});
  }
  // The sizes are compared for equality, not as upper bounds. A capacity raised beyond what the
  // flood supplies fails here, and then the loop has to grow with it.
  EXPECT_EQ(pool.burn_size(), EvidencePool::kBurnCapacity);
  EXPECT_EQ(pool.reserve_size(), EvidencePool::kReserveCapacity);
  EXPECT_EQ(pool.pending_size(), EvidencePool::kPendingCapacity);
}

TEST(EvidenceTiers, ThePendingTierKeepsTheBetterItemPerKey) {
  EvidencePool pool;
  const ValidatorSet none;
  // Full of items of one score: a newcomer of the same score is dropped.
  for (uint32_t i = 0; i < EvidencePool::kPendingCapacity; ++i)
    pool.put_pending(key(i), double_vote({key(i)}, 10), true, 0, none, false);
  // The newcomer's key must lie outside the keys used for filling, so this case holds only while
  // kPendingCapacity is at most 500.
  pool.put_pending(key(500), double_vote({key(500)}, 10), true, 0, none, false);
  EXPECT_EQ(pool.pending_size(), EvidencePool::kPendingCapacity);
  EXPECT_FALSE(pool.pending_tier().contains(key(500)));
  // A later epoch scores higher and replaces the first of the lowest.
  pool.put_pending(key(501), double_vote({key(501)}, 11), true, 0, none, false);
  EXPECT_TRUE(pool.pending_tier().contains(key(501)));
  EXPECT_FALSE(pool.pending_tier().contains(key(0)));
  // Per key: the same or a lower epoch does not replace, a higher one does.
  const Evidence other_same = double_vote({key(1)}, 10, 2);
  pool.put_pending(key(1), other_same, true, 0, none, false);
  EXPECT_EQ(pool.pending_tier().at(key(1)), double_vote({key(1)}, 10));
  pool.put_pending(key(1), double_vote({key(1)}, 12), true, 0, none, false);
  // For a double vote the floor is the target epoch that both halves share, here 12 and not the
  // source epoch 11.
  EXPECT_EQ(epoch_floor(pool.pending_tier().at(key(1))), 12u);
}

TEST(EvidenceTiers, RefreshesDemotePromoteAndPickEachSlotOncePerTip) {
  const ValidatorSet v = validators_of({1, 2});
  const consensus::BlockId tip_a{1}, tip_b{2};
  {
    SCOPED_TRACE("finality off");
    EvidencePool pool;
    const Evidence e = double_vote({key(1)}, 10);
    ASSERT_TRUE(pool.check_evidence(e, burns(e, 5), true, 0, v));
    pool.put_pending(key(2), double_vote({key(2)}, 10), true, 0, v, false);
    // With finality off, a refresh picks nothing and sets the burning entry's amount to zero, but
    // leaves the entry in its tier and the pending item where it was.
    EXPECT_TRUE(pool.refresh(tip_a, false, 0, v, false).empty());
    EXPECT_EQ(pool.burn_tier().at(key(1)).amount, 0u);
    EXPECT_EQ(pool.pending_size(), 1u);
  }
  {
    SCOPED_TRACE("one pick per tip");
    EvidencePool pool;
    const Evidence e = double_vote({key(1)}, 10);
    ASSERT_TRUE(pool.check_evidence(e, burns(e, 5), true, 0, v));
    // The demotion marks the slot at tip a, so the first refresh that can pick it is the one at
    // tip b.
    pool.demote_refused(tip_a, {e});
    // Marked at tip a by the template: not picked again there.
    EXPECT_TRUE(pool.refresh(tip_a, true, 0, v, false).empty());
    EXPECT_EQ(pool.refresh(tip_b, true, 0, v, false), (std::vector<Evidence>{e}));
    EXPECT_TRUE(pool.refresh(tip_b, true, 0, v, false).empty());
    // A no-burn verdict for a slot not picked in this generation: untouched.
    EXPECT_FALSE(pool.check_evidence(e, {K::NoBurnNow, {}}, true, 0, v));
    EXPECT_TRUE(pool.burn_tier().contains(key(1)));
    EXPECT_FALSE(pool.burn_tier().at(key(1)).second_chance);
  }
  {
    SCOPED_TRACE("two failed re-checks hold the item back until a reorganisation");
    EvidencePool pool;
    const Evidence e = double_vote({key(1)}, 10);
    ASSERT_TRUE(pool.check_evidence(e, burns(e, 5), true, 0, v));
    pool.demote_refused(tip_a, {e});
    ASSERT_EQ(pool.refresh(tip_b, true, 0, v, false).size(), 1u);
    // The first failed re-check after a pick only sets second_chance; the item stays in the burn
    // tier.
    pool.check_evidence(e, {K::NoBurnNow, {}}, true, 0, v);
    EXPECT_TRUE(pool.burn_tier().at(key(1)).second_chance);
    // A new tip is needed here, because a slot is picked once per tip and only a picked slot can
    // fail its second re-check.
    ASSERT_EQ(pool.refresh(consensus::BlockId{3}, true, 0, v, false).size(), 1u);
    pool.check_evidence(e, {K::NoBurnNow, {}}, true, 0, v);
    EXPECT_FALSE(pool.burn_tier().contains(key(1)));
    EXPECT_TRUE(pool.pending_tier().contains(key(1)));
    EXPECT_TRUE(pool.held_back(key(1)));
    pool.refresh(consensus::BlockId{4}, true, 0, v, false);
    EXPECT_TRUE(pool.pending_tier().contains(key(1)));  // still held back
    // The last argument is what differs from the refresh before: true reports a reorganisation,
    // which releases the held item into the reserve.
    pool.refresh(consensus::BlockId{5}, true, 0, v, true);
    EXPECT_FALSE(pool.pending_tier().contains(key(1)));
    EXPECT_TRUE(pool.reserve_tier().contains(key(1)));
  }
}

// process_block returns a pair: the evidence to check now, and whether the vote was newly
// recorded. The cases read both halves, since a vote can yield evidence without being kept.
TEST(ConflictingVotes, TheRecordTurnsConflictsIntoEvidence) {
  const ValidatorSet v = validators_of({1, 2});
  {
    SCOPED_TRACE("an identical vote is recorded once");
    EvidencePool pool;
    const EvidenceVote a = vote({key(1)}, data(9, 10));
    EXPECT_TRUE(pool.process_block(a, params(), true, 0, v).second);
    const auto again = pool.process_block(a, params(), true, 0, v);
    EXPECT_TRUE(again.first.empty());
    EXPECT_FALSE(again.second);
    EXPECT_EQ(pool.recorded_votes(), 1u);
  }
  {
    SCOPED_TRACE("a double vote, found through two keys, is returned once and keeps the first vote");
    EvidencePool pool;
    ASSERT_TRUE(pool.process_block(vote({key(1), key(2)}, data(9, 10, 0)), params(), true, 0, v).second);
    const auto [items, kept] =
        pool.process_block(vote({key(1), key(2)}, data(9, 10, 7)), params(), true, 0, v);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first.data.target_id[0], 7u);  // same slot and source: the new vote is A
    EXPECT_FALSE(kept);
    // Votes are counted per key: the first vote, signed by two keys, makes two, and the
    // conflicting one adds none.
    EXPECT_EQ(pool.recorded_votes(), 2u);
  }
  {
    SCOPED_TRACE("a surround vote names the surrounding vote first");
    EvidencePool pool;
    pool.process_block(vote({key(1)}, data(5, 6)), params(), true, 0, v);
    // Source 4 is below 5 and target 8 above 6, so the new vote encloses the recorded one and
    // takes first place.
    const auto items = pool.process_block(vote({key(1)}, data(4, 8)), params(), true, 0, v).first;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first.data.target_epoch, 8u);
  }
  {
    SCOPED_TRACE("a conflict below the floor waits in the pending tier and the vote is recorded");
    EvidencePool pool;
    pool.process_block(vote({key(1)}, data(9, 10, 0)), params(), true, 20, v);
    // Both votes target epoch 10, below the floor of 20. Their sources differ, yet the shared
    // target is enough for a conflict. No item is returned for checking; it goes straight to the
    // pending tier.
    const auto [items, kept] = pool.process_block(vote({key(1)}, data(8, 10, 3)), params(), true, 20, v);
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(kept);  // the first vote of epoch 10 stays
    EXPECT_TRUE(pool.pending_tier().contains(key(1)));
  }
  {
    SCOPED_TRACE("sixteen per key; a vote older than all of them goes at once");
    EvidencePool pool;
    // Sixteen votes with targets 10 to 25, each starting where the last ended, so no two share a
    // target or surround each other.
    for (uint64_t t = 10; t < 26; ++t)
      pool.process_block(vote({key(1)}, data(t - 1, t)), params(), true, 0, v);
    EXPECT_EQ(pool.votes_of(key(1)), EvidencePool::kVotesPerKey);
    // Epochs 2 to 3 conflict with none of the sixteen, so the false comes from the vote's age
    // alone.
    EXPECT_FALSE(pool.process_block(vote({key(1)}, data(2, 3)), params(), true, 0, v).second);
    EXPECT_EQ(pool.votes_of(key(1)), EvidencePool::kVotesPerKey);
  }
  {
    SCOPED_TRACE("a vote by a key with counted burning evidence is redundant");
    EvidencePool pool;
    const Evidence e = double_vote({key(1)}, 10);
    ASSERT_TRUE(pool.check_evidence(e, burns(e, 5), true, 0, v));
    EXPECT_TRUE(pool.vote_is_redundant(key(1), data(40, 41), true, 0));
    EXPECT_FALSE(pool.vote_is_redundant(key(2), data(40, 41), true, 0));
    pool.process_block(vote({key(2)}, data(40, 41)), params(), true, 0, v);
    // For key(2) the reason is another one than for key(1): it has no evidence, but this very vote
    // is now on record.
    EXPECT_TRUE(pool.vote_is_redundant(key(2), data(40, 41), true, 0));
  }
}

TEST(ConflictingVotes, PastTheGlobalBoundTheOldestEpochGoesEverywhere) {
  EvidencePool pool;
  const ValidatorSet none;
  // 10,000 keys with ten epochs each fill the record to its bound.
  for (uint64_t t = 1; t <= 10; ++t)
    for (uint32_t k = 0; k < 10'000; ++k)
      pool.process_block(vote({key(k)}, data(t - 1, t)), params(), true, 0, none);
  ASSERT_EQ(pool.recorded_votes(), EvidencePool::kRecordedVotes);
  pool.process_block(vote({key(5)}, data(10, 11)), params(), true, 0, none);
  // The extra vote makes 100,001. All 10,000 votes of epoch 1 then go, not just one, which leaves
  // 90,001.
  EXPECT_EQ(pool.recorded_votes(), EvidencePool::kRecordedVotes + 1 - 10'000);
  // Key 5 gained epoch 11 and lost epoch 1, so it is back at ten; key 6 only lost one.
  EXPECT_EQ(pool.votes_of(key(5)), 10u);
  EXPECT_EQ(pool.votes_of(key(6)), 9u);
}

}  // namespace
}  // namespace tallwick::node
