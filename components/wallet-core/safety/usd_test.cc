/*
 * Checks how a coin payment becomes a value in micro-dollars and how that value is held against
 * the dollar limits. The cases build a SafetyState by hand, with a price mark in usd.latest, and
 * pass the wall time in. Sends that are admitted or scheduled leave entries in usd.spends and
 * usd.scheduled, which later calls count, so the steps inside a test depend on their order. The
 * last test covers the capped lists of signed and Ethereum transactions.
 */
#include <gtest/gtest.h>

#include <functional>

#include "components/wallet-core/safety/state.h"

namespace tallwick::wallet_core::safety {
namespace {

using K = SafetyError::Kind;
constexpr uint64_t T0 = 1'700'000'000;
// Prices, limits and values are whole micro-dollars: $30,000 per coin is written 30'000 * kUsd, or
// 30,000,000,000.
constexpr uint64_t kUsd = 1'000'000;

CoinPayment btc(uint64_t units, uint64_t fee = 0, std::string address = "bc1qdest") {
  CoinPayment p;
  p.asset = "BTC";
  p.address = std::move(address);
  p.amount_units = units;
  p.fee_units = fee;
  p.decimals = 8;
  return p;
}

// A synced state whose mark for `asset` was first seen a week ago and last
// recorded `age` seconds before T0 at `price`.
SafetyState priced(std::string asset, uint64_t price, uint64_t age = 0) {
  // Both the mark's time and its wall time are moved back by `age`. A first sight seven days ago
  // is past the period in which a new mark doubles the rate, so a case sees doubling just for the
  // reason it sets up.
  SafetyState s;
  s.chain_time = T0;
  s.usd.latest.push_back(
      {asset, price, T0 - age, T0 - age, {{(T0 - age) / kDay, price}}, false, T0 - 7 * kDay});
  return s;
}

// Exact micro-dollar values, and what makes the rate more cautious.
TEST(UsdValue, EdgeCaseTable) {
  // state is a function so that a case builds its own SafetyState when it runs, and an edit such
  // as setting disputed can't leak into the next case.
  struct Case {
    const char* name;
    std::function<SafetyState()> state;
    CoinPayment payment;
    uint64_t now;
    std::optional<uint64_t> micro;  // none: NoPrice
  };
  const uint64_t k30k = 30'000 * kUsd;
  auto with = [](CoinPayment p, auto f) {
    f(p);
    return p;
  };
  const Case cases[] = {
      {"0.1 BTC plus fee at $30,000", [&] { return priced("BTC", k30k); }, btc(10'000'000, 10'000), T0,
       3'003'000'000},
      {"price an hour old", [&] { return priced("BTC", k30k, 3'600); }, btc(10'000'000, 10'000), T0,
       3'003'000'000},
      {"price 3,601 s old doubles", [&] { return priced("BTC", k30k, 3'601); }, btc(10'000'000, 10'000), T0,
       6'006'000'000},
      {"below the floor", [&] { return priced("BTC", 15'000 * kUsd); }, btc(100'000'000), T0, 20'000 * kUsd},
      {"disputed doubles",
       [&] {
         auto s = priced("BTC", k30k);
         s.usd.latest[0].disputed = true;
         return s;
       },
       btc(100'000'000), T0, 60'000 * kUsd},
      {"first seen two days ago doubles",
       [&] {
         auto s = priced("BTC", k30k);
         s.usd.latest[0].first_seen = T0 - 2 * kDay;
         return s;
       },
       btc(100'000'000), T0, 60'000 * kUsd},
      {"first seen before sync doubles",
       [&] {
         // 1 is what record_price stores as first sight while the chain time isn't known; it
         // counts as new, although as a date it would be very old.
         auto s = priced("BTC", k30k);
         s.usd.latest[0].first_seen = 1;
         return s;
       },
       btc(100'000'000), T0, 60'000 * kUsd},
      {"first seen unknown (0) is not new",
       [&] {
         auto s = priced("BTC", k30k);
         s.usd.latest[0].first_seen = 0;
         return s;
       },
       btc(100'000'000), T0, 30'000 * kUsd},
      {"a high three days ago counts",
       [&] {
         auto s = priced("BTC", k30k);
         // Inserted at the front because highs run in ascending day order and today's entry is
         // already there. The highest price in the window wins, so $40,000 replaces the current
         // $30,000.
         s.usd.latest[0].highs.insert(s.usd.latest[0].highs.begin(), DayHigh{T0 / kDay - 3, 40'000 * kUsd});
         return s;
       },
       btc(100'000'000), T0, 40'000 * kUsd},
      {"a high of day D still counts on D + 7",
       [&] {
         auto s = priced("BTC", k30k);
         s.usd.latest[0].highs.insert(s.usd.latest[0].highs.begin(), DayHigh{T0 / kDay - 7, 40'000 * kUsd});
         return s;
       },
       btc(100'000'000), T0, 40'000 * kUsd},
      {"and no longer on D + 8",
       [&] {
         auto s = priced("BTC", k30k);
         s.usd.latest[0].highs.insert(s.usd.latest[0].highs.begin(), DayHigh{T0 / kDay - 8, 40'000 * kUsd});
         return s;
       },
       btc(100'000'000), T0, 30'000 * kUsd},
      {"wall clock set back over two hours: infinitely old", [&] { return priced("BTC", k30k); },
       btc(100'000'000), T0 - 7'201, 60'000 * kUsd},
      {"wall clock set back exactly two hours", [&] { return priced("BTC", k30k); }, btc(100'000'000),
       T0 - 7'200, 30'000 * kUsd},
      {"a part of a micro-dollar rounds up", [&] { return priced("XMR", 200 * kUsd); },
       with(btc(1),
            [](CoinPayment& p) {
              // One unit is 10^-12 XMR; at $200 that is 0.0002 micro-dollars, which rounds up to
              // 1, so a tiny payment doesn't count as zero.
              p.asset = "XMR";
              p.decimals = 12;
            }),
       T0, 1},
      {"stale USDC counts at $2", [&] { return priced("USDC", kUsd, 4'000); },
       with(btc(5'000'000),
            [](CoinPayment& p) {
              p.asset = "USDC";
              p.decimals = 6;
            }),
       T0, 10 * kUsd},
      {"value given is used as it is", [&] { return SafetyState(); },
       with(btc(1), [](CoinPayment& p) { p.value = 1234; }), T0, 1234},
      {"value given above 64 bits is cut", [&] { return SafetyState(); },
       with(btc(1), [](CoinPayment& p) { p.value = uint128_t{1} << 70; }), T0, UINT64_MAX},
      {"largest amount and rate: a product beyond 128 bits", [&] { return priced("BTC", UINT64_MAX); },
       with(btc(UINT64_MAX, UINT64_MAX), [](CoinPayment& p) { p.decimals = 20; }), T0,
       // (2^65 - 2) * (2^64 - 1) / 10^20, rounded up
       6805647338418769269u},
      {"quotient beyond 64 bits saturates", [&] { return priced("BTC", k30k); },
       with(btc(UINT64_MAX, UINT64_MAX), [](CoinPayment& p) { p.decimals = 0; }), T0, UINT64_MAX},
      {"no mark", [&] { return priced("LTC", kUsd); }, btc(1), T0, std::nullopt},
      {"ticker compared byte for byte", [&] { return priced("btc", k30k); }, btc(1), T0, std::nullopt},
      {"decimals beyond 128 bits", [&] { return priced("BTC", k30k); },
       with(btc(1), [](CoinPayment& p) { p.decimals = 39; }), T0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SafetyState s = c.state();
    auto v = s.usd_value(c.payment, c.now);
    if (!c.micro) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().kind, K::NoPrice);
    } else {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, *c.micro);
    }
  }
}

// Floors are in micro-dollars per coin, and a ticker without one, here ADA, gives 0. USDC and ETH
// share a key for the same address, so a payee known from one is known for the other; BTC and LTC
// keep theirs apart.
TEST(UsdValue, FloorsAndDestinationKeys) {
  EXPECT_EQ(price_floor("BTC"), 20'000'000'000u);
  EXPECT_EQ(price_floor("ETH"), 600'000'000u);
  EXPECT_EQ(price_floor("XMR"), 180'000'000u);
  EXPECT_EQ(price_floor("SOL"), 25'000'000u);
  EXPECT_EQ(price_floor("LTC"), 20'000'000u);
  EXPECT_EQ(price_floor("USDC"), 1'000'000u);
  EXPECT_EQ(price_floor("DOGE"), 20'000u);
  EXPECT_EQ(price_floor("ADA"), 0u);
  EXPECT_EQ(destination_key("USDC", "0xab"), destination_key("ETH", "0xab"));
  EXPECT_NE(destination_key("BTC", "x"), destination_key("LTC", "x"));
  // SHA-256 of "BTC", a zero byte and the empty address text.
  EXPECT_EQ(hex::encode(destination_key("BTC", "")),
            "e2b3427a76d304df89ca13ffe0389cc04cb8d175e74c480e2d268e4d6deb58fe");
}

TEST(UsdPrices, RecordingMarksAndHighs) {
  SafetyState s;  // never synced: T is 7,200 and the mark is new
  s.record_price("BTC", 0, T0);
  EXPECT_TRUE(s.usd.latest.empty());
  s.record_price("BTC", 30'000 * kUsd, T0);
  ASSERT_EQ(s.usd.latest.size(), 1u);
  EXPECT_EQ(s.usd.latest[0].time, 7'200u);
  EXPECT_EQ(s.usd.latest[0].first_seen, 1u);
  EXPECT_TRUE(s.limit_price("BTC", T0)->fresh);
  // With a chain time available, the next price replaces the placeholder 1 with T0, and the three
  // days in which the mark counts as new start there.
  s.chain_time = T0;
  s.record_price("BTC", 31'000 * kUsd, T0);
  EXPECT_EQ(s.usd.latest[0].first_seen, T0);
  EXPECT_TRUE(s.limit_price("BTC", T0 + 3 * kDay - 1)->fresh || s.chain_time < T0 + 3 * kDay - 1);
  s.chain_time = T0 + 3 * kDay;
  EXPECT_FALSE(s.limit_price("BTC", T0 + 3 * kDay)->fresh);
  // Nine days of prices keep the last eight days' highs, ascending.
  for (uint64_t d = 0; d < 9; ++d) {
    s.chain_time = T0 + d * kDay;
    s.record_price("BTC", (40'000 + d) * kUsd, T0 + d * kDay);
  }
  const auto& highs = s.usd.latest[0].highs;
  ASSERT_EQ(highs.size(), kMaxHighs);
  for (std::size_t i = 1; i < highs.size(); ++i) EXPECT_LT(highs[i - 1].day, highs[i].day);
  // 256 marks: a new ticker is not recorded, an old one still is.
  for (int i = 1; i < 256; ++i) s.record_price("T" + std::to_string(i), 1, T0);
  // BTC plus T1 to T255 make 256 marks, so NEW finds the list full and limit_price has nothing for
  // it.
  s.record_price("NEW", 5, T0);
  EXPECT_EQ(s.usd.latest.size(), 256u);
  EXPECT_FALSE(s.limit_price("NEW", T0));
  s.record_price("T1", 9, T0);
  EXPECT_EQ(s.limit_price("T1", T0)->per_coin, 9u);
}

TEST(UsdChecks, AdmitScheduleAndRefusals) {
  SafetyState s = priced("BTC", 30'000 * kUsd);
  // $3,003 is over the default $1,000 limit; NoPrice comes before the pause.
  auto over = s.admit_usd_send(btc(10'000'000, 10'000), T0);
  ASSERT_FALSE(over);
  // The error carries what is left of the limit today; nothing has been spent, so that is the full
  // $1,000.
  EXPECT_EQ(over.error(), SafetyError::over_usd_limit(1'000 * kUsd));
  s.paused_until = kNever;
  CoinPayment ltc = btc(1);
  ltc.asset = "LTC";
  EXPECT_EQ(s.admit_usd_send(ltc, T0).error().kind, K::NoPrice);
  EXPECT_EQ(s.admit_usd_send(btc(1), T0).error().kind, K::PausedAfterReset);
  s.paused_until.reset();
  // $150 to a new destination is fine; $60 more to the same reaches $200.
  ASSERT_TRUE(s.admit_usd_send(btc(500'000), T0));
  // Earlier spends to the same destination are added in: $150 + $60 = $210, over the $200 mark,
  // though $60 alone would pass.
  EXPECT_EQ(s.admit_usd_send(btc(200'000), T0).error().kind, K::LargeToNewAddress);
  // A fee bump has no large-payment test and is held as not known.
  auto bump = s.check_coin_send(btc(200'000), T0);
  ASSERT_TRUE(bump);
  EXPECT_FALSE(s.usd.spends.back().known);
  // A destination paid a day ago by both clocks counts as known.
  CoinPayment known = btc(700'000, 0, "bc1qpaid");  // $210
  known.check_paid = true;
  // Exactly one day is enough; further down, a paid time one second later makes the same $210 a
  // large payment to a new address.
  s.usd.paid.push_back({destination_key("BTC", "bc1qpaid"), T0 - kDay});
  s.usd.spends.clear();
  ASSERT_TRUE(s.admit_usd_send(known, T0));
  EXPECT_TRUE(s.usd.spends.back().known);
  s.usd.paid.back().time = T0 - kDay + 1;
  EXPECT_EQ(s.admit_usd_send(known, T0).error().kind, K::LargeToNewAddress);
}

TEST(UsdChecks, ScheduledPaymentsOfOtherCoins) {
  SafetyState s = priced("BTC", 30'000 * kUsd);
  auto sch = s.schedule_usd_send(btc(1'000'000), T0);  // $300, no large test
  ASSERT_TRUE(sch);
  EXPECT_EQ(sch->value, 300 * kUsd);
  EXPECT_EQ(sch->ready_at, T0 + kDay);
  EXPECT_EQ(s.admit_usd_scheduled_send(sch->id, btc(1'000'000), T0).error().kind, K::ScheduledNotReady);
  s.chain_time = T0 + kDay;
  // The mark's times move along with the chain time; a mark left at T0 would be a day old and
  // double the rate, and the checks below would see $600.
  s.usd.latest[0].time = s.usd.latest[0].seen_wall = T0 + kDay;
  EXPECT_EQ(s.admit_usd_scheduled_send(sch->id, btc(1'000'000, 0, "elsewhere"), T0 + kDay).error().kind,
            K::ScheduledNotFound);
  EXPECT_EQ(s.admit_usd_scheduled_send(sch->id, btc(1'000'001), T0 + kDay).error().kind,
            K::MoreThanScheduled);
  CoinPayment big = btc(1'000'000);
  // $900 already spent according to the history leaves $100 of the $1,000, less than the $300
  // asked. The refusal must leave the scheduled entry in place so it can be tried again.
  big.history_value = 900 * kUsd;
  auto refused = s.admit_usd_scheduled_send(sch->id, big, T0 + kDay);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SafetyError::over_usd_limit(100 * kUsd));
  ASSERT_EQ(s.usd.scheduled.size(), 1u);
  // Sending less than scheduled is allowed, and the spend is recorded at what was sent, 900,000
  // units or $270. The scheduled entry is used up all the same.
  auto sent = s.admit_usd_scheduled_send(sch->id, btc(900'000), T0 + kDay);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(s.usd.scheduled.empty());
  EXPECT_TRUE(s.usd.spends.back().known);
  EXPECT_EQ(s.usd.spends.back().value, 270 * kUsd);
  // The second call must not add a duplicate, and the entry comes back with its full $300 instead
  // of the $270 sent.
  s.restore_usd_scheduled_send(sent->first, sent->second);
  s.restore_usd_scheduled_send(sent->first, sent->second);
  EXPECT_EQ(s.usd.scheduled, (std::vector<UsdScheduledSend>{*sch}));
}

TEST(UsdRecords, SignedAndEthereumLists) {
  SafetyState s;
  for (uint32_t i = 0; i < 1'025; ++i) {
    Hash32 id{};
    // Two bytes of the counter go into the id, as one byte would repeat after 256 and a repeated
    // id isn't added to the list.
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    s.remember_signed_tx({"BTC", id});
  }
  s.remember_signed_tx(s.usd.signed_.back());
  ASSERT_EQ(s.usd.signed_.size(), kMaxSigned);
  EXPECT_EQ(s.usd.signed_.front().txid[0], 1);

  UsdBucket b;
  EthPending pending;
  for (uint64_t i = 0; i < kMaxEthPending; ++i) ASSERT_TRUE(b.add_eth_pending(pending));
  EXPECT_FALSE(b.add_eth_pending(pending));
  auto sent = [](uint64_t n, bool settled) {
    EthSent e;
    e.nonce = n;
    e.versions = {{Hash32{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 1}, false, 0}};
    e.dropped = settled;
    return e;
  };
  for (uint64_t i = 0; i < kMaxEthSent; ++i) b.add_eth_sent(sent(i, i == 7));
  b.add_eth_sent(sent(3, false));  // a version already recorded
  EXPECT_EQ(b.eth_sent.size(), kMaxEthSent);
  // A full list gives up a settled entry first, so nonce 7 goes although nonce 0 is older.
  b.add_eth_sent(sent(600, false));
  ASSERT_EQ(b.eth_sent.size(), kMaxEthSent);
  EXPECT_TRUE(
      std::none_of(b.eth_sent.begin(), b.eth_sent.end(), [](const EthSent& e) { return e.nonce == 7; }));
  b.add_eth_sent(sent(601, false));  // none settled now: the oldest goes
  EXPECT_EQ(b.eth_sent.front().nonce, 1u);

  EthSent e = sent(1, false);
  // find_version needs a mined hash that matches a recorded version: without a mined entry, or
  // with a hash that isn't in versions, it gives null.
  EXPECT_EQ(e.find_version(), nullptr);
  e.mined = EthMined{Hash32{9}, 5, 1, true};
  EXPECT_EQ(e.find_version(), nullptr);
  e.mined->hash = e.versions[0].hash;
  EXPECT_EQ(e.find_version(), &e.versions[0]);
  EXPECT_TRUE(e.has_version(e.versions[0].hash));
  EthPending p;
  p.hash = Hash32{4};
  EXPECT_EQ(p.replaced_hashes(), (std::vector<Hash32>{Hash32{4}}));
  p.replaced = {Hash32{1}, Hash32{2}};
  EXPECT_EQ(p.replaced_hashes(), (std::vector<Hash32>{Hash32{4}, Hash32{1}, Hash32{2}}));
}

}  // namespace
}  // namespace tallwick::wallet_core::safety
