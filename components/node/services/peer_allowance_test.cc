/*
 * Drives the allowances, the record table and the reachability state with made-up times, so that
 * no test waits or depends on a real clock. Cases often sit on an edge: one step before a limit or
 * a window's end, then the step that crosses it. Monotonic times are offsets from t0, and unix
 * times are plain second counts.
 */
#include "components/node/services/peer_allowance.h"

#include <gtest/gtest.h>

namespace tallwick::node {
namespace {

using namespace std::chrono_literals;

const MonoTime t0{};

TEST(PeerAllowanceBuckets, StartFullThenRefillAtTheirRate) {
  struct Case {
    PeerAllowance::Bucket bucket;
    uint64_t capacity;
    // The time in which one token comes back, 1 s divided by the rate: 2,000 a second gives 500
    // us.
    std::chrono::nanoseconds one_token;
  };
  const Case cases[] = {{PeerAllowance::Votes, 1'000, 10ms},
                        {PeerAllowance::FinalityVotes, 60'000, 500us},
                        {PeerAllowance::EvidenceChecks, 64, 1s},
                        {PeerAllowance::FinalityChecks, 60'000, 10ms},
                        {PeerAllowance::UnaskedAddresses, 100, 1s}};
  for (const Case& c : cases) {
    PeerAllowance a(t0);
    uint64_t taken = 0;
    while (a.take_token(c.bucket, t0)) ++taken;
    EXPECT_EQ(taken, c.capacity) << int(c.bucket);
    // At 100 a second, 9,999,999 ns give 999,999,900 billionths, just short of a token. The
    // refused call keeps them, so one more nanosecond completes the token below.
    EXPECT_FALSE(a.take_token(c.bucket, t0 + c.one_token - 1ns)) << int(c.bucket);
    EXPECT_TRUE(a.take_token(c.bucket, t0 + c.one_token)) << int(c.bucket);
    EXPECT_FALSE(a.take_token(c.bucket, t0 + c.one_token)) << int(c.bucket);
    // A clock read earlier than the last refill adds nothing.
    EXPECT_FALSE(a.take_token(c.bucket, t0)) << int(c.bucket);
  }
}

TEST(PeerAllowanceBuckets, RefillStopsAtCapacity) {
  PeerAllowance a(t0);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(a.take_evidence_token(t0));
  // A day at 1 a second would bring 86,400 tokens, yet only the 64 of the capacity are there.
  uint64_t taken = 0;
  while (a.take_evidence_token(t0 + 24h)) ++taken;
  EXPECT_EQ(taken, 64u);
}

TEST(PeerAllowanceWindows, ChargeWithinSixtySecondsThenRestart) {
  PeerAllowance a(t0, 1'000);
  EXPECT_TRUE(a.charge_serving(1'000, PeerAllowance::kServingLimit));
  EXPECT_FALSE(a.charge_serving(1'059, 1));  // the limit is passed; the bytes stay counted
  EXPECT_EQ(a.serving().charged, PeerAllowance::kServingLimit + 1);
  EXPECT_TRUE(a.charge_serving(1'060, 5));  // a new window
  EXPECT_EQ(a.serving().charged, 5u);
  EXPECT_EQ(a.serving().start, 1'060u);
  EXPECT_EQ(a.last_seen(), 1'060u);

  EXPECT_TRUE(a.charge_transactions(2'000, PeerAllowance::kTxLimit - 10));
  // Lands exactly on the limit, so the next byte fails until 2,060, 60 s after the window began.
  EXPECT_TRUE(a.charge_transactions(2'010, 10));
  EXPECT_FALSE(a.charge_transactions(2'020, 1));
  EXPECT_TRUE(a.charge_transactions(2'060, 1));
}

TEST(PeerAllowanceCounters, WrapOnTheEleventhAndTwentyFirst) {
  PeerAllowance a(t0);
  // The second round shows that each count starts again from zero after its wrap.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(a.note_bad_signature());
    EXPECT_TRUE(a.note_bad_signature());
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(a.note_invalid_item());
    EXPECT_TRUE(a.note_invalid_item());
  }
}

TEST(PeerAllowanceCounters, SixSyncRestartsAnHour) {
  PeerAllowance a(t0);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(a.allow_sync_restart(10'000 + i));
  EXPECT_FALSE(a.allow_sync_restart(10'100));
  // 3,599 s after the first restart, still the same window; the refusal before it did not move its
  // start.
  EXPECT_FALSE(a.allow_sync_restart(13'599));
  EXPECT_TRUE(a.allow_sync_restart(13'600));  // a new window
}

TEST(AllowanceKeys, InboundByIpOutboundByAddress) {
  const auto in = wire::SocketAddr::parse("10.1.2.3:4000").value();
  EXPECT_EQ(allowance_key(in, true), wire::SocketAddr::parse("10.1.2.3:0").value());
  EXPECT_EQ(allowance_key(in, false), in);
  const auto mapped = wire::SocketAddr::parse("[::ffff:10.1.2.3]:4000").value();
  EXPECT_EQ(allowance_key(mapped, true), wire::SocketAddr::parse("10.1.2.3:0").value());
  const auto v6 = wire::SocketAddr::parse("[2001:db8::1]:4000").value();
  EXPECT_EQ(allowance_key(v6, true), wire::SocketAddr::parse("[2001:db8::1]:0").value());
}

// A different address for each i below 2^24, with port 0 as an inbound key has.
wire::SocketAddr nth(uint32_t i) {
  return wire::SocketAddr::v4({10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}, 0);
}

TEST(AllowanceTableUpkeep, SharedRecordAndTheCap) {
  AllowanceTable t;
  auto first = t.acquire(nth(0), t0, 100);
  auto again = t.acquire(nth(0), t0, 100);
  EXPECT_EQ(first.get(), again.get());  // two connections from one IP share one record
  // Only the table may hold record 0 from here on, or the idle sweep would spare it.
  again.reset();
  first.reset();

  // Full of idle records, one of them held: the idle unheld ones go.
  std::shared_ptr<PeerAllowance> held;
  for (uint32_t i = 1; i < AllowanceTable::kMaxRecords; ++i) {
    auto r = t.acquire(nth(i), t0, 100);
    if (i == 7) held = r;
  }
  ASSERT_EQ(t.size(), AllowanceTable::kMaxRecords);
  (void)t.acquire(nth(90'000), t0, 100 + AllowanceTable::kIdle);
  // At 3,700 the records seen at 100 are idle for exactly the hour. Left are the held one and the
  // new one.
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.contains(nth(7)));

  // Full of recent records: the oldest seen go until 4,095 remain, held or not.
  AllowanceTable u;
  // Seen 5,100 s before the last acquire, so idle, but spared by the first pass as it is held; the
  // second pass drops it as the oldest.
  auto oldest = u.acquire(nth(0), t0, 5'000);
  for (uint32_t i = 1; i < AllowanceTable::kMaxRecords; ++i) (void)u.acquire(nth(i), t0, 10'000 + i % 10);
  (void)u.acquire(nth(90'000), t0, 10'100);
  // One record went, leaving 4,095, and the new one fills the table again.
  EXPECT_EQ(u.size(), AllowanceTable::kMaxRecords);
  EXPECT_FALSE(u.contains(nth(0)));
  EXPECT_TRUE(u.contains(nth(1)));
  EXPECT_TRUE(u.contains(nth(90'000)));
  EXPECT_TRUE(oldest->take_token(PeerAllowance::Votes, t0));  // its holder keeps using it
}

TEST(Reachability, ChecksDueAndOutcomes) {
  using F = wire::SocketAddr::Family;
  ReachabilityState r;
  EXPECT_TRUE(r.check_due(F::V4, 1'000));  // never checked
  r.record(F::V4, false, 1'000);
  EXPECT_EQ(r.v4.failures, 1);
  EXPECT_FALSE(r.check_due(F::V4, 1'599));
  EXPECT_TRUE(r.check_due(F::V4, 1'600));  // one failure: again after 600 s
  r.record(F::V4, true, 1'600);
  EXPECT_TRUE(r.port_reachable(F::V4));
  // 600 s after a success is too soon: the short wait applies only after a single failure.
  EXPECT_FALSE(r.check_due(F::V4, 2'200));
  EXPECT_TRUE(r.check_due(F::V4, 5'200));
  // One failure leaves the state as it was; the second clears it.
  r.record(F::V4, false, 5'200);
  EXPECT_TRUE(r.port_reachable(F::V4));
  r.record(F::V4, false, 5'300);
  EXPECT_FALSE(r.port_reachable(F::V4));
  EXPECT_FALSE(r.check_due(F::V4, 5'900 + 600));  // two failures: only hourly
  // A check at time 0 is recorded as 1 so it never reads as "never".
  r.record(F::V6, true, 0);
  EXPECT_EQ(r.v6.last_check, 1u);
  // The mapped state counts for IPv4 only.
  r.v4.state = ReachabilityEntry::Mapped;
  r.v6.state = ReachabilityEntry::Mapped;
  EXPECT_TRUE(r.port_reachable(F::V4));
  EXPECT_FALSE(r.port_reachable(F::V6));
  // The count stops at 255 instead of wrapping to 0, which would read as no failures.
  for (int i = 0; i < 300; ++i) r.record(F::V6, false, 10);
  EXPECT_EQ(r.v6.failures, 255);
  EXPECT_EQ(ReachabilityState::family_of(wire::SocketAddr::parse("[::ffff:1.2.3.4]:1").value()), F::V4);
  EXPECT_EQ(ReachabilityState::family_of(wire::SocketAddr::parse("[2001:db8::1]:1").value()), F::V6);
}

}  // namespace
}  // namespace tallwick::node
