// The ban table's keys, ends and bound; the connection slots' limits and
// the pending handshake they push out.
#include <gtest/gtest.h>

#include <limits>

#include "components/node/peers/bans.h"
#include "components/node/peers/peer.h"
#include "components/node/peers/slots.h"

namespace tallwick::node {
namespace {

wire::SocketAddr ip4(uint8_t a, uint8_t b, uint8_t c = 0, uint8_t d = 1, uint16_t port = 39333) {
  return wire::SocketAddr::v4({a, b, c, d}, port);
}

TEST(Bans, KeysEndsAndExpiry) {
  ByteArray<16> mapped{};
  mapped[10] = mapped[11] = 0xff, mapped[12] = 1, mapped[13] = 2, mapped[14] = 3, mapped[15] = 4;
  BanTable t;
  t.ban(BanKey::ip(wire::SocketAddr::v6(mapped, 5555)), kBanSecs, 1'000);
  // The mapped form bans the plain IPv4 address on any port.
  EXPECT_TRUE(t.is_banned(BanKey::ip(ip4(1, 2, 3, 4, 1)), 1'000));
  EXPECT_FALSE(t.is_banned(BanKey::exact(ip4(1, 2, 3, 4, 1)), 1'000));
  // Until 1,600 exclusive: gone when checked at its end, and from the table.
  EXPECT_TRUE(t.is_banned(BanKey::ip(ip4(1, 2, 3, 4)), 1'599));
  EXPECT_FALSE(t.is_banned(BanKey::ip(ip4(1, 2, 3, 4)), 1'600));
  EXPECT_EQ(t.size(), 0u);

  // A later end stays; an earlier one does not shorten it.
  t.ban(BanKey::exact(ip4(5, 6, 7, 8)), kBadProofBanSecs, 0);
  t.ban(BanKey::exact(ip4(5, 6, 7, 8)), kBanSecs, 0);
  EXPECT_TRUE(t.is_banned(BanKey::exact(ip4(5, 6, 7, 8)), 86'399));
  // An end past the largest u64 is the largest u64.
  t.ban(BanKey::exact(ip4(9, 9, 9, 9)), kBanSecs, std::numeric_limits<uint64_t>::max() - 5);
  EXPECT_TRUE(t.is_banned(BanKey::exact(ip4(9, 9, 9, 9)), std::numeric_limits<uint64_t>::max() - 1));
}

TEST(Bans, TheTableStaysBounded) {
  BanTable t;
  // Expired bans go when the table grows.
  for (uint32_t i = 0; i < 1'000; ++i) {
    t.ban(BanKey::ip(ip4(10, uint8_t(i >> 8), uint8_t(i), 1)), 10, 0);
  }
  t.ban(BanKey::ip(ip4(11, 0)), 10, 100);
  EXPECT_EQ(t.size(), 1u);
  // Live bans past the bound: the one that ends first makes room.
  for (uint32_t i = 0; i < BanTable::kMaxBans + 10; ++i) {
    t.ban(BanKey::ip(ip4(12, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i))), 1'000 + i, 100);
  }
  EXPECT_EQ(t.size(), BanTable::kMaxBans);
  EXPECT_FALSE(t.is_banned(BanKey::ip(ip4(11, 0)), 100));
  const uint32_t last = BanTable::kMaxBans + 9;
  EXPECT_TRUE(t.is_banned(BanKey::ip(ip4(12, uint8_t(last >> 16), uint8_t(last >> 8), uint8_t(last))), 100));
  EXPECT_FALSE(t.is_banned(BanKey::ip(ip4(12, 0, 0, 0)), 100)) << "the first to end made room";
}

wire::SocketAddr ip6(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint16_t port = 39333) {
  ByteArray<16> o{};
  const uint16_t words[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) o[2 * i] = uint8_t(words[i] >> 8), o[2 * i + 1] = uint8_t(words[i]);
  o[15] = 1;
  return wire::SocketAddr::v6(o, port);
}

// One IPv6 host can use every address of its /48: banned, the whole /48
// is one entry, inbound or outbound, and its addresses cannot push other
// bans out of the table.
TEST(Bans, AnIpv6AddressIsBannedByItsSlash48) {
  BanTable t;
  t.ban(BanKey::ip(ip6(0x2001, 0xdb9, 0x1, 0x2)), kBanSecs, 0);
  EXPECT_TRUE(t.is_banned(BanKey::ip(ip6(0x2001, 0xdb9, 0x1, 0xffff, 1)), 0));
  EXPECT_TRUE(t.is_banned(BanKey::exact(ip6(0x2001, 0xdb9, 0x1, 0x7, 80)), 0));
  EXPECT_FALSE(t.is_banned(BanKey::ip(ip6(0x2001, 0xdb9, 0x2, 0x2)), 0)) << "the next /48";
  // IPv4 keeps its own forms.
  EXPECT_FALSE(t.is_banned(BanKey::ip(ip4(32, 1, 13, 185)), 0));

  // A real ban, then a flood from one /48 past the table's bound.
  t.ban(BanKey::ip(ip4(7, 7)), kBanSecs, 0);
  for (uint32_t i = 0; i < BanTable::kMaxBans + 10; ++i)
    t.ban(BanKey::ip(ip6(0x2a00, 0x1, 0x3, uint16_t(i))), kBanSecs, 1 + i % 500);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(t.is_banned(BanKey::ip(ip4(7, 7)), 500));
  EXPECT_TRUE(t.is_banned(BanKey::ip(ip6(0x2a00, 0x1, 0x3, 0xbeef)), 500));
}

class CountingSocket : public transport::Socket {
 public:
  IoResult<std::size_t> read(std::span<uint8_t>) override { return 0; }
  IoResult<std::size_t> write(ByteView d) override { return d.size(); }
  void set_read_timeout(std::optional<std::chrono::nanoseconds>) override {}
  void set_write_timeout(std::optional<std::chrono::nanoseconds>) override {}
  void shutdown() override { ++shut; }
  int shut = 0;
};

TEST(Slots, InboundLimitsPerAddressAndInAll) {
  // Sixteen from one address hold slots: the 17th is refused until one goes.
  ConnectionSlots one;
  const IpAddr same = IpAddr::of(ip4(10, 1));
  for (int i = 0; i < 16; ++i) {
    auto k = one.reserve_inbound(same, nullptr);
    ASSERT_TRUE(k);
    one.admitted(*k);
  }
  EXPECT_FALSE(one.reserve_inbound(same, nullptr));
  one.release_inbound(same, std::nullopt);
  EXPECT_TRUE(one.reserve_inbound(same, nullptr));

  // 152 in all, from any addresses.
  ConnectionSlots all;
  for (int i = 0; i < 152; ++i) {
    auto k = all.reserve_inbound(IpAddr::of(ip4(20, uint8_t(i), 0, uint8_t(i))), nullptr);
    ASSERT_TRUE(k) << i;
    all.admitted(*k);
  }
  EXPECT_EQ(all.inbound(), 152u);
  EXPECT_FALSE(all.reserve_inbound(IpAddr::of(ip4(30, 1)), nullptr));
}

TEST(Slots, PendingHandshakesPerGroupAndTheCrowdedGroupGivesWay) {
  ConnectionSlots s;
  std::vector<std::shared_ptr<CountingSocket>> socks;
  auto pend = [&](const wire::SocketAddr& a) {
    socks.push_back(std::make_shared<CountingSocket>());
    return s.reserve_inbound(IpAddr::of(a), socks.back());
  };
  for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(pend(ip4(10, 1, i)));
  EXPECT_FALSE(pend(ip4(10, 1, 9))) << "a fifth pending handshake of one group";
  socks.pop_back();
  // Fill to 32: groups 10.2 to 10.8 with four each.
  for (uint8_t g = 2; g <= 8; ++g)
    for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(pend(ip4(10, g, i)));
  ASSERT_EQ(s.pending(), 32u);
  // Every group holds four: the tie goes to the group whose oldest is
  // oldest, 10.1, whose first entry (key 0) is shut down and dropped.
  ASSERT_TRUE(pend(ip4(10, 9)));
  EXPECT_EQ(s.pending(), 32u);
  EXPECT_EQ(socks[0]->shut, 1);
  for (std::size_t i = 1; i < socks.size(); ++i) EXPECT_EQ(socks[i]->shut, 0) << i;

  // A group with more pending than the others gives way before an older one.
  ConnectionSlots t;
  std::vector<std::shared_ptr<CountingSocket>> ts;
  auto tp = [&](const wire::SocketAddr& a) {
    ts.push_back(std::make_shared<CountingSocket>());
    return t.reserve_inbound(IpAddr::of(a), ts.back());
  };
  ASSERT_TRUE(tp(ip4(10, 100)));  // key 0, alone in its group
  for (uint8_t g = 0; g < 8; ++g)
    for (uint8_t i = 0; i < (g == 7 ? 3 : 4); ++i) ASSERT_TRUE(tp(ip4(11, g, i)));
  ASSERT_EQ(t.pending(), 32u);
  ASSERT_TRUE(tp(ip4(12, 1)));
  EXPECT_EQ(ts[0]->shut, 0) << "the oldest overall is not the one to go";
  EXPECT_EQ(ts[1]->shut, 1) << "the oldest of the first crowded group goes";
}

TEST(Slots, OutboundLimitAndRelease) {
  ConnectionSlots s;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(s.reserve_outbound());
  EXPECT_FALSE(s.reserve_outbound());
  s.release_outbound();
  EXPECT_TRUE(s.reserve_outbound());
  ConnectionSlots e;
  e.release_outbound();  // never below 0
  EXPECT_EQ(e.outbound(), 0u);
}

TEST(WriteDeadline, ThirtySecondsAndOnePerFull16KiB) {
  const std::pair<std::size_t, int64_t> cases[] = {{0, 30}, {16'383, 30}, {16'384, 31}, {1'000'000, 91}};
  for (const auto& [len, secs] : cases) EXPECT_EQ(frame_write_deadline(len).count(), secs) << len;
}

}  // namespace
}  // namespace tallwick::node
