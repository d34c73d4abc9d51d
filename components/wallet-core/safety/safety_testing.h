// A safety state with every bounded list at its cap, for tests, fuzz seeds
// and benchmarks.
#pragma once

#include "components/wallet-core/safety/state.h"

namespace tallwick::wallet_core::safety::testing {

// Writes n into the first eight bytes, lowest byte first, and the tag into the last one:
// numbered(258, 3) starts 2, 1 and ends in 3. Different tags keep equal counters in different
// lists from colliding.
inline Hash32 numbered(uint64_t n, uint8_t tag = 0) {
  Hash32 h{};
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(n >> (8 * i));
  h[31] = tag;
  return h;
}

// Uses fixed values throughout, with no clock or randomness, so repeated calls build equal states.
// Entries are pushed directly, past the rules that would refuse or evict.
inline SafetyState full_state() {
  constexpr uint64_t t = 1'700'000'000;
  SafetyState s;
  s.chain_time = t;
  // Stays above the ids used below, the highest being 90,199.
  s.next_id = 100'000;
  s.pending = PendingChange{{std::nullopt, 5}, t + 86'400};
  for (uint64_t i = 0; i < 200; ++i) s.spends.push_back({i, t - i, 1'000 + i, numbered(i, 1), i % 2 == 0});
  // Times step back one second per entry, so even 4,096 of them span little more than an hour.
  for (uint64_t i = 0; i < kMaxPaid; ++i) s.paid.push_back({numbered(i, 2), t - i});
  for (uint64_t i = 0; i < 50; ++i)
    s.scheduled.push_back({500 + i, "ttlwk1qscheduled" + std::to_string(i), 7 + i, t, t + 86'400});
  s.paused_until = t + 86'400;
  s.family =
      FamilyRecord{2, 3, t, {{"Ann", true}, {"Bob", false}, {"Cy", false}}, {"/p/a.html", "/p/b.html"}};
  s.chat_generation = 12;
  for (uint32_t i = 0; i < 64; ++i) s.ended_plans.push_back(i);
  for (int i = 0; i < 16; ++i) s.claims.push_back("tclaim1q" + std::string(80, static_cast<char>('a' + i)));
  s.generation = 4'242;
  s.finality_mark = FinalityMark{900, 899};
  UsdBucket& u = s.usd;
  u.pending = UsdPendingChange{{std::nullopt, std::nullopt}, t + 86'400};
  for (uint64_t i = 0; i < 200; ++i)
    u.spends.push_back({90'000 + i, t - i, 5'000'000 + i, numbered(i, 3), false});
  for (uint64_t i = 0; i < kMaxPaid; ++i) u.paid.push_back({numbered(i, 4), t - i});
  for (uint64_t i = 0; i < 50; ++i)
    u.scheduled.push_back(
        {700 + i, "BTC", "bc1qscheduled" + std::to_string(i), 1'000 + i, 2'000 + i, t, t + 86'400});
  for (uint64_t i = 0; i < kMaxMarks; ++i) {
    PriceMark m{"C" + std::to_string(i), 1'000 + i, t, t, {}, i % 3 == 0, t - 86'400};
    // t falls on day 19,675, so the highs run from day 19,668 up to that day, in ascending order.
    for (uint64_t d = 0; d < kMaxHighs; ++d) m.highs.push_back({t / 86'400 - 7 + d, 2'000 + d});
    u.latest.push_back(std::move(m));
  }
  u.feed_off_at = t + 86'400;
  for (uint64_t i = 0; i < kMaxSigned; ++i) u.signed_.push_back({i % 2 ? "BTC" : "LTC", numbered(i, 5)});
  for (uint64_t i = 0; i < kMaxEthPending; ++i) {
    EthPending p;
    p.nonce = i;
    p.hash = numbered(i, 6);
    // Exceeds 64 bits, so a reader or writer that narrows the amount shows up.
    p.eth_out = (uint128_t{1} << 100) + i;
    p.usdc_out = i;
    p.raw = Bytes(180, static_cast<uint8_t>(i));
    p.signed_at = t;
    p.asset = "ETH";
    p.recipient.fill(static_cast<uint8_t>(i));
    p.amount = uint128_t{UINT64_MAX} * 3;
    p.gas_limit = 21'000;
    p.max_fee_per_gas = 30'000'000'000;
    p.tip = 1'000'000'000;
    // Multiplying by 8 gives each payment its own block of hashes: payment 1 gets 8 to 15.
    for (uint64_t r = 0; r < 8; ++r) p.replaced.push_back(numbered(i * 8 + r, 7));
    u.eth_pending.push_back(std::move(p));
  }
  for (uint64_t i = 0; i < kMaxEthSent; ++i) {
    EthSent e;
    e.nonce = i;
    e.asset = i % 2 ? "USDC" : "ETH";
    e.recipient.fill(static_cast<uint8_t>(i));
    e.amount = (uint128_t{1} << 80) + i;
    e.signed_at = t - i;
    for (uint64_t v = 0; v < 9; ++v)
      e.versions.push_back({numbered(i * 9 + v, 8), v == 8, uint128_t{21'000} * v});
    // Needs the versions filled first, as it copies the hash of the first one. The remainders mix
    // the outcomes: entry 6 is both mined and dropped, entry 2 is neither and so unsettled.
    if (i % 3 == 0) e.mined = EthMined{e.versions[0].hash, 5'000'000 + i, 21'000, i % 2 == 0};
    e.dropped = i % 5 == 1;
    u.eth_sent.push_back(std::move(e));
  }
  s.swap_next = 1'048'575;
  for (uint32_t i = 0; i < 100; ++i) s.swap_locked.push_back(i);
  for (uint64_t i = 0; i < kMaxSwapsPerDay; ++i) s.swap_handed_out.push_back(t - i);
  // Starts at 1,000 to stay clear of the locked numbers 0 to 99, and ends below swap_next.
  for (uint32_t i = 0; i < kMaxUnusedSwaps; ++i) s.swap_unlocked.push_back(1'000 + i);
  s.pinned_on = std::string(32, 'a');
  s.folder = std::string(32, 'b');
  s.xmr_own_node = "http://127.0.0.1:18081";
  s.xmr_own_node_pending = PendingXmrNode{"http://10.0.0.2:18081", t + 86'400};
  return s;
}

}  // namespace tallwick::wallet_core::safety::testing
