/*
 * Checks which rejected ids RejectFilter still remembers after a change of tip or past its limit,
 * and the exact bytes peer_groups gives for a small table. Ids and tips come from one helper that
 * turns a number into a hash.
 */
#include "components/node/peers/relay_filter.h"

#include <gtest/gtest.h>

#include "components/node/peers/peer.h"

namespace tallwick::node {
namespace {

// Writes n big-endian into the last four bytes, so different numbers give different ids: 4 ends in
// 00000004. The fixed first byte keeps the id for 0 from being all zeros.
Hash32 wtxid(uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  h[0] = 0x77;
  return h;
}

const consensus::BlockId tip_a = wtxid(0xa0000000), tip_b = wtxid(0xb0000000);

TEST(RejectFilter, RemembersOnlyUnderTheTipOfTheRejection) {
  RejectFilter f;
  f.insert(tip_a, wtxid(1));
  EXPECT_TRUE(f.contains(tip_a, wtxid(1)));
  EXPECT_FALSE(f.contains(tip_a, wtxid(2)));
  EXPECT_FALSE(f.contains(tip_b, wtxid(1)));
  // Asking under B emptied it: A's rejection is gone for good.
  EXPECT_FALSE(f.contains(tip_a, wtxid(1)));
  EXPECT_EQ(f.size(), 0u);

  f.insert(tip_a, wtxid(3));
  f.insert(tip_b, wtxid(4));  // inserting under a new tip forgets too
  EXPECT_FALSE(f.contains(tip_b, wtxid(3)));
  EXPECT_TRUE(f.contains(tip_b, wtxid(4)));
}

TEST(RejectFilter, PastFiftyThousandTheOldestIsForgotten) {
  RejectFilter f;
  ASSERT_EQ(RejectFilter::kLimit, 50'000u);
  // Inserts 50,001 ids, 0 to 50,000, so the last one goes past the limit and pushes out id 0
  // alone.
  for (uint32_t i = 0; i <= 50'000; ++i) f.insert(tip_a, wtxid(i));
  EXPECT_EQ(f.size(), 50'000u);
  EXPECT_FALSE(f.contains(tip_a, wtxid(0)));
  for (uint32_t i = 1; i <= 50'000; ++i) ASSERT_TRUE(f.contains(tip_a, wtxid(i))) << i;
}

TEST(RejectFilter, ARememberedIdKeepsItsPlaceInTheOrderOfForgetting) {
  RejectFilter f(3);
  f.insert(tip_a, wtxid(1));
  f.insert(tip_a, wtxid(2));
  f.insert(tip_a, wtxid(3));
  // The order stays 1, 2, 3, so inserting 4 drops 1. Had the repeat moved 1 to the back, 2 would
  // be dropped instead.
  f.insert(tip_a, wtxid(1));  // again: not moved to the back
  EXPECT_EQ(f.size(), 3u);
  f.insert(tip_a, wtxid(4));
  EXPECT_FALSE(f.contains(tip_a, wtxid(1)));
  EXPECT_TRUE(f.contains(tip_a, wtxid(2)));
  EXPECT_TRUE(f.contains(tip_a, wtxid(3)));
  EXPECT_TRUE(f.contains(tip_a, wtxid(4)));
}

std::shared_ptr<Peer> peer(const wire::SocketAddr& addr, bool inbound, bool client, bool relay_client) {
  PeerSettings s;
  s.addr = addr;
  s.inbound = inbound;
  s.client = client;
  s.relay_client = relay_client;
  s.protocol = 31;
  // A null socket will do here: the records use just the address and flags, and disconnect checks
  // the pointer before using it.
  return std::make_shared<Peer>(s, nullptr);
}

TEST(PeerGroups, RecordsInTableOrderWithMappedAddressesAsIpv4) {
  const ByteArray<16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  const ByteArray<16> v6{0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 1};
  PeerTable table;
  // Filled as 7, 3, 5, 9 so that records in key order (3, 5, 7) differ from the order of
  // insertion.
  table[7] = peer(wire::SocketAddr::v6(v6, 39333), false, true, true);
  table[3] = peer(wire::SocketAddr::v6(mapped, 5000), true, false, false);
  table[5] = peer(wire::SocketAddr::v4({10, 1, 2, 3}, 1), true, true, false);
  table[9] = std::make_shared<PeerHandle>(Hash32{}, wire::SocketAddr{});  // not a connection: left out
  const auto records = peer_groups(table);
  ASSERT_EQ(records.size(), 3u);
  // flags (client, relay client, inbound) | tag, address | tag, group
  EXPECT_EQ(hex::encode(records[0]),
            "000001"
            "00c0000207000000000000000000000000"
            "00c0000000000000000000000000000000");
  EXPECT_EQ(hex::encode(records[1]),
            "010001"
            "000a010203000000000000000000000000"
            "000a010000000000000000000000000000");
  EXPECT_EQ(hex::encode(records[2]),
            "010100"
            "0120010db8123456780000000000000001"
            "0120010db8123400000000000000000000");
}

}  // namespace
}  // namespace tallwick::node
