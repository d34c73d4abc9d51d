#include "components/node/peers/address_book.h"

#include <algorithm>
#include <array>
#include <tuple>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include "components/common/hash.h"
#include "components/node/peers/addresses.h"
#include "components/node/services/tip_services.h"

namespace tallwick::node {

namespace {

uint64_t since(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

ByteArray<8> le64(uint64_t v) {
  ByteArray<8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

bool routable_v4(const uint8_t* ip) {
  const uint8_t a = ip[0], b = ip[1], c = ip[2];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 172 && (b & 0xf0) == 16) return false;
  if (a == 192 && b == 168) return false;
  if (a == 169 && b == 254) return false;
  if (a == 100 && (b & 0xc0) == 64) return false;
  if (a == 192 && b == 0 && c == 2) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

// A new-table entry still worth its slot: heard of within 30 days and not
// failing (a never-reached address gets two tries, a reached one nine).
bool holds_its_slot(const AddrEntry& x, uint64_t now) {
  if (x.tried) return true;
  if (since(now, x.time) > addrbook::kHorizon) return false;
  return x.last_success == 0 ? x.attempts <= 2 : x.attempts < 10;
}

bool v6_allowed(const SocketAddr& a, bool ipv6_ok) { return ipv6_ok || addrbook::is_ipv4_like(a); }

// net_group's bytes packed into a number, for counting and lookups that
// must not allocate per entry.
uint64_t group_code(ByteView g) {
  uint64_t v = 0;
  for (uint8_t b : g) v = v << 8 | b;
  return v | uint64_t{g.size()} << 56;
}

uint64_t group_code(const SocketAddr& a) {
  const auto& o = a.octets;
  if (a.family == SocketAddr::Family::V4) return group_code(ByteView(std::array<uint8_t, 3>{4, o[0], o[1]}));
  if (is_v4_mapped(a)) return group_code(ByteView(std::array<uint8_t, 3>{4, o[12], o[13]}));
  return group_code(ByteView(std::array<uint8_t, 5>{6, o[0], o[1], o[2], o[3]}));
}

}  // namespace

struct AddrOrder::Tree {
  __gnu_pbds::tree<SocketAddr, __gnu_pbds::null_type, AddrLess, __gnu_pbds::rb_tree_tag,
                   __gnu_pbds::tree_order_statistics_node_update>
      t;
};

AddrOrder::AddrOrder() : tree_(std::make_unique<Tree>()) {}
AddrOrder::AddrOrder(const AddrOrder& o) : tree_(std::make_unique<Tree>(*o.tree_)) {}
AddrOrder& AddrOrder::operator=(const AddrOrder& o) {
  if (this != &o) tree_ = std::make_unique<Tree>(*o.tree_);
  return *this;
}
AddrOrder::AddrOrder(AddrOrder&&) noexcept = default;
AddrOrder& AddrOrder::operator=(AddrOrder&&) noexcept = default;
AddrOrder::~AddrOrder() = default;
void AddrOrder::insert(const SocketAddr& a) { tree_->t.insert(a); }
void AddrOrder::erase(const SocketAddr& a) { tree_->t.erase(a); }
std::size_t AddrOrder::size() const { return tree_->t.size(); }
std::size_t AddrOrder::rank(const SocketAddr& a) const { return tree_->t.order_of_key(a); }
const SocketAddr& AddrOrder::nth(std::size_t i) const { return *tree_->t.find_by_order(i); }

bool AddrLess::operator()(const SocketAddr& a, const SocketAddr& b) const {
  return std::tie(a.family, a.octets, a.port) < std::tie(b.family, b.octets, b.port);
}

namespace addrbook {

bool is_ipv4_like(const SocketAddr& a) { return a.family == SocketAddr::Family::V4 || is_v4_mapped(a); }

Bytes net_group(const SocketAddr& a) { return discovery_group(a); }

Bytes address_bytes(const SocketAddr& a) {
  const std::size_t n = a.family == SocketAddr::Family::V4 ? 4 : 16;
  Bytes out(a.octets.begin(), a.octets.begin() + n);
  out.push_back(static_cast<uint8_t>(a.port));
  out.push_back(static_cast<uint8_t>(a.port >> 8));
  return out;
}

bool is_routable(const SocketAddr& a) {
  if (a.port == 0) return false;
  if (a.family == SocketAddr::Family::V4) return routable_v4(a.octets.data());
  if (is_v4_mapped(a)) return routable_v4(a.octets.data() + 12);
  const auto& ip = a.octets;
  if (std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; }) && ip[15] <= 1) return false;
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;
  if ((ip[0] & 0xfe) == 0xfc) return false;
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;
  if (ip[0] == 0xff) return false;
  return true;
}

}  // namespace addrbook

AddrBook::AddrBook(const Hash32& key, uint16_t port, bool allow_local)
    : key_(key), port_(port), allow_local_(allow_local) {
  keyed_.update(std::string_view("TLWK/addrbook/v1"));
  keyed_.update(key_);
}

uint64_t AddrBook::keyed_hash(std::initializer_list<ByteView> items) const {
  // Every item is short (at most 24 bytes): one buffer, one update.
  uint8_t buf[160];
  std::size_t n = 0;
  for (ByteView item : items) {
    const auto len = static_cast<uint32_t>(item.size());
    for (int i = 0; i < 4; ++i) buf[n++] = static_cast<uint8_t>(len >> (8 * i));
    std::copy(item.begin(), item.end(), buf + n);
    n += item.size();
  }
  common::hash::Sha256 h = keyed_;
  h.update(ByteView(buf, n));
  const Hash32 d = h.finish();
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | d[i];
  return v;
}

uint8_t AddrBook::position(uint8_t table, uint16_t bucket, const SocketAddr& a) const {
  const uint8_t t[1] = {table};
  return static_cast<uint8_t>(
      keyed_hash({as_bytes("pos"), ByteView(t, 1), le64(bucket), addrbook::address_bytes(a)}) %
      addrbook::kBucketSize);
}

Slot AddrBook::new_slot(const SocketAddr& a, ByteView source_group) const {
  const uint64_t h = keyed_hash({as_bytes("new1"), addrbook::net_group(a), source_group}) % 32;
  const auto bucket =
      static_cast<uint16_t>(keyed_hash({as_bytes("new2"), source_group, le64(h)}) % addrbook::kNewBuckets);
  return {0, bucket, position(0, bucket, a)};
}

Slot AddrBook::tried_slot(const SocketAddr& a) const {
  const uint64_t h = keyed_hash({as_bytes("tried1"), addrbook::address_bytes(a)}) % 8;
  const auto bucket = static_cast<uint16_t>(
      keyed_hash({as_bytes("tried2"), addrbook::net_group(a), le64(h)}) % addrbook::kTriedBuckets);
  return {1, bucket, position(1, bucket, a)};
}

AddrEntry* AddrBook::find(const SocketAddr& a) {
  auto it = entries_.find(a);
  if (it == entries_.end()) return nullptr;
  touched_.insert(a);
  return &it->second;
}

AddrBook::Entries::iterator AddrBook::insert_entry(const SocketAddr& a, AddrEntry entry) {
  if (auto old = entries_.find(a); old != entries_.end()) {
    index_erase(a, old->second);
    entries_.erase(old);
  }
  auto it = entries_.emplace(a, std::move(entry)).first;
  index_add(a, it->second);
  return it;
}

void AddrBook::index_add(const SocketAddr& a, const AddrEntry& e) {
  by_group_[group_code(a)].push_back(a);
  if (!e.tried) ++from_source_[e.source_group];
  order_[e.tried].insert(a);
  if (!addrbook::is_ipv4_like(a)) order_v6_[e.tried].insert(a);
  if (e.attempts != 0 || e.last_try != 0) touched_.insert(a);
}

void AddrBook::index_erase(const SocketAddr& a, const AddrEntry& e) {
  if (auto g = by_group_.find(group_code(a)); g != by_group_.end()) {
    auto& v = g->second;
    if (auto at = std::find(v.begin(), v.end(), a); at != v.end()) {
      *at = v.back();
      v.pop_back();
    }
    if (v.empty()) by_group_.erase(g);
  }
  if (!e.tried)
    if (auto f = from_source_.find(e.source_group); f != from_source_.end() && --f->second == 0)
      from_source_.erase(f);
  order_[e.tried].erase(a);
  if (!addrbook::is_ipv4_like(a)) order_v6_[e.tried].erase(a);
}

const AddrEntry* AddrBook::find(const SocketAddr& a) const {
  auto it = entries_.find(a);
  return it == entries_.end() ? nullptr : &it->second;
}

bool AddrBook::accepts(const SocketAddr& a) const {
  if (a.port == 0) return false;
  if (port_ != 0 && a.port != port_) return false;
  return allow_local_ || addrbook::is_routable(a);
}

AddrBook::PlaceResult AddrBook::place_new(const SocketAddr& a, AddrEntry entry, uint64_t now) {
  const Slot s = new_slot(a, entry.source_group);
  PlaceResult result{Placed::Placed, std::nullopt};
  if (const SocketAddr* held = slots_.find(s)) {
    const SocketAddr x = *held;
    if (const AddrEntry* xe = std::as_const(*this).find(x)) {
      if (holds_its_slot(*xe, now)) return {Placed::Kept, std::nullopt};
      result = {Placed::Evicted, std::make_pair(x, *remove(x))};
    }
  }
  entry.slot = s;
  entry.tried = false;
  slots_.set(s, a);
  insert_entry(a, std::move(entry));
  return result;
}

std::vector<TimedAddr> AddrBook::add(const std::vector<TimedAddr>& items, const SocketAddr& source,
                                     uint64_t now) {
  const Bytes source_group = addrbook::net_group(source);
  std::vector<TimedAddr> added;
  for (const auto& [addr, time] : items) {
    if (!accepts(addr)) continue;
    const uint64_t t = std::min(time, now);
    if (since(now, t) > addrbook::kHorizon) continue;
    if (auto known = entries_.find(addr); known != entries_.end()) {
      known->second.time = std::max(known->second.time, t);
      continue;
    }
    const auto in_group = by_group_.find(group_code(addr));
    if (in_group != by_group_.end() && in_group->second.size() > 31) continue;
    const auto from = from_source_.find(source_group);
    if (from != from_source_.end() && from->second > 511) continue;
    AddrEntry e;
    e.source_group = source_group;
    e.time = t;
    PlaceResult placed = place_new(addr, std::move(e), now);
    if (placed.outcome == Placed::Kept) continue;
    added.emplace_back(addr, t);
  }
  return added;
}

std::vector<TimedAddr> AddrBook::add_advertised(const std::vector<TimedAddr>& items, const SocketAddr& peer,
                                                uint64_t now) {
  std::vector<TimedAddr> aged;
  aged.reserve(items.size());
  for (const auto& [addr, time] : items) aged.emplace_back(addr, since(std::min(time, now), 7200));
  return add(aged, peer, now);
}

void AddrBook::mark_good(const SocketAddr& a, uint64_t now) {
  if (!accepts(a)) return;
  if (!find(a)) {
    AddrEntry e;
    e.source_group = addrbook::net_group(a);
    e.time = e.last_try = e.last_success = now;
    if (place_new(a, e, now).outcome == Placed::Kept) {
      const Slot t = tried_slot(a);
      if (slots_.contains(t)) return;
      e.slot = t;
      slots_.set(t, a);
      insert_entry(a, std::move(e));
    }
  }
  AddrEntry& e = *find(a);
  e.attempts = 0;
  e.time = e.last_try = e.last_success = now;
  if (e.tried) return;
  const Slot t = tried_slot(a);
  const SocketAddr* held = slots_.find(t);
  if (!held || *held == a) {
    move_to_tried(a, t);
  } else if (collisions_.size() < 16) {
    collisions_.try_emplace(a, now);
  }
}

void AddrBook::move_to_tried(const SocketAddr& a, const Slot& t) {
  auto it = entries_.find(a);
  if (it == entries_.end()) return;
  AddrEntry* e = &it->second;
  if (const SocketAddr* old = slots_.find(e->slot); old && *old == a) slots_.erase(e->slot);
  if (!e->tried) {
    index_erase(a, *e);
    e->tried = true;
    index_add(a, *e);
  }
  e->slot = t;
  slots_.set(t, a);
  collisions_.erase(a);
}

bool AddrBook::restore_tried(const SocketAddr& a, AddrEntry entry) {
  const Slot t = tried_slot(a);
  if (slots_.contains(t)) return false;
  entry.slot = t;
  entry.tried = true;
  slots_.set(t, a);
  insert_entry(a, std::move(entry));
  return true;
}

std::optional<AddrEntry> AddrBook::remove(const SocketAddr& a) {
  auto it = entries_.find(a);
  if (it == entries_.end()) return std::nullopt;
  index_erase(a, it->second);
  touched_.erase(a);
  AddrEntry e = std::move(it->second);
  entries_.erase(it);
  if (const SocketAddr* held = slots_.find(e.slot); held && *held == a) slots_.erase(e.slot);
  collisions_.erase(a);
  return e;
}

void AddrBook::attempt(const SocketAddr& a, uint64_t now) {
  AddrEntry* e = find(a);
  if (!e) return;
  if (e->attempts < 255) ++e->attempts;
  e->last_try = now;
  if (e->attempts > (e->tried ? 10 : 3)) remove(a);
}

void AddrBook::resolve_collisions(uint64_t now) {
  const auto waiting = collisions_;
  for (const auto& [a, noted] : waiting) {
    const AddrEntry* e = find(a);
    if (!e || e->tried) {
      collisions_.erase(a);
      continue;
    }
    const Slot t = tried_slot(a);
    const SocketAddr* held = slots_.find(t);
    if (!held) {
      move_to_tried(a, t);
      continue;
    }
    const SocketAddr x = *held;
    const AddrEntry* xe = find(x);
    if (!xe) {
      slots_.erase(t);
      move_to_tried(a, t);
      continue;
    }
    if (since(now, xe->last_success) < 14'400) {
      collisions_.erase(a);
      continue;
    }
    bool evict;
    if (xe->last_try >= noted && since(now, xe->last_try) <= 2399)
      evict = since(now, xe->last_try) > 59;
    else
      evict = since(now, noted) >= 2400;
    if (!evict) continue;
    AddrEntry back = *remove(x);
    place_new(x, std::move(back), now);
    move_to_tried(a, t);
  }
}

void AddrBook::drop_untouched() const {
  for (auto it = touched_.begin(); it != touched_.end();) {
    const AddrEntry& e = entries_.at(*it);
    it = e.attempts == 0 && e.last_try == 0 ? touched_.erase(it) : std::next(it);
  }
}

std::optional<SocketAddr> AddrBook::pick(bool tried, std::vector<SocketAddr>& excluded, bool ipv6_ok,
                                         uint64_t r, bool halve) const {
  std::sort(excluded.begin(), excluded.end(), AddrLess{});
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  const AddrOrder& all = order_[tried];
  const AddrOrder& v6 = order_v6_[tried];
  const std::size_t v6_out = ipv6_ok ? 0 : v6.size();
  const std::size_t n = all.size() - v6_out - excluded.size();
  if (n == 0) return std::nullopt;
  const std::size_t want = (halve ? r / 2 : r) % n;
  // The smallest position whose prefix holds want + 1 candidates.
  auto taken = [&](std::size_t m) {
    const SocketAddr& x = all.nth(m);
    std::size_t out = std::upper_bound(excluded.begin(), excluded.end(), x, AddrLess{}) - excluded.begin();
    if (!ipv6_ok) out += v6.rank(x) + (addrbook::is_ipv4_like(x) ? 0 : 1);
    return m + 1 - out;
  };
  std::size_t lo = 0, hi = all.size() - 1;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (taken(mid) >= want + 1)
      hi = mid;
    else
      lo = mid + 1;
  }
  return all.nth(lo);
}

std::optional<SocketAddr> AddrBook::select(const AddrSet& skip, const std::set<Bytes>& groups, uint64_t now,
                                           uint64_t r, bool ipv6_ok) const {
  // Only the few entries some filter may refuse are visited; the rest are
  // counted through the kept orders.
  std::vector<SocketAddr> out[2];
  auto refuse = [&](const SocketAddr& a) {
    if (!v6_allowed(a, ipv6_ok)) return;
    if (auto it = entries_.find(a); it != entries_.end()) out[it->second.tried].push_back(a);
  };
  for (const SocketAddr& a : skip) refuse(a);
  for (const Bytes& g : groups)
    if (auto it = by_group_.find(group_code(g)); it != by_group_.end())
      for (const SocketAddr& a : it->second) refuse(a);
  drop_untouched();
  for (const SocketAddr& a : touched_) {
    const AddrEntry& e = entries_.at(a);
    if (since(now, e.last_try) < uint64_t{e.attempts} * 600) refuse(a);
  }
  const std::size_t v6_out[2] = {ipv6_ok ? 0 : order_v6_[0].size(), ipv6_ok ? 0 : order_v6_[1].size()};
  std::sort(out[0].begin(), out[0].end(), AddrLess{});
  out[0].erase(std::unique(out[0].begin(), out[0].end()), out[0].end());
  std::sort(out[1].begin(), out[1].end(), AddrLess{});
  out[1].erase(std::unique(out[1].begin(), out[1].end()), out[1].end());
  const std::size_t fresh = order_[0].size() - v6_out[0] - out[0].size();
  const std::size_t tried = order_[1].size() - v6_out[1] - out[1].size();
  const bool use_tried = tried != 0 && !((r & 1) && fresh != 0);
  return pick(use_tried, out[use_tried], ipv6_ok, r, true);
}

std::optional<SocketAddr> AddrBook::select_feeler(const AddrSet& skip, uint64_t now, uint64_t r,
                                                  bool ipv6_ok) const {
  auto may_feel = [&](const SocketAddr& a, const AddrEntry& e) {
    return v6_allowed(a, ipv6_ok) && !skip.contains(a) &&
           since(now, e.last_try) >= uint64_t{std::max<uint8_t>(e.attempts, 1)} * 600;
  };
  for (const auto& [a, noted] : collisions_) {
    const SocketAddr* held = slots_.find(tried_slot(a));
    if (!held) continue;
    if (const AddrEntry* xe = find(*held); xe && may_feel(*held, *xe)) return *held;
  }
  if (now < 600) {
    // So early even a never-tried entry waits: walk them all.
    std::vector<const SocketAddr*> candidates;
    for (const auto& [addr, e] : entries_)
      if (!e.tried && may_feel(addr, e)) candidates.push_back(&addr);
    if (candidates.empty()) return std::nullopt;
    return *candidates[r % candidates.size()];
  }
  // Untouched entries have never been tried, so only skip and the touched
  // ones can be refused.
  std::vector<SocketAddr> out;
  auto refuse = [&](const SocketAddr& a) {
    if (auto it = entries_.find(a); it != entries_.end() && !it->second.tried && v6_allowed(a, ipv6_ok))
      out.push_back(a);
  };
  for (const SocketAddr& a : skip) refuse(a);
  drop_untouched();
  for (const SocketAddr& a : touched_)
    if (!may_feel(a, entries_.at(a))) refuse(a);
  return pick(false, out, ipv6_ok, r, false);
}

std::vector<TimedAddr> AddrBook::sample(std::size_t max, uint64_t now, uint64_t seed) const {
  std::vector<TimedAddr> out;
  for (const auto& [addr, e] : entries_)
    if (since(now, e.time) <= 604'800) out.emplace_back(addr, e.time);
  uint64_t x = seed | 1;
  for (std::size_t i = out.size(); i-- > 1;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(out[i], out[x % (i + 1)]);
  }
  if (out.size() > max) out.resize(max);
  return out;
}

void AddrBook::prune(uint64_t now) {
  std::vector<SocketAddr> old;
  for (const auto& [addr, e] : entries_)
    if (since(now, e.time) > addrbook::kHorizon) old.push_back(addr);
  for (const auto& a : old) remove(a);
}

}  // namespace tallwick::node
