/*
 * Checks mailbox names against hashes computed by hand from the tag and the values, and checks the
 * open message byte by byte. The last test signs such a message and shows that the signature holds
 * only for the relay and request it names.
 */
#include "components/wire/mailbox.h"

#include <gtest/gtest.h>

#include "components/common/hash.h"

namespace tallwick::wire::room {
namespace {

Hash32 filled(uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

TEST(Mailbox, AddressAndRelayIdAreTaggedHashesOfTheirValues) {
  PublicKey key = filled(0x11);
  Hash32 identity = filled(0x22);
  Bytes addr_in = concat({as_bytes("TLWK/chat-mailbox-address/v1"), key});
  Hash32 addr = common::hash::sha256(addr_in);
  EXPECT_EQ(mailbox_address(key), addr);
  EXPECT_EQ(relay_id(identity, addr),
            common::hash::sha256(concat({as_bytes("TLWK/chat-relay/v1"), identity, addr})));
  // hash adds no tag of its own, so over the tag and key together it equals the address.
  EXPECT_EQ(hash(addr_in), addr);
}

TEST(Mailbox, RelayIdsAreUnrelatedAcrossRelaysAndOrder) {
  Hash32 addr = mailbox_address(filled(0x33));
  Hash32 a = relay_id(filled(1), addr);
  Hash32 b = relay_id(filled(2), addr);
  // The values are hashed in the order given, so exchanging them must give another id.
  Hash32 swapped = relay_id(addr, filled(1));
  EXPECT_NE(a, b);
  EXPECT_NE(a, swapped);
  EXPECT_NE(b, swapped);
  EXPECT_NE(a, addr);
}

TEST(Mailbox, OpenMessageLayout) {
  Hash32 identity = filled(0xa1), request = filled(0xb2);
  PublicKey key = filled(0xc3);
  OpenMessage m = relay_open_message(identity, request, key);
  ASSERT_EQ(m.size(), 119u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 23), "TLWK/chat-relay-open/v1");
  // Each value changes exactly its own 32 bytes.
  struct Case {
    // Index into v below, then the offset of that value: 23 tag bytes, 23 + 32 = 55 and 55 + 32 =
    // 87.
    int which;
    std::size_t from;
  } cases[] = {{0, 23}, {1, 55}, {2, 87}};
  for (const auto& c : cases) {
    Hash32 v[3] = {identity, request, key};
    // One flipped byte must show at from + 5 and nowhere else; for the request that is byte 60.
    v[c.which][5] ^= 0xff;
    OpenMessage changed = relay_open_message(v[0], v[1], v[2]);
    for (std::size_t i = 0; i < m.size(); ++i) {
      bool inside = i >= c.from && i < c.from + 32;
      if (inside)
        EXPECT_EQ(changed[i], i == c.from + 5 ? m[i] ^ 0xff : m[i]) << i;
      else
        EXPECT_EQ(changed[i], m[i]) << c.which << " " << i;
    }
  }
}

TEST(Mailbox, OpenSignatureChecksOnlyOnTheRelayItNames) {
  // The two relay identities and the two requests each differ, and both values are in the signed
  // bytes, so changing either one fails the check.
  auto mailbox = SigningKey::from_seed(filled(0x44));
  Hash32 relay = filled(0x55), other_relay = filled(0x56), request = filled(0x66);
  OpenMessage m = relay_open_message(relay, request, mailbox.public_key());
  Sig64 sig = mailbox.sign("", m);
  EXPECT_TRUE(
      verify_strict(mailbox.public_key(), "", relay_open_message(relay, request, mailbox.public_key()), sig));
  EXPECT_FALSE(verify_strict(mailbox.public_key(), "",
                             relay_open_message(other_relay, request, mailbox.public_key()), sig));
  EXPECT_FALSE(verify_strict(mailbox.public_key(), "",
                             relay_open_message(relay, filled(0x67), mailbox.public_key()), sig));
}

}  // namespace
}  // namespace tallwick::wire::room
