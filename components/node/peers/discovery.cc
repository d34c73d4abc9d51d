/*
 * Works out whom to connect to next, from snapshots the caller passes in and an address book the
 * caller has locked. Peers are first reduced to sets of addresses and groups; these then limit
 * what the book may offer for a regular connection, while a feeler is limited by addresses alone.
 * The rest prepares the start: it opens the files beside the peers file, turns seed endpoints into
 * socket addresses, and counts connections to known nodes.
 */
#include "components/node/peers/discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tallwick::node {

namespace discovery {

// Clients and inbound peers are included here, unlike in peer_sets, which leaves clients out.
AddrSet address_set_of_peers(const std::vector<PeerView>& peers) {
  AddrSet out;
  for (const auto& p : peers) out.insert(p.address);
  return out;
}

AddrSet address_set_of_keys(const AddrTimes& under_way) {
  AddrSet out;
  for (const auto& [a, t] : under_way) out.insert(a);
  return out;
}

std::set<Bytes> group_set(const std::vector<SocketAddr>& addresses) {
  std::set<Bytes> out;
  for (const auto& a : addresses) out.insert(netgroup(a));
  return out;
}

std::optional<SocketAddr> first_ipv6_candidate(const std::vector<SocketAddr>& addresses, const AddrSet* first,
                                               const AddrSet* second) {
  for (const auto& a : addresses) {
    if (addrbook::is_ipv4_like(a)) continue;
    // A null set excludes nothing, so callers may pass one, both or neither.
    if ((first && first->contains(a)) || (second && second->contains(a))) continue;
    return a;
  }
  return std::nullopt;
}

PeerSets peer_sets(const std::vector<PeerView>& peers_in_table_order, const AddrSet& feelers) {
  PeerSets sets;
  for (const auto& p : peers_in_table_order) {
    if (p.client) continue;
    sets.all.insert(p.address);
    // An outbound feeler stays in `all`, so it is not dialled again, but takes none of the
    // kOutboundTarget places and blocks no group.
    if (!p.inbound && !feelers.contains(p.address)) {
      sets.out.push_back(p.address);
      sets.out_groups.insert(netgroup(p.address));
    }
  }
  return sets;
}

std::optional<SocketAddr> choose_fill(AddrBook& book, const FillView& view, uint64_t now, uint64_t r) {
  // Dials under way count as if connected: 6 peers and 2 dials make 8, so nothing is chosen.
  // `view.peers` must not be null.
  if (view.peers->out.size() + view.dialling.size() >= kOutboundTarget) return std::nullopt;
  AddrSet excluded = view.peers->all;
  excluded.insert(view.dialling.begin(), view.dialling.end());
  excluded.insert(view.feelers.begin(), view.feelers.end());
  std::set<Bytes> groups;
  // On regtest `groups` stays empty, so several loopback peers in one group do not shut each other
  // out.
  if (!view.regtest) {
    groups = view.peers->out_groups;
    for (const auto& a : view.dialling) groups.insert(netgroup(a));
  }
  auto chosen = book.select(excluded, groups, now, r, view.ipv6_ok);
  // The attempt is noted at selection, before a connection is tried, so a dial that later fails is
  // still on record in the book.
  if (chosen) book.attempt(*chosen, now);
  return chosen;
}

std::optional<SocketAddr> choose_feeler(AddrBook& book, const AddrSet& excluded, uint64_t now, uint64_t r,
                                        bool ipv6_ok) {
  // No groups are passed, so a feeler may go to a group that already has an outbound peer.
  auto chosen = book.select_feeler(excluded, now, r, ipv6_ok);
  if (chosen) book.attempt(*chosen, now);
  return chosen;
}

std::optional<std::vector<SocketAddr>> anchors_to_write(const std::vector<SocketAddr>& out,
                                                        const std::vector<SocketAddr>& last_written) {
  std::vector<SocketAddr> anchors(out.begin(), out.begin() + std::min<std::size_t>(out.size(), 2));
  // The comparison is by order too: A, B after B, A counts as a change. With no outbound peers
  // nothing is returned, so the anchors written earlier are not replaced by an empty list.
  if (anchors.empty() || anchors == last_written) return std::nullopt;
  return anchors;
}

void drop_stale(AddrTimes& under_way, uint64_t now) {
  // Without the first test, a start time later than `now` would wrap to a huge age and the entry
  // would be dropped at once.
  std::erase_if(under_way, [&](const auto& e) { return now > e.second && now - e.second > kFeelerLife; });
}

Result<StartFiles, AddrBookError> open_start_files(const std::filesystem::path& peers_path, uint16_t port,
                                                   uint64_t now, DayToken& token,
                                                   const RandomSource& random) {
  const auto folder = peers_path.parent_path();
  token.set_path(folder / "stats-day.dat");
  // A failure returns here, before load_anchors runs. Since reading the anchors empties their
  // file, this order keeps them for the next start.
  AddrBook book = TW_TRY(addrbook::load(peers_path, port, now, random));
  StartFiles files{std::move(book), addrbook::load_anchors(folder / "anchors.dat"), folder / "anchors.dat",
                   folder / "stats-day.dat"};
  return files;
}

}  // namespace discovery

Bytes netgroup(const SocketAddr& a) { return addrbook::net_group(a); }

void keep_ipv4_reachable(std::vector<SocketAddr>& addresses) {
  std::erase_if(addresses, [](const SocketAddr& a) { return !addrbook::is_ipv4_like(a); });
}

std::vector<std::string> seed_endpoints(common::Network network) {
  if (network != common::Network::Testnet) return {};
  return {"192.0.2.10:29333", "[2001:db8::10]:29333", "seed1.testnet.tallwick.net:29333",
          "seed2.testnet.tallwick.net:29333"};
}

namespace {

std::optional<SocketAddr> literal(const std::string& host, uint16_t port) {
  ByteArray<4> v4;
  // inet_pton returns 1 only for a complete address in that family, so a host name fails both
  // tries and is left to the resolver.
  if (::inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return SocketAddr::v4(v4, port);
  ByteArray<16> v6;
  if (::inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) return SocketAddr::v6(v6, port);
  return std::nullopt;
}

// "host:port" or "[v6]:port".
std::optional<std::pair<std::string, uint16_t>> split_endpoint(const std::string& text) {
  // The last colon is the separator, because an IPv6 host has colons of its own: "[v6]:80" splits
  // into "[v6]" and "80".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  uint16_t port = 0;
  auto [p, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be used and fit 16 bits: "80x" stops early, "65536" is out of range,
  // and an empty port is an error.
  if (err != std::errc() || p != port_text.data() + port_text.size()) return std::nullopt;
  // inet_pton does not accept the brackets, so they come off before the host is returned.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, port);
}

}  // namespace

std::vector<SocketAddr> system_resolver(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<SocketAddr> out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ByteArray<4> ip;
      // The bytes are already in network order, so they are copied as they stand. The port comes
      // from the caller, as no service was given to the lookup.
      std::memcpy(ip.data(), &sin->sin_addr, 4);
      out.push_back(SocketAddr::v4(ip, port));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ByteArray<16> ip;
      std::memcpy(ip.data(), &sin6->sin6_addr, 16);
      out.push_back(SocketAddr::v6(ip, port));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

std::vector<SocketAddr> resolve_seeds(const std::vector<std::string>& endpoints, const Resolver& resolve) {
  std::vector<SocketAddr> out;
  auto add = [&](const std::optional<SocketAddr>& a) {
    // The search covers what earlier endpoints added, so two names leading to one address yield it
    // once; a vector keeps the endpoint order that a set would lose.
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  };
  for (const auto& text : endpoints) {
    const auto endpoint = split_endpoint(text);
    if (!endpoint) continue;
    const auto& [host, port] = *endpoint;
    std::vector<SocketAddr> found;
    if (auto lit = literal(host, port))
      found.push_back(*lit);
    else
      found = resolve(host, port);
    // At most one address of each kind is kept per endpoint, whatever order the resolver used: v6
    // A, v4 B, v4 C gives B, then A.
    std::optional<SocketAddr> four, six;
    for (const auto& a : found) {
      if (addrbook::is_ipv4_like(a)) {
        if (!four) four = a;
      } else if (!six) {
        six = a;
      }
    }
    add(four);
    add(six);
  }
  return out;
}

std::vector<SocketAddr> seed_addresses(common::Network network, const Resolver& resolve) {
  return resolve_seeds(seed_endpoints(network), resolve);
}

std::vector<Hash32> builtin_known_node_keys(common::Network network) {
  if (network != common::Network::Testnet) return {};
  // The decoded values are dereferenced unchecked, so each literal must stay exactly 64 hex
  // digits, which make 32 bytes.
  return {*hex::decode_array<32>("5d1f6b0c4e7a2f3b9c8d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d"),
          *hex::decode_array<32>("a7c3e5f1092b4d6f8a1c3e5079b2d4f6081a3c5e7f9b1d3f5a7c9e0b2d4f6a8c")};
}

std::size_t connected_known_nodes(const std::vector<Hash32>& known, const std::vector<PeerView>& peers) {
  std::set<Hash32> found;
  for (const auto& p : peers)
    if (!p.inbound && !p.client && std::find(known.begin(), known.end(), p.static_key) != known.end())
      found.insert(p.static_key);
  return found.size();
}

}  // namespace tallwick::node
