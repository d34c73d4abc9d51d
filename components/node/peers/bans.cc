/*
 * Turns addresses into ban keys and keeps an end time for each key. Both key makers cut plain IPv6
 * to the same /48 key, while for IPv4 a ban by IP and one by exact address are separate entries.
 * ban and is_banned prune first, using the time the caller passes.
 */
#include "components/node/peers/bans.h"

#include <algorithm>
#include <limits>

namespace tallwick::node {

namespace {

// The /48 of a plain IPv6 address, port 0.
BanKey v6_group(const wire::SocketAddr& a) {
  IpAddr ip = IpAddr::of(a);
  std::fill(ip.octets.begin() + 6, ip.octets.end(), 0);
  return {true, ip.with_port(0)};
}

}  // namespace

BanKey BanKey::ip(const wire::SocketAddr& a) {
  if (is_plain_v6(a)) return v6_group(a);
  return {true, IpAddr::of(a).with_port(0)};
}

BanKey BanKey::exact(const wire::SocketAddr& a) {
  if (is_plain_v6(a)) return v6_group(a);
  // An IPv4-mapped address keeps its IPv6 form and port here, unlike in ip.
  return {false, a};
}

void BanTable::prune(uint64_t now) {
  std::erase_if(until_, [now](const auto& e) { return e.second <= now; });
}

void BanTable::ban(const BanKey& key, uint64_t secs, uint64_t now) {
  uint64_t end;
  if (__builtin_add_overflow(now, secs, &end)) end = std::numeric_limits<uint64_t>::max();
  // Pruned before the size test, so an expired entry cannot cost a live ban its place.
  prune(now);
  auto it = until_.find(key);
  if (it != until_.end()) {
    it->second = std::max(it->second, end);
    return;
  }
  if (until_.size() >= kMaxBans) {
    auto first = std::min_element(until_.begin(), until_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    until_.erase(first);
  }
  until_.emplace(key, end);
}

bool BanTable::is_banned(const BanKey& key, uint64_t now) {
  prune(now);
  return until_.contains(key);
}

}  // namespace tallwick::node
