/*
 * Limits what an address may use by counting it. AllowanceTable::acquire hands out the shared
 * record of a key, in the form allowance_key gives, and each call on the record then runs under
 * its own lock. Buckets run on the monotonic clock; windows, restarts and last-seen times use unix
 * seconds. Charges, even refused ones, move last_seen, which upkeep reads to choose what to drop.
 * The reachability functions keep separate state and share only the mapped-address test.
 */
#include "components/node/services/peer_allowance.h"

#include <algorithm>
#include <vector>

#include "base/checked.h"

namespace tallwick::node {

namespace {

// A row is picked by its Bucket value, so the rows below must stay in the order of that enum.
struct BucketShape {
  uint64_t rate, capacity;
};
// Votes, finality votes, evidence checks, finality-vote checks, unasked addresses.
constexpr std::array<BucketShape, PeerAllowance::kBuckets> kShapes{
    {{100, 1'000}, {2'000, 60'000}, {1, 64}, {100, 60'000}, {1, 100}}};

bool is_mapped_v4(const wire::SocketAddr& a) {
  if (a.family != wire::SocketAddr::Family::V6) return false;
  for (int i = 0; i < 10; ++i)
    if (a.octets[i] != 0) return false;
  return a.octets[10] == 0xff && a.octets[11] == 0xff;
}

}  // namespace

TokenBucket TokenBucket::full(uint64_t rate, uint64_t capacity, MonoTime now) {
  TokenBucket b;
  b.rate = rate;
  b.capacity = capacity;
  b.level = static_cast<uint128_t>(capacity) * kUnit;
  b.refilled = now;
  return b;
}

bool TokenBucket::take(MonoTime now) {
  // An earlier clock reading is skipped: its negative difference would turn into a huge refill
  // once cast to unsigned.
  if (now > refilled) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - refilled).count();
    // ns x rate tokens per second = billionths of a token.
    const uint128_t cap = static_cast<uint128_t>(capacity) * kUnit;
    // At 100 tokens a second, 10 ms is 10,000,000 ns x 100, one whole token. Fractions stay in the
    // level, so frequent calls lose nothing. At 2,000 a second a 64-bit product would overflow
    // after about 107 days.
    level = std::min(cap, level + static_cast<uint128_t>(ns) * rate);
    refilled = now;
  }
  if (level < kUnit) return false;
  level -= kUnit;
  return true;
}

bool ByteWindow::charge(uint64_t now, uint64_t bytes) {
  // A window started at 1,000 takes charges until 1,059, and 1,060 opens a new one. A clock set
  // back gives 0 and stays in the old window.
  if (saturating::sub(now, start) < kLength) {
    // A refused charge is counted too, and saturating keeps a huge total from wrapping back under
    // the limit.
    charged = saturating::add(charged, bytes);
  } else {
    start = now;
    charged = bytes;
  }
  return limit >= charged;
}

PeerAllowance::PeerAllowance(MonoTime now, uint64_t unix_now) {
  state_.with_lock([&](State& s) {
    for (std::size_t i = 0; i < kBuckets; ++i)
      s.buckets[i] = TokenBucket::full(kShapes[i].rate, kShapes[i].capacity, now);
    s.serving.limit = kServingLimit;
    s.transactions.limit = kTxLimit;
    s.unasked_blocks.limit = kUnaskedBlockLimit;
    s.unproven_headers.limit = kUnprovenHeaderLimit;
    s.last_seen = unix_now;
  });
}

bool PeerAllowance::take_token(Bucket b, MonoTime now) {
  if (b >= kBuckets) return false;
  return state_.with_lock([&](State& s) { return s.buckets[b].take(now); });
}

bool PeerAllowance::charge_serving(uint64_t now, uint64_t bytes) {
  return state_.with_lock([&](State& s) {
    s.last_seen = now;
    return s.serving.charge(now, bytes);
  });
}

bool PeerAllowance::charge_transactions(uint64_t now, uint64_t bytes) {
  return state_.with_lock([&](State& s) {
    s.last_seen = now;
    return s.transactions.charge(now, bytes);
  });
}

bool PeerAllowance::charge_unasked_blocks(uint64_t now, uint64_t bytes) {
  return state_.with_lock([&](State& s) {
    s.last_seen = now;
    return s.unasked_blocks.charge(now, bytes);
  });
}

bool PeerAllowance::charge_unproven_headers(uint64_t now, uint64_t headers) {
  return state_.with_lock([&](State& s) {
    s.last_seen = now;
    return s.unproven_headers.charge(now, headers);
  });
}

bool PeerAllowance::note_bad_signature() {
  return state_.with_lock([](State& s) {
    // Goes from 1 to 10 on false, then the 11th call sets 0 and reports true; time never lowers
    // it.
    s.bad_signatures = s.bad_signatures >= 10 ? 0 : s.bad_signatures + 1;
    return s.bad_signatures == 0;
  });
}

bool PeerAllowance::note_invalid_item() {
  return state_.with_lock([](State& s) {
    s.invalid_items = s.invalid_items >= 20 ? 0 : s.invalid_items + 1;
    return s.invalid_items == 0;
  });
}

bool PeerAllowance::allow_sync_restart(uint64_t now) {
  return state_.with_lock([&](State& s) {
    // The count before this call decides: the sixth sees 5 and passes, the seventh sees 6 and
    // fails. Refused calls don't move the window's start.
    const uint32_t before = s.restarts;
    if (s.restarts > 0 && saturating::sub(now, s.restart_start) < kSyncRestartWindow) {
      ++s.restarts;
      return before < kSyncRestarts;
    }
    s.restart_start = now;
    s.restarts = 1;
    return true;
  });
}

uint64_t PeerAllowance::last_seen() const {
  return state_.with_lock([](const State& s) { return s.last_seen; });
}

void PeerAllowance::seen(uint64_t now) {
  state_.with_lock([&](State& s) { s.last_seen = now; });
}

ByteWindow PeerAllowance::serving() const {
  return state_.with_lock([](const State& s) { return s.serving; });
}

ByteWindow PeerAllowance::transactions() const {
  return state_.with_lock([](const State& s) { return s.transactions; });
}

wire::SocketAddr allowance_key(const wire::SocketAddr& addr, bool inbound) {
  if (!inbound) return addr;
  wire::SocketAddr k = addr;
  k.port = 0;
  if (is_mapped_v4(addr)) {
    k.family = wire::SocketAddr::Family::V4;
    // The unused bytes are cleared so the key matches that of the same peer seen as plain IPv4.
    k.octets = {};
    std::copy(addr.octets.begin() + 12, addr.octets.end(), k.octets.begin());
  }
  return k;
}

std::shared_ptr<PeerAllowance> AllowanceTable::acquire(const wire::SocketAddr& key, MonoTime mono,
                                                       uint64_t now) {
  // Comes before the lookup, since it may erase the record of this very key.
  upkeep(now);
  auto it = records_.find(key);
  if (it == records_.end())
    it = records_.emplace(key, std::make_shared<PeerAllowance>(mono, now)).first;
  else
    it->second->seen(now);
  return it->second;
}

void AllowanceTable::upkeep(uint64_t now) {
  if (records_.size() < kMaxRecords) return;
  std::erase_if(records_, [&](const auto& r) {
    return r.second.use_count() == 1 && saturating::sub(now, r.second->last_seen()) >= kIdle;
  });
  if (records_.size() < kMaxRecords) return;
  std::vector<std::pair<uint64_t, wire::SocketAddr>> order;
  order.reserve(records_.size());
  for (const auto& [k, r] : records_) order.emplace_back(r->last_seen(), k);
  std::sort(order.begin(), order.end());
  // Going one below the cap leaves room for the record acquire adds. A dropped record lives on
  // with its holders, while the next acquire of its key makes a new one.
  for (std::size_t i = 0; records_.size() > kMaxRecords - 1 && i < order.size(); ++i)
    records_.erase(order[i].second);
}

wire::SocketAddr::Family ReachabilityState::family_of(const wire::SocketAddr& peer) {
  return peer.family == wire::SocketAddr::Family::V6 && !is_mapped_v4(peer) ? wire::SocketAddr::Family::V6
                                                                            : wire::SocketAddr::Family::V4;
}

bool ReachabilityState::check_due(wire::SocketAddr::Family f, uint64_t now) {
  const ReachabilityEntry& e = of(f);
  if (e.last_check == 0) return true;
  const uint64_t elapsed = saturating::sub(now, e.last_check);
  // A single failure is checked again after 10 minutes, as a second one decides the state;
  // otherwise the wait is an hour.
  return elapsed >= 3'600 || (elapsed >= 600 && e.failures == 1);
}

void ReachabilityState::record(wire::SocketAddr::Family f, bool reached, uint64_t now) {
  ReachabilityEntry& e = of(f);
  if (reached) {
    e.failures = 0;
    e.state = ReachabilityEntry::Reachable;
  } else {
    const uint8_t before = e.failures;
    // Wrapping to 0 would make a long run of failures look like a fresh start.
    if (e.failures < 255) ++e.failures;
    // The first failure in a row keeps the old state, Mapped included.
    if (before >= 1) e.state = ReachabilityEntry::NotReachable;
  }
  e.last_check = now == 0 ? 1 : now;
}

bool ReachabilityState::port_reachable(wire::SocketAddr::Family f) {
  const uint8_t s = of(f).state;
  return s == ReachabilityEntry::Reachable ||
         (s == ReachabilityEntry::Mapped && f == wire::SocketAddr::Family::V4);
}

}  // namespace tallwick::node
