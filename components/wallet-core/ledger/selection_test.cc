/*
 * Pins down the fee arithmetic, the change threshold, the choice of covering coins, the coin sums
 * and the clock conversion. Most tests run tables of inputs with results worked out by hand, so a
 * changed size constant or tie-break shows up as a wrong number or outpoint. Two small builders
 * make outpoints and candidates from a single byte.
 */
#include "components/wallet-core/ledger/selection.h"

#include <gtest/gtest.h>

namespace tallwick::wallet_core::ledger {
namespace {

// Filling the txid with one repeated byte makes txids sort by `b` whichever end is compared first.
OutPoint op(uint8_t b, uint32_t i = 0) {
  OutPoint o;
  o.txid.fill(b);
  o.index = i;
  return o;
}

// The default status 0 is the one select_coins may pick; other values must be passed explicitly.
SpendCandidate cand(uint8_t b, uint64_t amount, uint8_t status = 0, uint32_t i = 0) {
  return {amount, op(b, i), status};
}

// The fifth row mixes both input kinds, so its key inputs cost 144 instead of 143: 288 + 185 + 20
// = 493. The last has no inputs and leaves the fixed 16 times the rate.
TEST(FeeEstimate, WorkedFees) {
  struct Case {
    uint64_t key, policy, extra, rate, fee;
  } cases[] = {
      {1, 0, 41, 2, 400},   // one key input, one payment output
      {1, 0, 82, 2, 482},   // with a change output
      {0, 1, 41, 2, 492},   // one policy input
      {1, 0, 165, 2, 648},  // a move with a plan note
      {2, 1, 0, 1, 2 * 144 + 185 + 20},
      {0, 0, 0, 1000, 16'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(estimate_fee(c.key, c.policy, c.extra, c.rate).value(), c.fee) << c.key << " " << c.policy;
}

// The overflow is provoked at three places: in the input size, in size times rate, and when the
// change output's 41 bytes are added to the extra bytes.
TEST(FeeEstimate, OverflowIsAnErrorNotAWrappedFee) {
  EXPECT_FALSE(estimate_fee(UINT64_MAX / 100, 0, 0, 2));
  EXPECT_FALSE(estimate_fee(1, 0, 41, UINT64_MAX));
  EXPECT_FALSE(split_change(10, 1, 1, 0, UINT64_MAX - 10, 2));
}

TEST(SplitChange, ChangeOnlyFromAThousandUnits) {
  // These are the fees for one key input and 41 extra bytes at rate 2, as passed in the loop
  // below: (143 + 16 + 82) * 2 and (143 + 16 + 41) * 2. They have to move together with that call.
  const uint64_t with = 482, without = 400;
  struct Case {
    uint64_t total, amount;
    std::optional<FeeSplit> want;
  } cases[] = {
      {10'000 + with + 1'000, 10'000, FeeSplit{with, 1'000}},
      {10'000 + with + 999, 10'000, FeeSplit{with + 999, 0}},
      {10'000 + without, 10'000, FeeSplit{without, 0}},
      {10'000 + without - 1, 10'000, std::nullopt},
      {9'999, 10'000, std::nullopt},
      {50'000, 10'000, FeeSplit{with, 40'000 - with}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_change(c.total, c.amount, 1, 0, 41, 2).value(), c.want) << c.total;
}

// In the shared-coin row op(2) covers both groups, so it wins although it costs 100 against 1.
// Ignored groups yield an empty success, not an error.
TEST(SelectCoins, CoversEveryDroppedPaymentWithTheBestCoin) {
  struct Case {
    const char* name;
    std::vector<DroppedGroup> groups;
    std::vector<SpendCandidate> candidates;
    std::vector<OutPoint> want;
  } cases[] = {
      {"nothing dropped", {}, {cand(1, 5)}, {}},
      {"shared coin wins on hits",
       {{op(1), op(2)}, {op(2), op(3)}},
       {cand(1, 1), cand(2, 100), cand(3, 1)},
       {op(2)}},
      {"smaller amount", {{op(1), op(2)}}, {cand(1, 50), cand(2, 40)}, {op(2)}},
      {"equal amounts: smaller txid", {{op(7), op(4)}}, {cand(7, 40), cand(4, 40)}, {op(4)}},
      {"then smaller index", {{op(4, 3), op(4, 1)}}, {cand(4, 40, 0, 3), cand(4, 40, 0, 1)}, {op(4, 1)}},
      {"a group with a stake is ignored", {{op(1), op(2)}}, {cand(1, 50, 2), cand(2, 40)}, {}},
      {"claim coins too", {{op(1)}, {op(2)}}, {cand(1, 50, 5), cand(2, 40, 6)}, {}},
      {"spent coins do not exclude", {{op(9), op(2)}}, {cand(2, 40)}, {op(2)}},
      {"two groups, two covers", {{op(1)}, {op(2)}}, {cand(1, 10), cand(2, 20)}, {op(1), op(2)}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_coins(c.groups, c.candidates).value(), c.want) << c.name;
}

// In the last row op(2) is chosen first, then the group of op(1) has nothing with status 0, so the
// call fails despite the partial cover.
TEST(SelectCoins, UncoverableGroupsRefuse) {
  const std::vector<std::vector<DroppedGroup>> groups = {
      {{op(1)}},  // only an immature coinbase
      {{}},       // nothing left unspent of it
      {{op(2)}, {op(1)}},
  };
  for (const auto& g : groups) {
    auto r = select_coins(g, {cand(1, 10, 1), cand(2, 10)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WalletError::Kind::DroppedStillPending);
    EXPECT_EQ(r.error().text().rfind("an earlier payment that the network dropped could still go through", 0),
              0u);
  }
}

// The lock is passed twice on purpose: a and c still count once each.
TEST(CountListedCoins, EachCoinCountsOnce) {
  OwnCoin a, b, c;
  a.output.lock.fill(1);
  b.output.lock.fill(2);
  c.output.lock.fill(1);
  Hash32 l1{};
  l1.fill(1);
  EXPECT_EQ(count_listed_coins({a, b, c}, {l1, l1}), (std::pair<uint64_t, uint64_t>{1, 2}));
  EXPECT_EQ(count_listed_coins({a, b}, {}), (std::pair<uint64_t, uint64_t>{2, 0}));
}

TEST(CoinTotal, OverflowIsDamagedData) {
  OwnCoin a;
  a.output.amount = UINT64_MAX;
  OwnCoin b;
  b.output.amount = 1;
  auto r = coin_total({a, b});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "wallet data is damaged: coin amounts overflow");
}

// A time before the epoch must clamp to 0 instead of wrapping to a huge unsigned value. The last
// check reads the real clock, so it fails on a machine set earlier than September 2020.
TEST(UnixNow, ClockBefore1970IsZero) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(1'700'000'000))), 1'700'000'000u);
  EXPECT_GT(unix_now(), 1'600'000'000u);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
