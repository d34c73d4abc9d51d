// The protocol a Hello's sender is taken at, from its base field and the
// marked nonce, and the role byte both ways.
#include "components/wire/hello.h"

#include <gtest/gtest.h>

namespace tallwick::wire {
namespace {

// Builds any mark and protocol, also those hello_nonce would not produce: mark 0x5457, protocol 31
// and low 0 give 0x5457001f00000000.
uint64_t marked(uint16_t mark, uint16_t protocol, uint32_t low = 0x1234'5678) {
  return uint64_t{mark} << 48 | uint64_t{protocol} << 32 | low;
}

TEST(HelloProtocol, BaseFieldAndMarkedNonce) {
  struct Case {
    const char* what;
    uint32_t base;
    uint64_t nonce;
    std::optional<uint32_t> agreed;
  };
  // A nonce that doesn't count falls back to the base field, so a marked 28 still agrees on 29. A
  // marked 32 does count and is then out of range, which gives none rather than 29.
  const Case cases[] = {
      {"base 29, mark, 31", 29, marked(kHelloMark, 31), 31},
      {"base 29, mark, 29", 29, marked(kHelloMark, 29), 29},
      {"base 29, mark, 30", 29, marked(kHelloMark, 30), 30},
      {"base 29, wrong mark, 31", 29, marked(0x5450, 31), 29},
      {"base 29, no mark", 29, 0x0000'0000'dead'beefull, 29},
      {"base 29, mark, 32", 29, marked(kHelloMark, 32), std::nullopt},
      {"base 29, mark, 28", 29, marked(kHelloMark, 28), 29},
      {"base 28", 28, marked(kHelloMark, 31), std::nullopt},
      {"base 32", 32, marked(kHelloMark, 31), std::nullopt},
      {"base 31, unmarked", 31, 7, 31},
      {"base 30 ignores the nonce", 30, marked(kHelloMark, 31), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    msg::Hello h{c.base, 0, c.nonce, std::nullopt};
    EXPECT_EQ(peer_protocol(h), c.agreed);
  }
}

TEST(HelloProtocol, OwnNonceIsReadBackAsOwnProtocol) {
  const uint64_t n = hello_nonce(0xdead'beef);
  // From the top: the mark 5457, protocol 31 as 001f, and the random half unchanged.
  EXPECT_EQ(n, 0x5457'001f'dead'beefull);
  EXPECT_EQ(peer_protocol(msg::Hello{kHelloBaseProtocol, 0, n, std::nullopt}), PROTOCOL_VERSION);
  // Shifting out the random half leaves the mark and 30, which is 0x1e.
  EXPECT_EQ(hello_nonce(1, 30) >> 32, 0x5457'001eull);
}

// A node is the absent field, not the value 0, which means a light client.
TEST(HelloRole, RoleFieldBothWays) {
  const std::pair<PeerRole, std::optional<uint8_t>> cases[] = {
      {PeerRole::Node, std::nullopt}, {PeerRole::LightClient, 0}, {PeerRole::RelayClient, 1}};
  for (const auto& [role, field] : cases) {
    EXPECT_EQ(hello_role(role), field);
    EXPECT_EQ(peer_role(msg::Hello{29, 0, 0, field}), role);
  }
}

}  // namespace
}  // namespace tallwick::wire
