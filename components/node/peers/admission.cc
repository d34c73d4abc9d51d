/*
 * Decides whether a newcomer is admitted, refused, or admitted in place of a registered inbound
 * peer. admit asks has_room first: with room, an inbound newcomer still faces its group limit;
 * without room, an inbound one may go on to eviction once the group and address limits pass.
 * pick_victim then thins out the inbound peers of the newcomer's class step by step and returns
 * one id. The table is only read, so acting on the verdict is left to the caller.
 */
#include "components/node/peers/admission.h"

#include <algorithm>
#include <map>
#include <set>

#include "components/common/hash.h"

namespace tallwick::node {

AdmissionKey AdmissionKey::of(const wire::SocketAddr& addr, bool inbound, bool client, bool relay_client) {
  AdmissionKey k;
  k.client = client;
  k.relay_client = relay_client;
  k.inbound = inbound;
  k.ip = IpAddr::of(addr);
  // Taken from k.ip, not addr, so an IPv4-mapped peer counts in its IPv4 /16; the ip must be set
  // first.
  k.group = admission_group(k.ip);
  return k;
}

namespace admission {

namespace {

std::size_t per_ip_limit(const AdmissionKey& k) {
  return k.relay_client ? kMaxRelayClientsPerIp : kMaxLightClientsPerIp;
}

std::size_t same_ip_clients(const AdmissionKey& n, const std::vector<RegisteredPeer>& table) {
  // Direction is not tested, so outbound clients count too. Light and relay clients have separate
  // quotas: four light ones leave a relay client all eight places.
  return std::count_if(table.begin(), table.end(), [&](const RegisteredPeer& p) {
    return p.key.client && p.key.relay_client == n.relay_client && p.key.ip == n.ip;
  });
}

std::size_t inbound_in_group(const AdmissionKey& n, const std::vector<RegisteredPeer>& table) {
  return std::count_if(table.begin(), table.end(), [&](const RegisteredPeer& p) {
    return p.key.inbound && p.key.client == n.client && p.key.group == n.group;
  });
}

std::size_t group_limit(const AdmissionKey& n) {
  return n.client ? kMaxClientPeersPerGroup : kMaxNodePeersPerGroup;
}

}  // namespace

bool has_room(const AdmissionKey& n, const std::vector<RegisteredPeer>& table) {
  if (!n.client) {
    std::size_t nodes = 0, inbound = 0;
    for (const RegisteredPeer& p : table) {
      if (p.key.client) continue;
      ++nodes;
      if (p.key.inbound) ++inbound;
    }
    // The inbound cap binds inbound newcomers alone: with 24 inbound nodes and no others, an
    // outbound node still has room.
    return nodes < kMaxNodePeers && (!n.inbound || inbound < kMaxInboundNodePeers);
  }
  const std::size_t clients =
      std::count_if(table.begin(), table.end(), [](const RegisteredPeer& p) { return p.key.client; });
  return clients < kMaxClientPeers && same_ip_clients(n, table) < per_ip_limit(n);
}

}  // namespace admission

namespace {

// The victim among the inbound peers of the newcomer's class, or none when
// protection leaves fewer than two.
std::optional<uint64_t> pick_victim(const AdmissionKey& n, const std::vector<RegisteredPeer>& table,
                                    const ByteArray<32>& salt) {
  std::vector<const RegisteredPeer*> cands;
  for (const RegisteredPeer& p : table) {
    if (p.key.inbound && p.key.client == n.client) cands.push_back(&p);
  }
  auto drop = [&cands](const RegisteredPeer* p) { std::erase(cands, p); };

  // 1. The smallest id of each of the first four groups in salted-hash order.
  std::set<std::pair<Hash32, Bytes>> keyed;
  // The set lists a group once however many peers it has, and the salt in front of the hashed
  // bytes makes the order change with the salt.
  for (const RegisteredPeer* p : cands) {
    Bytes in(salt.begin(), salt.end());
    in.insert(in.end(), p->key.group.begin(), p->key.group.end());
    keyed.emplace(common::hash::sha256(in), p->key.group);
  }
  std::size_t protected_groups = 0;
  for (const auto& [hash, group] : keyed) {
    // Counts 0 to 3 pass and the fifth group ends the loop.
    if (protected_groups++ == admission::kProtectedGroups) break;
    const RegisteredPeer* oldest = nullptr;
    for (const RegisteredPeer* p : cands) {
      if (p->key.group == group && (!oldest || p->id < oldest->id)) oldest = p;
    }
    // Dropped only after the scan, because erasing from cands inside it would invalidate the
    // loop's iterators.
    if (oldest) drop(oldest);
  }

  // 2. Up to four that delivered something new most recently.
  std::vector<const RegisteredPeer*> by_recent = cands;
  std::stable_sort(by_recent.begin(), by_recent.end(), [](const RegisteredPeer* a, const RegisteredPeer* b) {
    return a->last_block_at > b->last_block_at;
  });
  for (std::size_t i = 0; i < by_recent.size() && i < admission::kProtectedRecent; ++i) {
    // by_recent is a copy, so dropping from cands does not shift this loop. A peer with
    // last_block_at 0 gets no protection, even when fewer than four have delivered.
    if (by_recent[i]->last_block_at != 0) drop(by_recent[i]);
  }

  // 3. The older half by id.
  if (cands.size() < 2) return std::nullopt;
  std::sort(cands.begin(), cands.end(),
            [](const RegisteredPeer* a, const RegisteredPeer* b) { return a->id < b->id; });
  // Rounds the protected half up: of 15 candidates 8 go and 7 stay. Two or more always leave at
  // least one, so the groups below are not empty.
  cands.erase(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>((cands.size() + 1) / 2));

  // 4. The newest peer of the most crowded group; a tie goes to the group
  // whose newest peer is newer.
  std::map<Bytes, std::pair<std::size_t, uint64_t>> groups;
  for (const RegisteredPeer* p : cands) {
    auto& [count, newest] = groups[p->key.group];
    ++count;
    newest = std::max(newest, p->id);
  }
  // Pairs compare by count, then newest id: (2, 24) beats (2, 23), and both beat (1, 30).
  auto best = std::max_element(groups.begin(), groups.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  return best->second.second;
}

}  // namespace

Admission admit(const AdmissionKey& n, const std::vector<RegisteredPeer>& table, const ByteArray<32>& salt) {
  using Kind = Admission::Kind;
  const std::size_t limit = admission::group_limit(n);
  if (admission::has_room(n, table)) {
    if (!n.inbound || table.empty()) return {Kind::Admit};
    return {admission::inbound_in_group(n, table) < limit ? Kind::Admit : Kind::Refuse};
  }
  if (!n.inbound) return {Kind::Refuse};
  // Tested before eviction, since a victim from another group would let this one grow past its
  // limit.
  if (admission::inbound_in_group(n, table) >= limit) return {Kind::Refuse};
  // has_room also fails when only the address quota is used up; without this test such a client
  // would evict somebody else.
  if (n.client && admission::same_ip_clients(n, table) >= admission::per_ip_limit(n)) return {Kind::Refuse};
  auto victim = pick_victim(n, table, salt);
  if (!victim) return {Kind::Refuse};
  return {Kind::Evict, *victim};
}

}  // namespace tallwick::node
