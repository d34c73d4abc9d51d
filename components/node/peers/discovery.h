// What the discovery loop works out on each pass from the node's peers, its
// connections under way and its address book, as functions without state:
// the sets it skips, the groups it keeps apart, the address of the next
// regular or feeler connection (with the attempt noted in the book), the
// anchors to write, the built-in seeds and the known nodes' keys.
//
// Thread contract. Pure functions but for those taking an AddrBook&, which
// the caller holds under the book's mutex; seed_addresses may block on the
// system resolver and must be called with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "components/common/network.h"
#include "components/node/peers/address_book.h"
#include "components/node/peers/address_book_files.h"
#include "components/node/services/netstats.h"

namespace tallwick::node {

// A connected peer as discovery reads it from the peer table.
struct PeerView {
  SocketAddr address;
  Hash32 static_key{};
  bool inbound = false;
  bool client = false;  // a light or relay client, not a node
};

using AddrTimes = std::map<SocketAddr, uint64_t, AddrLess>;

namespace discovery {

inline constexpr std::size_t kOutboundTarget = 8;
inline constexpr uint64_t kFeelerLife = 59;  // seconds a feeler may stay under way

AddrSet address_set_of_peers(const std::vector<PeerView>& peers);
AddrSet address_set_of_keys(const AddrTimes& under_way);
std::set<Bytes> group_set(const std::vector<SocketAddr>& addresses);
// The first IPv6 address outside ::ffff:0:0/96 that neither set holds.
std::optional<SocketAddr> first_ipv6_candidate(const std::vector<SocketAddr>& addresses, const AddrSet* first,
                                               const AddrSet* second);

// The node peers (no clients): all their addresses, and the outbound ones
// that are not feelers in peer-table order (oldest connection first) with
// their groups.
struct PeerSets {
  AddrSet all;
  std::vector<SocketAddr> out;
  std::set<Bytes> out_groups;
};
PeerSets peer_sets(const std::vector<PeerView>& peers_in_table_order, const AddrSet& feelers);

// Step of a pass that starts at most one regular connection: none while
// outbound peers and dials under way make 8. Outside every peer, dial and
// feeler, and (but on regtest) outside the groups of the outbound peers and
// dials. Notes the attempt in the book.
struct FillView {
  const PeerSets* peers;
  std::vector<SocketAddr> dialling;
  AddrSet feelers;
  bool regtest = false;
  bool ipv6_ok = false;
};
std::optional<SocketAddr> choose_fill(AddrBook& book, const FillView& view, uint64_t now, uint64_t r);

// The address of the next feeler, outside every peer and dial; notes the attempt.
std::optional<SocketAddr> choose_feeler(AddrBook& book, const AddrSet& excluded, uint64_t now, uint64_t r,
                                        bool ipv6_ok);

// The two oldest outbound peers when they differ from what was last
// written; none otherwise (and never an empty list).
std::optional<std::vector<SocketAddr>> anchors_to_write(const std::vector<SocketAddr>& out,
                                                        const std::vector<SocketAddr>& last_written);

// Feelers (or statistics dials) under way for more than 59 s are forgotten.
void drop_stale(AddrTimes& under_way, uint64_t now);

// The files discovery starts from, all beside peers.dat: the book, the
// anchors of the last run (read once: the file is emptied at once) and the
// day token's file, whose path the token is given.
struct StartFiles {
  AddrBook book;
  std::vector<SocketAddr> anchors;
  std::filesystem::path anchors_path;
  std::filesystem::path stats_path;
};
// `port` is the network's peer port, 0 on regtest. Fails only when a fresh
// book gets no key from the random source.
Result<StartFiles, AddrBookError> open_start_files(const std::filesystem::path& peers_path, uint16_t port,
                                                   uint64_t now, DayToken& token,
                                                   const RandomSource& random = os_random);

}  // namespace discovery

// ---- The node's network group, seeds and known nodes ----

// The group that keeps outbound connections apart: a /16 for IPv4 and
// IPv4-mapped IPv6, a /32 for other IPv6.
Bytes netgroup(const SocketAddr& a);
// Drops every IPv6 address that is not IPv4-mapped, keeping the order.
void keep_ipv4_reachable(std::vector<SocketAddr>& addresses);

// The built-in seed endpoints ("host:port" or "[v6]:port"): four on testnet,
// none elsewhere.
std::vector<std::string> seed_endpoints(common::Network network);
// Every socket address a name resolves to; empty when it does not.
using Resolver = std::function<std::vector<SocketAddr>(const std::string& host, uint16_t port)>;
std::vector<SocketAddr> system_resolver(const std::string& host, uint16_t port);
// Each endpoint resolved (a literal needs no lookup): its first IPv4
// address (an IPv4-mapped one counts) and its first other IPv6 address, IPv4
// first, each once; an endpoint that does not resolve is skipped.
std::vector<SocketAddr> resolve_seeds(const std::vector<std::string>& endpoints, const Resolver& resolve);
std::vector<SocketAddr> seed_addresses(common::Network network, const Resolver& resolve = system_resolver);

// The static keys of the network's known nodes: two on testnet, none elsewhere.
std::vector<Hash32> builtin_known_node_keys(common::Network network);
// How many distinct known keys the outbound node peers hold.
std::size_t connected_known_nodes(const std::vector<Hash32>& known, const std::vector<PeerView>& peers);

}  // namespace tallwick::node
