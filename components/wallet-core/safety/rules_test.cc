/*
 * Drives the payment rules of SafetyState with literal clocks: the chain time sits in the state
 * and the wall clock is passed in as now, so a test can move the two apart at will. A test builds
 * a state, calls rules on it one after another, and checks both the verdict and what the call left
 * in the lists. Holds, scheduled entries and ids from earlier calls feed the later expectations,
 * so the order of lines within a test matters. The last test covers the refusal texts alone.
 */
#include <gtest/gtest.h>

#include <optional>

#include "components/wallet-core/safety/state.h"

namespace tallwick::wallet_core::safety {
namespace {

using K = SafetyError::Kind;
constexpr uint64_t T0 = 1'700'000'000;
// Base units in one coin: amounts print with eight decimals, so 6 * kCoin reads 6.00000000.
constexpr uint64_t kCoin = 100'000'000;

// Stands for a recipient: equal bytes give equal hashes, so lock(1) twice is the same destination
// and lock(2) another one.
Hash32 lock(uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

// Leaves the default limits of 1,000 and 100 coins in force and sets no pause; a chain time of 0
// here means a wallet that has not synced.
SafetyState synced(uint64_t chain_time) {
  SafetyState s;
  s.chain_time = chain_time;
  return s;
}

// Wall clock against chain time, the pause and the 24-hour wait: each row
// either admits (and stamps the hold with the given time) or refuses.
TEST(SafetyClock, AdmissionTable) {
  enum class Op { Send, Scheduled };
  struct Case {
    const char* name;
    uint64_t chain_time;
    uint64_t now;
    std::optional<uint64_t> paused_until;
    Op op;
    uint64_t ready_at;  // Scheduled: the entry's ready time
    std::optional<K> refused;
    uint64_t stamped;  // admitted: the hold's time
  };
  // The stamp is the wall time held between the chain time and two hours past it: five days ahead
  // gives T0 + 7,200, five days behind gives T0. Where a pause coincides with a missing sync or a
  // finished wait, the pause is the reason reported.
  const Case cases[] = {
      {"in step", T0, T0, {}, Op::Send, 0, {}, T0},
      {"wall an hour ahead", T0, T0 + 3'600, {}, Op::Send, 0, {}, T0 + 3'600},
      {"wall two hours ahead", T0, T0 + 7'200, {}, Op::Send, 0, {}, T0 + 7'200},
      {"wall days ahead is capped", T0, T0 + 5 * kDay, {}, Op::Send, 0, {}, T0 + 7'200},
      {"wall behind the chain", T0, T0 - 5 * kDay, {}, Op::Send, 0, {}, T0},
      {"wall clock unreadable", T0, 0, {}, Op::Send, 0, {}, T0},
      {"never synced", 0, T0, {}, Op::Send, 0, K::NotSynced, 0},
      {"never synced and paused", 0, T0, kNever, Op::Send, 0, K::PausedAfterReset, 0},
      {"paused, neither clock there", T0, T0, T0 + kDay, Op::Send, 0, K::PausedAfterReset, 0},
      {"paused, wall there, chain not", T0, T0 + kDay, T0 + kDay, Op::Send, 0, K::PausedAfterReset, 0},
      {"paused, chain there, wall not", T0 + kDay, T0, T0 + kDay, Op::Send, 0, K::PausedAfterReset, 0},
      {"pause over by both clocks", T0 + kDay, T0 + kDay, T0 + kDay, Op::Send, 0, {}, T0 + kDay},
      {"wait ends exactly now", T0 + kDay, T0 + kDay, {}, Op::Scheduled, T0 + kDay, {}, T0 + kDay},
      {"wall a second early",
       T0 + kDay,
       T0 + kDay - 1,
       {},
       Op::Scheduled,
       T0 + kDay,
       K::ScheduledNotReady,
       0},
      {"chain a second early",
       T0 + kDay - 1,
       T0 + kDay,
       {},
       Op::Scheduled,
       T0 + kDay,
       K::ScheduledNotReady,
       0},
      {"wall days ahead, chain early",
       T0,
       T0 + 10 * kDay,
       {},
       Op::Scheduled,
       T0 + kDay,
       K::ScheduledNotReady,
       0},
      {"ready but paused", T0 + kDay, T0 + kDay, kNever, Op::Scheduled, T0 + kDay, K::PausedAfterReset, 0},
  };
  // The ASSERT macros return from the whole test, so a row that fails one also keeps the rows
  // after it from running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SafetyState s = synced(c.chain_time);
    s.paused_until = c.paused_until;
    if (c.op == Op::Send) {
      // One coin to a known recipient with no history stays far below both default limits, which
      // leaves the clocks and the pause as the only grounds for refusal.
      auto r = s.admit_send(kCoin, lock(1), true, c.now, 0);
      if (c.refused) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.refused);
        EXPECT_TRUE(s.spends.empty());
      } else {
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(s.spends.size(), 1u);
        EXPECT_EQ(s.spends[0].time, c.stamped);
      }
    } else {
      // Puts the entry straight into the list instead of calling schedule_send, so a row can
      // choose its ready time. The subtraction needs ready_at to be at least a day, which holds
      // for the Scheduled rows; Send rows carry 0 and don't get here.
      s.scheduled.push_back({7, "addr", kCoin, c.ready_at - kDay, c.ready_at});
      auto r = s.admit_scheduled_send(7, kCoin, lock(1), c.now, 0);
      if (c.refused) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.refused);
        // A refused attempt must leave the entry in place, or the user would lose the scheduled
        // payment.
        ASSERT_EQ(s.scheduled.size(), 1u);
        EXPECT_TRUE(s.spends.empty());
      } else {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->first.id, 7u);
        EXPECT_TRUE(s.scheduled.empty());
        ASSERT_EQ(s.spends.size(), 1u);
        EXPECT_EQ(s.spends[0].time, c.stamped);
        // A payment that has served its wait is held as known, so it does not add to the total
        // sent to new recipients.
        EXPECT_TRUE(s.spends[0].known);
      }
    }
  }
}

TEST(SafetyClock, TimeStepNeedsBothClocks) {
  SafetyState s = synced(T0);
  // All four delayed changes fall due at the same second. The two limit changes carry no limits at
  // all, which loosens the defaults and is why they have to wait.
  s.pending = PendingChange{{std::nullopt, std::nullopt}, T0 + kDay};
  s.usd.pending = UsdPendingChange{{std::nullopt, std::nullopt}, T0 + kDay};
  s.usd.feed_off_at = T0 + kDay;
  s.xmr_own_node_pending = PendingXmrNode{"http://node", T0 + kDay};
  s.catch_up(T0 + 30 * kDay);  // the wall clock alone is not enough
  EXPECT_TRUE(s.pending && s.usd.pending && s.usd.feed_off_at && s.xmr_own_node_pending);
  s.chain_time = T0 + kDay;
  // Both clocks now stand exactly on the due time, which is enough: the comparison includes the
  // boundary.
  s.catch_up(T0 + kDay);
  EXPECT_FALSE(s.pending || s.usd.pending || s.usd.feed_off_at || s.xmr_own_node_pending);
  // A default-built SafetySettings has no limits, unlike the settings a new SafetyState starts
  // with, so equality here proves that the pending change replaced them.
  EXPECT_EQ(s.settings, (SafetySettings{}));
  EXPECT_EQ(s.usd.settings, (UsdSettings{}));
  EXPECT_TRUE(s.usd.feed_off);
  EXPECT_EQ(s.xmr_own_node, "http://node");
}

TEST(SafetyClock, SpendsKeptTwoDaysFromCappedNow) {
  SafetyState s = synced(T0);
  const uint64_t p = T0;  // capped now
  // An entry exactly 172,800 seconds old is kept and one a second older is dropped. The USD list
  // below holds the same pair in reverse order, so the survivor is not simply the first entry.
  s.spends = {{1, p - kKeepSpends, 1, {}, false}, {2, p - kKeepSpends - 1, 1, {}, false}};
  s.usd.spends = {{3, p - kKeepSpends - 1, 1, {}, false}, {4, p - kKeepSpends, 1, {}, false}};
  s.catch_up(T0);
  ASSERT_EQ(s.spends.size(), 1u);
  EXPECT_EQ(s.spends[0].id, 1u);
  ASSERT_EQ(s.usd.spends.size(), 1u);
  EXPECT_EQ(s.usd.spends[0].id, 4u);
  // A wall clock days ahead prunes at most two hours early.
  s.spends.push_back({5, T0 + kAheadOfChain - kKeepSpends, 1, {}, false});
  // The cap turns ten days ahead into T0 + 7,200, so the cutoff is T0 - 165,600. Entry 5 lies
  // exactly on it and stays, while entry 1 at T0 - 172,800 goes.
  s.catch_up(T0 + 10 * kDay);
  ASSERT_EQ(s.spends.size(), 1u);
  EXPECT_EQ(s.spends[0].id, 5u);
}

TEST(SafetyRules, DailyLimitAndLargePaymentRule) {
  SafetyState s = synced(T0);
  s.settings = {10 * kCoin, 5 * kCoin};
  // Exactly reaching the limit is admitted; one unit more tells what is left.
  ASSERT_TRUE(s.admit_send(4 * kCoin, lock(1), true, T0, 0));
  // 4 coins are held already, so 6 coins and one unit would pass the limit of 10, and the refusal
  // reports 10 - 4 = 6 coins left.
  auto over = s.admit_send(6 * kCoin + 1, lock(1), true, T0, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SafetyError::over_limit(6 * kCoin));
  EXPECT_EQ(over.error().text(),
            "this would go over your sending limit; you can still send 6.00000000 TLWK in the next 24 hours");
  // The history figure counts when it is above the state's own count.
  auto hist = s.check_own_send(2 * kCoin, lock(1), true, T0, 9 * kCoin);
  ASSERT_FALSE(hist);
  EXPECT_EQ(hist.error().left, 1 * kCoin);
  // Large to a new recipient: 4 (known, other) does not count; 1 + 4 new reaches 5.
  ASSERT_TRUE(s.admit_send(1 * kCoin, lock(2), false, T0, 0));
  // The total for new recipients runs across different addresses, and reaching the threshold
  // already refuses, unlike the daily limit. The day's total would be 4 + 1 + 4 = 9 of 10, so only
  // the large-payment rule can object.
  auto large = s.admit_send(4 * kCoin, lock(3), false, T0, 0);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, K::LargeToNewAddress);
  EXPECT_TRUE(s.admit_send(4 * kCoin, lock(3), true, T0, 0));
  // Ids start at 1 and the three admitted sends took 1 to 3; the refusals and the bare check used
  // none.
  EXPECT_EQ(s.next_id, 4u);
  // Off rules never refuse.
  SafetyState off = synced(T0);
  off.settings = {};
  // The amount plus the history would overflow 64 bits, and with no limits set that must not turn
  // into a refusal.
  EXPECT_TRUE(off.admit_send(UINT64_MAX, lock(1), false, T0, UINT64_MAX));
}

TEST(SafetyRules, TwoSixtyCoinPaymentsToOneNewAddress) {
  SafetyState s = synced(T0);
  ASSERT_TRUE(s.admit_send(60 * kCoin, lock(9), false, T0, 0));
  // 60 coins alone stay under the default threshold of 100, but 60 + 60 = 120 do not, so splitting
  // a payment does not avoid the wait.
  auto second = s.admit_send(60 * kCoin, lock(9), false, T0 + 60, 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, K::LargeToNewAddress);
  // A day later the first no longer counts.
  s.chain_time = T0 + kDay + 60;
  EXPECT_TRUE(s.admit_send(60 * kCoin, lock(9), false, T0 + kDay + 60, 0));
}

TEST(SafetyRules, ScheduledPaymentLifecycle) {
  SafetyState s = synced(T0);
  s.settings = {10 * kCoin, 1 * kCoin};
  // 8 coins are well over the large-payment threshold of 1, yet scheduling accepts them because
  // the entry itself serves the 24-hour wait.
  auto sch = s.schedule_send("tlwk1x", 8 * kCoin, T0 - 100, 0);  // wall behind: ready from the chain
  ASSERT_TRUE(sch);
  EXPECT_EQ(sch->created_at, T0);
  EXPECT_EQ(sch->ready_at, T0 + kDay);
  // It counts against the limit from the moment it is scheduled.
  auto full = s.admit_send(3 * kCoin, lock(1), true, T0, 0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().left, 2 * kCoin);
  s.chain_time = T0 + kDay;
  // At send time it no longer counts in the window; a history figure over
  // the limit refuses it and puts it back at the end of the list.
  s.scheduled.insert(s.scheduled.begin(), ScheduledSend{50, "other", 1, T0 - 2 * kDay, T0});
  auto refused = s.admit_scheduled_send(sch->id, 8 * kCoin, lock(4), T0 + kDay, 9 * kCoin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::OverLimit);
  ASSERT_EQ(s.scheduled.size(), 2u);
  EXPECT_EQ(s.scheduled.back().id, sch->id);
  auto sent = s.admit_scheduled_send(sch->id, 8 * kCoin, lock(4), T0 + kDay, 0);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->first, *sch);
  // Admission took the entry out of the list, so the same id can't be sent a second time.
  EXPECT_EQ(s.admit_scheduled_send(sch->id, 1, lock(4), T0 + kDay, 0).error().kind, K::ScheduledNotFound);
  // Abandoning it puts the entry back once.
  s.restore_scheduled_send(sent->first, sent->second);
  s.restore_scheduled_send(sent->first, sent->second);
  EXPECT_EQ(std::count(s.scheduled.begin(), s.scheduled.end(), *sch), 1);
  // The hold has to go as well, or the 8 coins would count twice, once as a hold and once as a
  // scheduled entry.
  EXPECT_TRUE(
      std::none_of(s.spends.begin(), s.spends.end(), [&](const Spend& x) { return x.id == sent->second; }));
}

TEST(SafetyRules, ResetStatePausesUntilADayAfterSync) {
  SafetyState s = SafetyState::reset({3, 1, 3});
  // The plan numbers come out sorted and without the duplicate 3.
  EXPECT_EQ(s.ended_plans, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(s.admit_send(1, lock(1), true, T0, 0).error(), SafetyError::paused(kNever));
  EXPECT_EQ(SafetyError::paused(kNever).text(),
            "sending is paused for 24 hours because the safety settings were reset");
  s.apply_chain_time(0, false);  // a batch that leaves the chain time at 0 changes nothing
  EXPECT_EQ(s.paused_until, kNever);
  s.apply_chain_time(T0, false);
  EXPECT_EQ(s.paused_until, T0 + kDay);
  // The flag drops once the end of the pause is fixed.
  EXPECT_FALSE(s.pause_from_sync);
  s.apply_chain_time(T0 - 50, false);  // only a reorganisation lowers it
  EXPECT_EQ(s.chain_time, T0);
  s.apply_chain_time(T0 - 50, true);
  EXPECT_EQ(s.chain_time, T0 - 50);
  s.apply_chain_time(0, true);  // a reorganised chain that gives no time keeps the one there
  EXPECT_EQ(s.chain_time, T0 - 50);
  EXPECT_EQ(s.admit_send(1, lock(1), true, T0 + kDay - 1, 0).error().kind, K::PausedAfterReset);
  s.chain_time = T0 + kDay;
  EXPECT_TRUE(s.admit_send(1, lock(1), true, T0 + kDay, 0));
}

TEST(SafetySwaps, HandOutLimits) {
  SafetyState s = synced(T0);
  // Ten hand-outs, one second apart, use up kMaxSwapsPerDay.
  for (uint32_t n = 0; n < 10; ++n) ASSERT_TRUE(s.hand_out_swap_number(n, T0 + n));
  auto eleventh = s.hand_out_swap_number(10, T0 + 20);
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().text(), "too many swaps were set up today; try again tomorrow");
  s.chain_time = T0 + kDay;
  EXPECT_TRUE(s.hand_out_swap_number(10, T0 + kDay));  // the first hand-out left the window
  // Reaches kMaxUnusedSwaps with 500 copies of one number, so entries are counted rather than
  // distinct numbers.
  s.swap_unlocked.assign(500, 1);
  EXPECT_EQ(s.hand_out_swap_number(11, T0 + kDay).error().kind, K::TooManyUnusedSwaps);

  SafetyState t;
  t.swap_unlocked = {3, 9, 7, 8};
  // Taking 7 also discards the unlocked 3 below it, keeps 9 and 8 in their order and moves the
  // next number to 8. Only 7 itself becomes locked.
  t.take_swap_number(7);
  EXPECT_EQ(t.swap_unlocked, (std::vector<uint32_t>{9, 8}));
  EXPECT_EQ(t.swap_next, 8u);
  // The largest number has no successor; the next number stays at the maximum instead of wrapping
  // to 0, which would hand out old numbers again.
  t.take_swap_number(UINT32_MAX);
  EXPECT_EQ(t.swap_next, UINT32_MAX);
  EXPECT_EQ(t.swap_locked, (std::vector<uint32_t>{7, UINT32_MAX}));
}

TEST(SafetyState, OwnMoneroNode) {
  SafetyState s = synced(T0);
  EXPECT_EQ(s.set_xmr_own_node("http://a", T0 - 50), T0 + kDay);
  // Asking again for the same address keeps the first due time, so repeating the request does not
  // restart the wait. Passing no address, as below, drops the pending change at once.
  EXPECT_EQ(s.set_xmr_own_node("http://a", T0 + 10), T0 + kDay);
  EXPECT_EQ(s.set_xmr_own_node(std::nullopt, T0), std::nullopt);
  EXPECT_FALSE(s.xmr_own_node_pending);
}

TEST(SafetyState, MergeKeepsTheStricterSide) {
  SafetyState mine = SafetyState::reset({});
  SafetyState old = synced(T0);
  old.settings = {std::nullopt, 5};
  old.usd.settings = {7, std::nullopt};
  old.claims = {"code"};
  old.finality_mark = FinalityMark{9, 4};
  old.swap_next = 40;
  old.swap_locked = {5};
  old.swap_unlocked = {5, 6};
  old.usd.signed_ = {{"BTC", lock(1)}};
  old.spends = {{1, T0, 1, {}, false}};
  mine.finality_mark = FinalityMark{3, 8};
  mine.swap_unlocked = {2};
  mine.merge(old);
  // A limit that is set beats none, and the smaller of two wins, so the daily limit comes from one
  // side and the large-payment limit from the other.
  EXPECT_EQ(mine.settings, (SafetySettings{kDefaultDailyLimit, 5}));
  EXPECT_EQ(mine.usd.settings, (UsdSettings{7, kDefaultUsdLargeSend}));
  EXPECT_EQ(mine.claims, (std::vector<std::string>{"code"}));
  // The two members are raised separately: {9, 4} and {3, 8} give {9, 8}, a pair that neither side
  // held.
  EXPECT_EQ(mine.finality_mark, (FinalityMark{9, 8}));
  EXPECT_EQ(mine.swap_next, 40u);
  EXPECT_EQ(mine.swap_locked, (std::vector<uint32_t>{5}));
  // 5 is locked and therefore not unlocked as well; of 2, 5 and 6 only the number above it
  // remains.
  EXPECT_EQ(mine.swap_unlocked, (std::vector<uint32_t>{6}));
  EXPECT_EQ(mine.usd.signed_.size(), 1u);
  // Holds of the other copy are not carried over, and the pause of the reset state outlasts the
  // merge.
  EXPECT_TRUE(mine.spends.empty());
  EXPECT_EQ(mine.paused_until, kNever);
}

TEST(SafetyError, Texts) {
  // Micro-dollars are cut down to whole dollars, so 12,999,999 shows as $12 and the text does not
  // promise more than is left.
  EXPECT_EQ(
      SafetyError::over_usd_limit(12'999'999).text(),
      "this would go over your daily sending limit for other coins; about $12 can still be sent in the next "
      "24 hours");
  EXPECT_EQ(SafetyError::storage("rename x: No space left on device").text(),
            "could not read or write the safety settings: rename x: No space left on device");
  EXPECT_EQ(SafetyError(K::FileDamaged).text(),
            "the safety settings file is damaged or was changed outside this wallet");
  // Pins the numeric value of the last kind: adding or removing one before it shifts the number
  // and fails here.
  EXPECT_EQ(static_cast<int>(K::Storage), 12);
}

}  // namespace
}  // namespace tallwick::wallet_core::safety
