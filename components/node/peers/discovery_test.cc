/*
 * Checks the rules by which discovery picks, skips and forgets addresses, on plain values without
 * a running node or thread. Time, book keys and random values are passed in as constants or simple
 * sequences, so each run makes the same choices. Peers are made up as PeerView values, turned into
 * sets by peer_sets and handed with a book to choose_fill or choose_feeler; those calls change the
 * book, which is why some tests work on copies. Seed names go to a fake resolver, and only the
 * restart test touches files, in a temporary folder.
 */
#include "components/node/peers/discovery.h"

#include <gtest/gtest.h>

#include "components/node/peers/address_book_testing.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node {
namespace {

using namespace testing;
using namespace discovery;

constexpr uint16_t kPort = 29333;
constexpr uint64_t kNow = 1'800'000'000;

// The two flags are inbound and client. A peer counts as an outbound node peer only when both are
// false.
PeerView out_peer(const SocketAddr& a, uint8_t key = 0) { return {a, key_of(key), false, false}; }
PeerView in_peer(const SocketAddr& a) { return {a, {}, true, false}; }
PeerView client_peer(const SocketAddr& a) { return {a, {}, false, true}; }

TEST(DiscoveryHelpers, SetsOfPeersKeysAndGroups) {
  EXPECT_TRUE(address_set_of_peers({}).empty());
  EXPECT_TRUE(address_set_of_keys({}).empty());
  EXPECT_TRUE(group_set({}).empty());
  const SocketAddr a = v4(8, 8, 1, 1, kPort), b = v4(8, 8, 2, 2, kPort), c = mapped(8, 8, 3, 3, kPort);
  EXPECT_EQ(address_set_of_peers({out_peer(a), in_peer(a), out_peer(b)}), (AddrSet{a, b}));
  // Only the addresses are kept; the times 1 and 2 play no part.
  EXPECT_EQ(address_set_of_keys({{a, 1}, {b, 2}}), (AddrSet{a, b}));
  // Two peers of one /16 (one of them IPv4-mapped) are one group.
  EXPECT_EQ(group_set({a, b, c}), (std::set<Bytes>{{4, 8, 8}}));
  // A group is a family byte and a prefix: two bytes for IPv4, four for IPv6. The two IPv6
  // addresses differ first in their fifth byte, so they share a group.
  EXPECT_EQ(group_set({a, v6({0x2a, 0x01, 0x02, 0x03, 0x04}, 1), v6({0x2a, 0x01, 0x02, 0x03, 0x05}, 1)}),
            (std::set<Bytes>{{4, 8, 8}, {6, 0x2a, 0x01, 0x02, 0x03}}));
}

TEST(DiscoveryHelpers, FirstIpv6Candidate) {
  const SocketAddr six1 = v6({0x2a, 0x01, 1}, kPort), six2 = v6({0x2a, 0x01, 2}, kPort);
  const SocketAddr four = v4(8, 8, 8, 8, kPort), mapped4 = mapped(8, 8, 8, 8, kPort);
  const AddrSet has_six1{six1};
  // Either set may be null, which excludes nothing, and an address in either one is passed over.
  // An IPv4-mapped address does not count as IPv6, so the second case finds none.
  struct Case {
    std::vector<SocketAddr> list;
    const AddrSet* first;
    const AddrSet* second;
    std::optional<SocketAddr> want;
  } cases[] = {
      {{}, nullptr, nullptr, std::nullopt},           {{four, mapped4}, nullptr, nullptr, std::nullopt},
      {{four, six1, six2}, nullptr, nullptr, six1},   {{four, six1, six2}, &has_six1, nullptr, six2},
      {{four, six1, six2}, nullptr, &has_six1, six2}, {{six1}, &has_six1, &has_six1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_ipv6_candidate(c.list, c.first, c.second), c.want);
}

TEST(DiscoveryHelpers, KeepIpv4Reachable) {
  std::vector<SocketAddr> list = {v6({0x2a, 0x01}, 1), v4(8, 8, 8, 8, 1), mapped(9, 9, 9, 9, 1),
                                  v6({0x2a, 0x02}, 1), v4(7, 7, 7, 7, 1)};
  keep_ipv4_reachable(list);
  // The mapped address stays because it is reached over IPv4, and the remaining ones keep their
  // order.
  EXPECT_EQ(list, (std::vector<SocketAddr>{v4(8, 8, 8, 8, 1), mapped(9, 9, 9, 9, 1), v4(7, 7, 7, 7, 1)}));
}

TEST(DiscoveryHelpers, PeerSetsCountNodesAndKeepFeelersOut) {
  const SocketAddr o1 = v4(8, 1, 0, 1, kPort), o2 = v4(8, 2, 0, 1, kPort), i1 = v4(8, 3, 0, 1, kPort);
  const SocketAddr cl = v4(8, 4, 0, 1, kPort), feeler = v4(8, 5, 0, 1, kPort);
  const PeerSets s =
      peer_sets({out_peer(o2), in_peer(i1), client_peer(cl), out_peer(feeler), out_peer(o1)}, {feeler});
  // The client is left out altogether. The inbound peer and the feeler are in `all`, so they are
  // not dialled again, but they add nothing to `out` or its groups.
  EXPECT_EQ(s.all, (AddrSet{o1, o2, i1, feeler}));
  EXPECT_EQ(s.out, (std::vector<SocketAddr>{o2, o1}));  // table order, oldest first
  EXPECT_EQ(s.out_groups, (std::set<Bytes>{{4, 8, 1}, {4, 8, 2}}));
}

// A testnet book full of made-up public addresses, eight per /16 over 40
// groups, some tried: whatever the random value, the fill never picks an
// address in the group of an outbound peer or a dial under way.
TEST(DiscoveryFill, KeepsOutboundPeersInDistinctGroups) {
  AddrBook book(key_of(9), kPort, false);
  for (uint8_t g = 0; g < 40; ++g)
    for (uint8_t i = 0; i < 8; ++i) {
      // Group g becomes 20+g.7, so the peers and dials below can name groups of the book by
      // number.
      const SocketAddr a = v4(static_cast<uint8_t>(20 + g), 7, i, 1, kPort);
      book.add({{a, kNow}}, v4(static_cast<uint8_t>(100 + g), i, 0, 1, kPort), kNow);
      if (i == 0) book.mark_good(a, kNow - 3600);
    }
  // 320 addresses are offered, but some meet in one slot of the keyed table and are not kept,
  // hence the lower bound.
  ASSERT_GT(book.size(), 250u);
  // Three outbound peers and two dials, in five groups.
  std::vector<PeerView> peers = {out_peer(v4(20, 7, 0, 1, kPort)), out_peer(v4(21, 7, 5, 1, kPort)),
                                 out_peer(v4(22, 7, 9, 9, kPort)), in_peer(v4(23, 7, 1, 1, kPort))};
  const PeerSets sets = peer_sets(peers, {});
  const std::vector<SocketAddr> dialling = {v4(24, 7, 3, 1, kPort), v4(25, 7, 4, 1, kPort)};
  const std::set<Bytes> kept_apart = {{4, 20, 7}, {4, 21, 7}, {4, 22, 7}, {4, 24, 7}, {4, 25, 7}};
  std::set<Bytes> picked_groups;
  for (uint64_t r = 0; r < 400; ++r) {
    // choose_fill notes the attempt in the book it is given, so each round starts from a fresh
    // copy; otherwise earlier picks would alter later ones.
    AddrBook copy = book;
    // The multiplication spreads the small r over 64 bits, so the rounds do not differ in the low
    // bits alone.
    auto chosen = choose_fill(copy, {&sets, dialling, {}, false, false}, kNow, r * 0x9e3779b97f4a7c15ULL + r);
    ASSERT_TRUE(chosen) << r;
    EXPECT_FALSE(kept_apart.contains(netgroup(*chosen))) << r;
    picked_groups.insert(netgroup(*chosen));
    // The inbound peer's address is skipped, its group is not kept apart.
    EXPECT_NE(*chosen, v4(23, 7, 1, 1, kPort));
    EXPECT_EQ(copy.find(*chosen)->attempts, 1);
    EXPECT_EQ(copy.find(*chosen)->last_try, kNow);
  }
  // Of 40 groups five are kept apart, leaving 35. Seeing more than 20 shows that the fill does not
  // cling to a few.
  EXPECT_GT(picked_groups.size(), 20u);
  EXPECT_TRUE(picked_groups.contains({4, 23, 7}));

  // Regtest keeps no groups apart: the fill then reaches the peers' groups.
  std::set<Bytes> regtest_groups;
  for (uint64_t r = 0; r < 400; ++r) {
    AddrBook copy = book;
    auto chosen = choose_fill(copy, {&sets, dialling, {}, true, false}, kNow, r * 0x9e3779b97f4a7c15ULL + r);
    ASSERT_TRUE(chosen);
    regtest_groups.insert(netgroup(*chosen));
  }
  // One hit is enough: it shows that the group rule is off, whichever group the draws reach.
  EXPECT_TRUE(std::any_of(kept_apart.begin(), kept_apart.end(),
                          [&](const Bytes& g) { return regtest_groups.contains(g); }));
}

TEST(DiscoveryFill, StopsAtEightOutboundPeersAndDials) {
  // The book's groups, 30.1 to 49.1, are apart from the 60.x peers and 61.x dials below, so a
  // refusal can only come from the count.
  AddrBook book(key_of(9), kPort, false);
  for (uint8_t g = 0; g < 20; ++g)
    book.add({{v4(static_cast<uint8_t>(30 + g), 1, 1, 1, kPort), kNow}}, v4(9, g, 0, 1, kPort), kNow);
  // Peers and dials are added together against eight: 7 and 1 stop the fill, while 7 and 0 or 0
  // and 7 leave one place. Nine peers must stop it as well, so the limit is not a test for
  // equality.
  struct Case {
    std::size_t peers, dials;
    bool starts;
  } cases[] = {{8, 0, false}, {7, 1, false}, {6, 2, false}, {7, 0, true}, {0, 7, true}, {9, 0, false}};
  for (const auto& c : cases) {
    std::vector<PeerView> peers;
    for (std::size_t i = 0; i < c.peers; ++i)
      peers.push_back(out_peer(v4(60, static_cast<uint8_t>(i), 0, 1, kPort)));
    std::vector<SocketAddr> dialling;
    for (std::size_t i = 0; i < c.dials; ++i)
      dialling.push_back(v4(61, static_cast<uint8_t>(i), 0, 1, kPort));
    const PeerSets sets = peer_sets(peers, {});
    AddrBook copy = book;
    EXPECT_EQ(choose_fill(copy, {&sets, dialling, {}, false, false}, kNow, 1).has_value(), c.starts)
        << c.peers << " peers, " << c.dials << " dials";
  }
  // Feelers under way count as neither, but are not dialled again.
  const PeerSets none = peer_sets({}, {});
  AddrBook one(key_of(9), kPort, false);
  const SocketAddr only = v4(30, 1, 1, 1, kPort);
  one.add({{only, kNow}}, v4(9, 9, 0, 1, kPort), kNow);
  // There are no peers or dials, so there is room for eight; the only address is refused because
  // it is under way as a feeler.
  EXPECT_EQ(choose_fill(one, {&none, {}, {only}, false, false}, kNow, 1), std::nullopt);
}

TEST(DiscoveryFill, FailingAddressesLeaveTheBook) {
  AddrBook book(key_of(9), kPort, false);
  const SocketAddr fresh = v4(30, 1, 1, 1, kPort), reached = v4(31, 1, 1, 1, kPort);
  book.add({{fresh, kNow}}, v4(9, 9, 0, 1, kPort), kNow);
  const PeerSets none = peer_sets({}, {});
  // The fourth choice of a new-table address removes it; the dial still goes ahead.
  uint64_t now = kNow;
  for (int i = 1; i <= 4; ++i) {
    // An address rests for 600 s per attempt made. Before the fourth choice that is 3 x 600 = 1800
    // s, so steps of 3000 s never hold it back.
    now += 3000;
    EXPECT_EQ(choose_fill(book, {&none, {}, {}, false, false}, now, 1), fresh) << i;
  }
  EXPECT_EQ(book.find(fresh), nullptr);
  // The address was never added; mark_good alone puts it among the tried entries.
  book.mark_good(reached, now);
  for (int i = 1; i <= 10; ++i) {
    // After ten attempts the rest is 6000 s, so 7000 s is enough for each of these choices.
    now += 7000;
    EXPECT_EQ(choose_feeler(book, {}, now, 0, false), std::nullopt);  // tried entries are not felt
    EXPECT_EQ(choose_fill(book, {&none, {}, {}, false, false}, now, 0), reached) << i;
  }
  ASSERT_NE(book.find(reached), nullptr);
  now += 7000;
  // A tried address is given more chances than a new one: it lasts through ten choices, and the
  // eleventh still returns it but removes it from the book.
  EXPECT_EQ(choose_fill(book, {&none, {}, {}, false, false}, now, 0), reached);
  EXPECT_EQ(book.find(reached), nullptr);
}

TEST(Discovery, AnchorsAreTheTwoOldestOutboundPeers) {
  const SocketAddr a = v4(8, 1, 0, 1, kPort), b = v4(8, 2, 0, 1, kPort), c = v4(8, 3, 0, 1, kPort);
  // `last` is the list written before, and an empty `write` means that the file is left alone.
  // Order counts: {b, a} after {a, b} is written again, as the oldest peer has changed.
  struct Case {
    std::vector<SocketAddr> out, last;
    std::optional<std::vector<SocketAddr>> write;
  } cases[] = {
      {{a, b, c}, {}, std::vector<SocketAddr>{a, b}},
      {{a, b, c}, {a, b}, std::nullopt},
      {{a, c}, {a, b}, std::vector<SocketAddr>{a, c}},
      {{b, a}, {a, b}, std::vector<SocketAddr>{b, a}},
      {{a}, {a, b}, std::vector<SocketAddr>{a}},
      {{}, {a, b}, std::nullopt},  // no outbound peer: the file keeps its list
  };
  for (const auto& c : cases) EXPECT_EQ(anchors_to_write(c.out, c.last), c.write);
}

TEST(Discovery, DialsUnderWayAreForgottenAfterAMinute) {
  const SocketAddr a = v4(8, 1, 0, 1, kPort), b = v4(8, 2, 0, 1, kPort), c = v4(8, 3, 0, 1, kPort);
  // The limit is exact: an age of 59 s stays and 60 s goes. A time 5 s ahead of the clock counts
  // as fresh instead of wrapping to a great age.
  AddrTimes under_way = {{a, kNow - 59}, {b, kNow - 60}, {c, kNow + 5}};
  drop_stale(under_way, kNow);
  EXPECT_EQ(address_set_of_keys(under_way), (AddrSet{a, c}));
}

TEST(Discovery, SeedsResolveToOneIpv4AndOneIpv6AddressEach) {
  int lookups = 0;
  // Gives two addresses of each family for one name, so that the test can tell which one is kept.
  const Resolver fake = [&](const std::string& host, uint16_t port) -> std::vector<SocketAddr> {
    ++lookups;
    if (host == "two.example")
      return {v6({0x2a, 0x01, 9}, port), mapped(8, 8, 4, 4, port), v4(8, 8, 8, 8, port),
              v6({0x2a, 0x01, 8}, port)};
    if (host == "again.example") return {mapped(8, 8, 4, 4, port)};  // already there
    return {};
  };
  const auto seeds = resolve_seeds({"198.51.100.7:29333", "[2a01::5]:29333", "two.example:29333",
                                    "missing.example:29333", "again.example:29333", "no-port", "x:99999"},
                                   fake);
  ByteArray<16> five{};
  five[0] = 0x2a, five[1] = 0x01, five[15] = 5;
  // For two.example the first address of each family is taken, IPv4 ahead of IPv6 although the
  // resolver listed IPv6 first. The repeat from again.example is dropped, and a name without
  // addresses adds nothing.
  EXPECT_EQ(seeds, (std::vector<SocketAddr>{v4(198, 51, 100, 7, kPort), SocketAddr::v6(five, kPort),
                                            mapped(8, 8, 4, 4, kPort), v6({0x2a, 0x01, 9}, kPort)}));
  // The three lookups are two, missing and again. The entry without a port and the one with port
  // 99999, above 65535, are dropped before any lookup.
  EXPECT_EQ(lookups, 3);  // literals need no lookup

  EXPECT_TRUE(seed_endpoints(common::Network::Mainnet).empty());
  EXPECT_TRUE(seed_endpoints(common::Network::Regtest).empty());
  EXPECT_TRUE(seed_addresses(common::Network::Mainnet, fake).empty());
  const auto testnet = seed_endpoints(common::Network::Testnet);
  ASSERT_EQ(testnet.size(), 4u);
  for (const auto& e : testnet) EXPECT_TRUE(e.ends_with(":29333")) << e;
  // The two literals resolve without the resolver; the names do not here.
  lookups = 0;
  // The fake knows neither name in the built-in list, so only the two literals remain while both
  // names are still looked up.
  EXPECT_EQ(seed_addresses(common::Network::Testnet, fake).size(), 2u);
  EXPECT_EQ(lookups, 2);
}

TEST(Discovery, ConnectedKnownNodesCountsOutboundNodePeers) {
  const auto known = builtin_known_node_keys(common::Network::Testnet);
  ASSERT_EQ(known.size(), 2u);
  EXPECT_NE(known[0], known[1]);
  EXPECT_TRUE(builtin_known_node_keys(common::Network::Mainnet).empty());
  EXPECT_TRUE(builtin_known_node_keys(common::Network::Regtest).empty());
  // Takes the peer by value, so the caller's view keeps its own key.
  auto with_key = [](PeerView p, const Hash32& k) {
    p.static_key = k;
    return p;
  };
  const SocketAddr a = v4(8, 1, 0, 1, kPort), b = v4(8, 2, 0, 1, kPort);
  // The count is of distinct known keys, not of connections, so two peers with one key give 1.
  // Inbound and client peers do not count even with a known key.
  struct Case {
    std::vector<PeerView> peers;
    std::size_t count;
  } cases[] = {
      {{}, 0},
      {{with_key(out_peer(a), known[0])}, 1},
      {{with_key(out_peer(a), known[0]), with_key(out_peer(b), known[0])}, 1},  // one key twice
      {{with_key(out_peer(a), known[0]), with_key(out_peer(b), known[1])}, 2},
      {{with_key(in_peer(a), known[0]), with_key(client_peer(b), known[1])}, 0},
      {{with_key(out_peer(a), key_of(1))}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(connected_known_nodes(known, c.peers), c.count);
}

// A restart: the saved book comes back, the anchors of the last run are
// handed over once (the file is emptied for the start after), and the day
// token keeps its file beside peers.dat.
TEST(Discovery, StartReusesTheBookAndTheAnchorsOnce) {
  chain::testing::TempDir dir;
  AddrBook saved(key_of(4), kPort, false);
  saved.mark_good(v4(8, 1, 0, 1, kPort), kNow - 60);
  saved.add({{v4(8, 2, 0, 1, kPort), kNow - 60}}, v4(9, 9, 9, 9, kPort), kNow);
  ASSERT_TRUE(addrbook::save(saved, dir / "peers.dat"));
  // The second anchor is not in the saved book, so the anchors must come back from their own file.
  const std::vector<SocketAddr> anchors = {v4(8, 1, 0, 1, kPort), v4(8, 3, 0, 1, kPort)};
  ASSERT_TRUE(addrbook::save_anchors(dir / "anchors.dat", anchors));
  DayToken token("1.0.0");

  auto first = open_start_files(dir / "peers.dat", kPort, kNow, token);
  ASSERT_TRUE(first);
  // The key must come from the file: places in the table depend on it, so a newly drawn one would
  // not fit the saved book.
  EXPECT_EQ(first->book.key(), key_of(4));
  EXPECT_EQ(first->book.size(), 2u);
  EXPECT_EQ(first->anchors, anchors);
  EXPECT_EQ(first->anchors_path, dir / "anchors.dat");
  // The token was built from a version string alone, so it can only have learnt its folder from
  // open_start_files.
  ASSERT_TRUE(token.token(kNow));
  EXPECT_TRUE(std::filesystem::exists(dir / "stats-day.dat"));

  auto second = open_start_files(dir / "peers.dat", kPort, kNow, token);
  ASSERT_TRUE(second);
  // The first call emptied the anchors file, while the book is read again unchanged.
  EXPECT_TRUE(second->anchors.empty());
  EXPECT_EQ(second->book.size(), 2u);
}

}  // namespace
}  // namespace tallwick::node
