// Who gets registered: room per class, the group and address limits, and
// the victim eviction picks with the peers it protects.
#include "components/node/peers/admission.h"

#include <gtest/gtest.h>

#include <set>

namespace tallwick::node {
namespace {

using Kind = Admission::Kind;

// The first two octets choose the admission group; calls that give only those two yield the same
// address each time.
wire::SocketAddr ip4(uint8_t a, uint8_t b, uint8_t c = 0, uint8_t d = 1) {
  return wire::SocketAddr::v4({a, b, c, d}, 39333);
}

// Builds a peer table by chained calls. Ids rise from 1 in the order of adding, so a smaller id
// means an older peer, as eviction assumes.
struct Table {
  std::vector<RegisteredPeer> peers;
  uint64_t next = 1;
  Table& add(const wire::SocketAddr& a, bool inbound, bool client = false, bool relay = false,
             uint64_t last_block = 0) {
    peers.push_back({next++, AdmissionKey::of(a, inbound, client, relay), last_block});
    return *this;
  }
  Table& add_n(std::size_t n, bool inbound, uint8_t first_group) {
    // Each peer gets a /16 of its own, which keeps the group limit out of play. first_group + n
    // must not pass 256, or the cast wraps and groups repeat.
    for (std::size_t i = 0; i < n; ++i) add(ip4(10, static_cast<uint8_t>(first_group + i)), inbound);
    return *this;
  }
};

ByteArray<32> salt(uint8_t v) {
  ByteArray<32> s;
  s.fill(v);
  return s;
}

TEST(AdmissionRoom, LimitsPerClassDirectionGroupAndAddress) {
  // The flags are positional: inbound, client, relay_client.
  const auto node_in = [](const wire::SocketAddr& a) { return AdmissionKey::of(a, true, false, false); };
  const auto node_out = [](const wire::SocketAddr& a) { return AdmissionKey::of(a, false, false, false); };
  const auto light_in = [](const wire::SocketAddr& a) { return AdmissionKey::of(a, true, true, false); };
  const auto relay_in = [](const wire::SocketAddr& a) { return AdmissionKey::of(a, true, true, true); };

  // Different third octets, same /16: exactly kMaxNodePeersPerGroup inbound nodes.
  Table six_in_group;
  for (uint8_t i = 0; i < 6; ++i) six_in_group.add(ip4(10, 1, i), true);
  Table four_light;
  for (int i = 0; i < 4; ++i) four_light.add(ip4(10, 9), true, true);
  // Together 32 nodes, the class limit, with only 16 inbound, so the inbound cap of 24 is not what
  // is reached.
  Table sixteen_out_sixteen_in;
  sixteen_out_sixteen_in.add_n(16, false, 100).add_n(16, true, 150);

  struct Case {
    const char* what;
    Table table;
    AdmissionKey newcomer;
    Kind want;
  };
  // The fifth light client fails has_room on its address alone, passes the group test at 4 of 16,
  // and is stopped by the address test that follows. The seventh node of a group is refused
  // although the table has room.
  const Case cases[] = {
      {"empty table", {}, node_in(ip4(10, 1)), Kind::Admit},
      {"sixth inbound node of a group",
       Table()
           .add_n(0, true, 0)
           .add(ip4(10, 1), true)
           .add(ip4(10, 1, 1), true)
           .add(ip4(10, 1, 2), true)
           .add(ip4(10, 1, 3), true)
           .add(ip4(10, 1, 4), true),
       node_in(ip4(10, 1, 9)), Kind::Admit},
      {"seventh inbound node of a group", six_in_group, node_in(ip4(10, 1, 9)), Kind::Refuse},
      {"an outbound node ignores the group", six_in_group, node_out(ip4(10, 1, 9)), Kind::Admit},
      {"a light client is counted apart from nodes", six_in_group, light_in(ip4(10, 1, 9)), Kind::Admit},
      {"32 node peers refuse an outbound node", sixteen_out_sixteen_in, node_out(ip4(10, 200)), Kind::Refuse},
      {"fifth light client of one address", four_light, light_in(ip4(10, 9)), Kind::Refuse},
      {"a relay client beside four light clients", four_light, relay_in(ip4(10, 9)), Kind::Admit},
      {"a light client from another address", four_light, light_in(ip4(10, 9, 0, 2)), Kind::Admit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No case gets as far as picking a victim, so the salt does not affect these results.
    EXPECT_EQ(admit(c.newcomer, c.table.peers, salt(1)).kind, c.want);
  }
}

TEST(AdmissionEviction, TwentyFifthInboundNodeEvictsTheNewestOfTheMostCrowdedGroup) {
  // 24 inbound nodes, round-robin over six groups: ids 1 to 6 open each group.
  Table t;
  // Peer i gets id i + 1 and group i % 6, four peers to a group, below the limit of six.
  for (uint8_t i = 0; i < 24; ++i) t.add(ip4(10, static_cast<uint8_t>(i % 6), i), true);
  const AdmissionKey n = AdmissionKey::of(ip4(10, 77), true, false, false);
  // 24 nodes are under the total of 32; it is the inbound cap that is reached.
  EXPECT_FALSE(admission::has_room(n, t.peers));
  // Whichever four groups the salt protects, the newest ten are 15 to 24,
  // two each in four groups; the tie goes to the group holding 24.
  for (uint8_t s : {1, 2, 3}) {
    // No peer has delivered a block, so only the group step protects: 24 less four leaves 20, and
    // the older ten of those go.
    EXPECT_EQ(admit(n, t.peers, salt(s)), (Admission{Kind::Evict, 24}));
  }
  // The inbound cap leaves room for an outbound newcomer.
  EXPECT_EQ(admit(AdmissionKey::of(ip4(10, 77), false, false, false), t.peers, salt(1)).kind, Kind::Admit);
}

TEST(AdmissionEviction, RecentDeliverersAndTheOlderHalfAreProtected) {
  // 24 inbound nodes in one group each but the newest four, which share a
  // group and delivered blocks lately.
  Table t;
  for (uint8_t i = 0; i < 20; ++i) t.add(ip4(10, static_cast<uint8_t>(i)), true);
  // Ids 21 to 24. If the salt protects this group, 21 goes in the group step and the other three
  // as recent deliverers.
  for (uint8_t i = 0; i < 4; ++i) t.add(ip4(10, 50, i), true, false, false, 1'000 + i);
  const AdmissionKey n = AdmissionKey::of(ip4(10, 77), true, false, false);
  std::set<uint64_t> victims;
  for (uint8_t s = 0; s < 40; ++s) {
    // The candidates left are alone in their groups, so the tie rule takes the newest: 20, or 19
    // if the group of 20 is protected, and so on down to 16.
    Admission a = admit(n, t.peers, salt(s));
    ASSERT_EQ(a.kind, Kind::Evict);
    victims.insert(a.victim);
  }
  for (uint64_t v : victims) {
    EXPECT_GT(v, 10u) << "the older half";
    EXPECT_LT(v, 21u) << "the recent deliverers";
  }
  // The salt decides which groups keep their oldest peer, and so the victim.
  EXPECT_GT(victims.size(), 1u);
}

TEST(AdmissionEviction, TooFewCandidatesAfterProtectionRefuse) {
  struct Case {
    const char* what;
    Table table;
  };
  Table one_in, two_in_one_group, two_groups;
  // Each table holds 32 nodes, so there is no room. Group protection takes the single inbound peer
  // here and leaves no candidate.
  one_in.add_n(31, false, 100).add(ip4(10, 1), true);
  // One group protects only its older peer, leaving one candidate, still short of two.
  two_in_one_group.add_n(30, false, 100).add(ip4(10, 1), true).add(ip4(10, 1, 1), true);
  // Both groups are protected, so nobody is left.
  two_groups.add_n(30, false, 100).add(ip4(10, 1), true).add(ip4(10, 2), true);
  const Case cases[] = {
      {"one inbound", one_in}, {"two in one group", two_in_one_group}, {"two groups", two_groups}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No inbound peer is in 10.77, so the group limit passes and the refusal comes from the victim
    // search.
    EXPECT_EQ(admit(AdmissionKey::of(ip4(10, 77), true, false, false), c.table.peers, salt(1)).kind,
              Kind::Refuse);
  }
}

TEST(AdmissionGroups, IpFormsAndGroupBytes) {
  ByteArray<16> mapped{};
  mapped[10] = mapped[11] = 0xff, mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 7;
  ByteArray<16> six{0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78};
  const IpAddr m = IpAddr::of(wire::SocketAddr::v6(mapped, 1));
  EXPECT_TRUE(m.is_v4());
  // The ports differ, 1 and 39333, but IpAddr drops them.
  EXPECT_EQ(m, IpAddr::of(ip4(192, 0, 2, 7)));
  EXPECT_EQ(admission_group(m), (Bytes{192, 0, 0, 0}));
  Bytes g6 = admission_group(IpAddr::of(wire::SocketAddr::v6(six, 1)));
  EXPECT_EQ(g6, (Bytes{0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Admission splits a /32 that discovery keeps whole.
  ByteArray<16> other = six;
  // The sixth byte lies inside the /48 but beyond the /32, so only the admission group changes.
  other[5] = 0x35;
  EXPECT_NE(admission_group(IpAddr::of(wire::SocketAddr::v6(other, 1))), g6);
}

}  // namespace
}  // namespace tallwick::node
