// The node's proof-of-work check contexts: at most one new RandomX seed a
// minute for blocks from peers, and each recorded result replayed once.
#include "components/node/store/pow_contexts.h"

#include <gtest/gtest.h>

#include "components/common/hash.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node::chain {
namespace {

using consensus::BlockRuleError;
using consensus::PowEngines;
using Clock = SeedAllowance::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The largest 256-bit value, so a check against it cannot fail for lack of work.
const uint256_t kAnyHash = ~uint256_t(0);
const Bytes kBlob = {'t', 'l', 'w', 'k', ' ', 'b', 'l', 'o', 'b'};

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  // The function reads this object at each call, so a test moves time by setting now, and the
  // clock must outlive the check using it.
  NodePowCheck::Now fn() {
    return [this] { return now; };
  }
};

uint64_t machines_built(SharedPow& pow) {
  return pow.engines.with_lock([](PowEngines& e) { return e.machines_built(); });
}

// Written out rather than taken from seed_allowance_used_up(), so a change to the message fails
// these tests.
const BlockRuleError kUsedUp =
    BlockRuleError::pow_engine("the allowance for RandomX caches for new seeds is used up");

TEST(NodePowCheck, OneNewSeedAMinute) {
  SharedPow pow(PowEngines::new_(1, 2));
  FakeClock clock;
  NodePowCheck check(pow, clock.fn());
  ASSERT_TRUE(check.check_randomx(filled(1), kBlob, kAnyHash));
  // A second unknown seed within the minute is refused without building anything.
  clock.now += seconds(59);
  auto refused = check.check_randomx(filled(2), kBlob, kAnyHash);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUsedUp);
  EXPECT_EQ(refused.error().text(),
            "the proof-of-work engine failed: the allowance for RandomX caches for new seeds is used up");
  // Still one machine: the refusal came before the engines were asked to build.
  EXPECT_EQ(machines_built(pow), 1u);
  // Now exactly 60 s after the first grant, which is enough; the refused try at 59 s did not
  // restart the minute.
  clock.now += seconds(1);
  EXPECT_TRUE(check.check_randomx(filled(2), kBlob, kAnyHash));
  EXPECT_EQ(machines_built(pow), 2u);
}

TEST(NodePowCheck, AHeldSeedNeverTouchesTheAllowance) {
  SharedPow pow(PowEngines::new_(2, 2));
  FakeClock clock;
  NodePowCheck check(pow, clock.fn());
  const Clock::time_point admitted = clock.now;
  ASSERT_TRUE(check.randomx_vm(filled(1)));
  clock.now = admitted + seconds(1);
  ASSERT_TRUE(check.check_randomx(filled(1), kBlob, kAnyHash));
  // Measured from the first admission, not from the later use.
  clock.now = admitted + milliseconds(60'500);
  // This is 60.5 s after the admission but only 59.5 s after the use at 1 s, so it would be
  // refused if using a held seed took the allowance.
  EXPECT_TRUE(check.randomx_vm(filled(2)));
}

TEST(NodePowCheck, TheAllowanceIsSharedByEveryCheck) {
  SharedPow pow(PowEngines::new_(2, 2));
  FakeClock clock;
  NodePowCheck first(pow, clock.fn());
  // The two contexts have nothing in common but the SharedPow, so a refusal of the second shows
  // that the allowance lives there.
  NodePowCheck second(pow, clock.fn());
  ASSERT_TRUE(first.randomx_vm(filled(1)));
  auto r = second.randomx_vm(filled(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUsedUp);
}

TEST(NodePowCheck, RecordsOnlyHashesThatMeetTheTarget) {
  SharedPow pow(PowEngines::new_(1, 2));
  NodePowCheck check(pow);
  auto hit = check.check_randomx(filled(1), kBlob, kAnyHash);
  ASSERT_TRUE(hit && *hit);
  // The seed is already held, so this lookup needs no allowance even though no time has passed to
  // speak of.
  const Hash32 real = check.randomx_vm(filled(1)).value()->hash(kBlob);
  EXPECT_EQ(**hit, real);
  ASSERT_EQ(check.records().size(), 1u);
  EXPECT_EQ(check.records()[0], (PowCheckRecord{filled(1), common::hash::sha256(kBlob), kAnyHash, real}));

  // Target 0 makes the check fail after hashing, before a record is added, so the count below
  // stays at 1.
  auto miss = check.check_randomx(filled(1), kBlob, uint256_t(0));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), BlockRuleError::of(BlockRuleError::Kind::InsufficientWork));
  EXPECT_EQ(check.records().size(), 1u);
}

TEST(NodePowReplay, ARecordIsUsedOnceAndMatchedOnItsWholeKey) {
  SharedPow pow(PowEngines::new_(1, 2));
  NodePowReplay replay(pow);
  const Hash32 seed = filled(1);
  const Hash32 real = replay.randomx_vm(seed).value()->hash(kBlob);
  // A hash no engine gives for this blob: answering it proves nothing was hashed.
  const Hash32 planted = filled(0xee);
  const Hash32 digest = common::hash::sha256(kBlob);
  // One less than kAnyHash, so the third record below differs from the wanted key in its target
  // alone.
  const uint256_t target = kAnyHash - 1;
  // The first three records each differ from the key in one field and stand ahead of the match, so
  // a comparison that left out a field would return 0xa0, 0xa1 or 0xa2 instead of the planted
  // hash.
  pow.recorded.with_lock([&](std::deque<PowCheckRecord>& queue) {
    queue = {
        {filled(2), digest, target, filled(0xa0)},                     // another seed
        {seed, common::hash::sha256(Bytes{1}), target, filled(0xa1)},  // another blob
        {seed, digest, kAnyHash, filled(0xa2)},                        // another target
        {seed, digest, target, planted},
    };
  });
  const auto kept = [&] {
    return pow.recorded.with_lock([](std::deque<PowCheckRecord>& q) { return q.size(); });
  };
  EXPECT_EQ(*replay.check_randomx(seed, kBlob, target).value(), planted);
  EXPECT_EQ(kept(), 3u);
  // The record is gone: the same check now hashes.
  EXPECT_EQ(*replay.check_randomx(seed, kBlob, target).value(), real);
  // A result hashed during replay goes to answered() and not back into the queue, so the three
  // decoys are all that is left.
  EXPECT_EQ(kept(), 3u);
  ASSERT_EQ(replay.answered().size(), 2u);
  EXPECT_EQ(replay.answered()[1], (PowCheckRecord{seed, digest, target, real}));
}

TEST(NodePowReplay, AMissedTargetFailsAgainAndIsNotRecorded) {
  SharedPow pow(PowEngines::new_(1, 2));
  NodePowCheck check(pow);
  ASSERT_FALSE(check.check_randomx(filled(1), kBlob, uint256_t(0)));
  // The failed check left no record, so an empty list is appended and the replay below has to hash
  // for itself.
  pow.recorded.with_lock([&](std::deque<PowCheckRecord>& queue) {
    keep_records(queue, check.take_records());
    EXPECT_TRUE(queue.empty());
  });
  NodePowReplay replay(pow);
  auto r = replay.check_randomx(filled(1), kBlob, uint256_t(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BlockRuleError::of(BlockRuleError::Kind::InsufficientWork));
  EXPECT_TRUE(replay.answered().empty());
}

TEST(NodePowReplay, TheQueueKeepsTheNewestSixteen) {
  std::deque<PowCheckRecord> queue;
  // Seeds 0 to 19 go in one at a time; from the 17th on, each call drops one from the front, so 0
  // to 3 are gone and 4 is the oldest.
  for (uint8_t i = 0; i < 20; ++i) keep_records(queue, {{filled(i), {}, 0, {}}});
  ASSERT_EQ(queue.size(), kKeptPowRecords);
  EXPECT_EQ(queue.front().seed, filled(4));
  EXPECT_EQ(queue.back().seed, filled(19));
}

TEST(NodePowEngines, TheChainKeepsFiveMachinesAndASpareOfOne) {
  Chain c = testing::memory_chain();
  const auto capacities = [](Guarded<PowEngines>& engines) {
    return engines.with_lock(
        [](PowEngines& e) { return std::pair(e.randomx_capacity(), e.kawpow_capacity()); });
  };
  using Capacities = std::pair<uint64_t, uint64_t>;
  // The pairs give the RandomX capacity first, then the KawPoW one.
  EXPECT_EQ(capacities(c.pow_engines().engines), Capacities(5, 2));
  EXPECT_EQ(capacities(c.spare_pow_engines().engines), Capacities(1, 2));
  EXPECT_TRUE(c.pow_engines().recorded.with_lock([](std::deque<PowCheckRecord>& q) { return q.empty(); }));
}

}  // namespace
}  // namespace tallwick::node::chain
