/*
 * Prices a payment, divides what is left after it into fee and change, and picks the own coins a
 * new transaction has to spend to conflict with dropped ones. The split asks for the fee twice,
 * with and without a change output, and the coin choice is a greedy cover over the dropped groups.
 * No state survives a call. Fee and amount sums use checked arithmetic, so an overflow becomes a
 * damaged-data error.
 */
#include "components/wallet-core/ledger/selection.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/checked.h"

namespace tallwick::wallet_core::ledger {

namespace {

WalletError overflow(const char* what) { return WalletError::damaged(what); }

}  // namespace

WalletError coin_amounts_overflow_error() { return WalletError::damaged("coin amounts overflow"); }

// One policy input switches the whole estimate to 144 per key input, 185 per policy input and 20
// fixed; with none it is 143 per key input and 16 fixed. One key input with 41 extra bytes at rate
// 2 gives (143 + 16 + 41) * 2 = 400.
WalletResult<uint64_t> estimate_fee(uint64_t key_inputs, uint64_t policy_inputs, uint64_t extra_bytes,
                                    uint64_t rate) {
  // Stays empty when a step below overflows, so one check after both branches covers them.
  std::optional<uint64_t> size;
  if (policy_inputs > 0) {
    auto k = checked::mul(key_inputs, uint64_t{144});
    auto p = checked::mul(policy_inputs, uint64_t{185});
    if (k && p) {
      auto s = checked::add(*k, *p);
      if (s) s = checked::add(*s, uint64_t{20});
      if (s) s = checked::add(*s, extra_bytes);
      size = s;
    }
  } else {
    auto k = checked::mul(key_inputs, uint64_t{143});
    if (k) k = checked::add(*k, uint64_t{16});
    if (k) k = checked::add(*k, extra_bytes);
    size = k;
  }
  if (!size) return fail(overflow("fee estimate overflows"));
  auto fee = checked::mul(*size, rate);
  if (!fee) return fail(overflow("fee estimate overflows"));
  return *fee;
}

WalletResult<std::optional<FeeSplit>> split_change(uint64_t total, uint64_t amount, uint64_t key_inputs,
                                                   uint64_t policy_inputs, uint64_t extra_bytes,
                                                   uint64_t rate) {
  auto with_bytes = checked::add(extra_bytes, kOutputBytes);
  if (!with_bytes) return fail(overflow("fee estimate overflows"));
  // Both fees are computed before the funds are compared, so an overflow is an error even when the
  // coins would not have sufficed.
  const uint64_t fee_with = TW_TRY(estimate_fee(key_inputs, policy_inputs, *with_bytes, rate));
  const uint64_t fee_without = TW_TRY(estimate_fee(key_inputs, policy_inputs, extra_bytes, rate));
  if (total < amount) return std::optional<FeeSplit>();
  const uint64_t rest = total - amount;
  // Testing rest >= fee_with first keeps the subtraction from wrapping. With fee_with 482, a rest
  // of 1482 gives change 1000, while 1481 would leave 999 and falls through.
  if (rest >= fee_with && rest - fee_with >= kMinChange)
    return std::optional<FeeSplit>(FeeSplit{fee_with, rest - fee_with});
  // Too little for change: the whole rest becomes the fee, so fee plus change still equals rest.
  // An empty result means the coins cannot pay, which is not an error.
  if (rest >= fee_without) return std::optional<FeeSplit>(FeeSplit{rest, 0});
  return std::optional<FeeSplit>();
}

WalletResult<std::vector<OutPoint>> select_coins(const std::vector<DroppedGroup>& groups,
                                                 const std::vector<SpendCandidate>& candidates) {
  std::map<OutPoint, const SpendCandidate*> by_outpoint;
  // The map points into `candidates`; for a repeated outpoint the first entry wins.
  for (const auto& c : candidates) by_outpoint.emplace(c.outpoint, &c);
  auto status_of = [&](const OutPoint& o) -> std::optional<uint8_t> {
    auto it = by_outpoint.find(o);
    if (it == by_outpoint.end()) return std::nullopt;
    return it->second->status;
  };

  // Groups holding a stake or a claimed plan's coin cannot be covered by a
  // payment and are left aside.
  std::vector<const DroppedGroup*> remaining;
  for (const auto& g : groups) {
    // An outpoint with no candidate has no status and does not exclude its group.
    const bool ignored = std::any_of(g.begin(), g.end(), [&](const OutPoint& o) {
      auto s = status_of(o);
      return s && (*s == 2 || *s == 5 || *s == 6);
    });
    if (!ignored) remaining.push_back(&g);
  }

  std::vector<OutPoint> result;
  // Each round takes the status 0 coin found in the most remaining groups and drops the groups
  // holding it. At least one group goes per round, so the loop ends.
  while (!remaining.empty()) {
    const OutPoint* best = nullptr;
    uint64_t best_hits = 0, best_amount = 0;
    for (const auto* g : remaining) {
      for (const auto& o : *g) {
        auto it = by_outpoint.find(o);
        if (it == by_outpoint.end() || it->second->status != 0) continue;
        uint64_t hits = 0;
        for (const auto* h : remaining)
          if (std::find(h->begin(), h->end(), o) != h->end()) ++hits;
        const uint64_t amount = it->second->amount;
        // Ties go to the smaller amount, then the smaller outpoint, so the pick does not depend on
        // the order of the groups.
        const bool better =
            best == nullptr || hits > best_hits ||
            (hits == best_hits && (amount < best_amount || (amount == best_amount && o < *best)));
        if (better) {
          best = &o;
          best_hits = hits;
          best_amount = amount;
        }
      }
    }
    // A group without a status 0 coin fails the whole call, and coins chosen in earlier rounds are
    // discarded.
    if (best == nullptr) return fail(WalletError::of(WalletError::Kind::DroppedStillPending));
    const OutPoint chosen = *best;
    result.push_back(chosen);
    std::erase_if(remaining,
                  [&](const DroppedGroup* g) { return std::find(g->begin(), g->end(), chosen) != g->end(); });
  }
  return result;
}

// Walks the coins rather than the locks, so a lock listed twice does not count a coin twice and
// the subtraction cannot go below zero.
std::pair<uint64_t, uint64_t> count_listed_coins(const std::vector<OwnCoin>& coins,
                                                 const std::vector<Hash32>& locks) {
  uint64_t listed = 0;
  for (const auto& c : coins)
    if (std::find(locks.begin(), locks.end(), c.lock()) != locks.end()) ++listed;
  return {coins.size() - listed, listed};
}

WalletResult<uint64_t> coin_total(const std::vector<OwnCoin>& coins) {
  uint64_t total = 0;
  for (const auto& c : coins) {
    auto s = checked::add(total, c.amount());
    if (!s) return fail(coin_amounts_overflow_error());
    total = *s;
  }
  return total;
}

}  // namespace tallwick::wallet_core::ledger
