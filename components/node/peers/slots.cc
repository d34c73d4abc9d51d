/*
 * Counts open connections by stage and decides which new ones get a place. An inbound connection
 * is counted under its address until release_inbound, while its pending entry may go earlier,
 * through admitted or by being pushed out. Callers pair each successful reserve with one release,
 * which is what gives the place back.
 */
#include "components/node/peers/slots.h"

#include <algorithm>

namespace tallwick::node {

bool ConnectionSlots::reserve_outbound() {
  if (outbound_ >= kMaxOutbound) return false;
  ++outbound_;
  return true;
}

uint64_t ConnectionSlots::inbound() const {
  uint64_t n = 0;
  for (const auto& [ip, count] : inbound_per_ip_) n += count;
  return n;
}

std::optional<uint64_t> ConnectionSlots::reserve_inbound(const IpAddr& ip,
                                                         std::shared_ptr<transport::Socket> socket) {
  // The refusals all come before the push-out below, so a connection that is turned away never
  // costs a pending one its place.
  auto here = inbound_per_ip_.find(ip);
  if (here != inbound_per_ip_.end() && here->second >= kMaxInboundPerIp) return std::nullopt;
  if (inbound() >= kMaxInbound) return std::nullopt;
  Bytes group = admission_group(ip);
  const auto same_group =
      std::count_if(pending_.begin(), pending_.end(), [&](const auto& e) { return e.second.group == group; });
  if (static_cast<std::size_t>(same_group) >= kMaxPendingPerGroup) return std::nullopt;
  if (pending_.size() >= kMaxPending) {
    // The most crowded group gives up its oldest; a tie goes to the group
    // whose oldest is older.
    std::map<Bytes, std::pair<std::size_t, uint64_t>> groups;  // count, smallest key
    for (const auto& [key, p] : pending_) {
      auto [it, fresh] = groups.try_emplace(p.group, 0, key);
      ++it->second.first;
      it->second.second = std::min(it->second.second, key);
    }
    // Of two groups with three entries each and oldest keys 4 and 7, the one with 4 compares
    // greater and loses that entry.
    auto worst = std::max_element(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
      if (a.second.first != b.second.first) return a.second.first < b.second.first;
      return a.second.second > b.second.second;
    });
    auto victim = pending_.find(worst->second.second);
    if (victim->second.socket) victim->second.socket->shutdown();
    // Only the pending entry goes here. The address stays counted until release_inbound is called
    // for the victim, whose erase of the missing key then does nothing, as keys are not reused.
    pending_.erase(victim);
  }
  const uint64_t key = next_pending_key_++;
  pending_.emplace(key, PendingHandshake{std::move(socket), std::move(group)});
  ++inbound_per_ip_[ip];
  return key;
}

void ConnectionSlots::admitted(uint64_t pending_key) { pending_.erase(pending_key); }

void ConnectionSlots::release_inbound(const IpAddr& ip, std::optional<uint64_t> pending_key) {
  if (pending_key) pending_.erase(*pending_key);
  auto it = inbound_per_ip_.find(ip);
  if (it == inbound_per_ip_.end()) return;
  if (it->second <= 1) {
    inbound_per_ip_.erase(it);
  } else {
    --it->second;
  }
}

void ConnectionSlots::release_outbound() {
  if (outbound_ > 0) --outbound_;
}

}  // namespace tallwick::node
