// Socket address texts both ways, and what is refused.
#include "components/wire/peer_addr.h"

#include <gtest/gtest.h>

namespace tallwick::wire {
namespace {

TEST(SocketAddrText, ParsesAndPrintsBothFamilies) {
  ByteArray<16> v6{};
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
  ByteArray<16> mapped{};
  // Brackets alone select V6 in parse, so this mapped address must not turn into V4 as it would
  // through the binary record.
  mapped[10] = mapped[11] = 0xff, mapped[12] = 1, mapped[13] = 2, mapped[14] = 3, mapped[15] = 4;
  const std::pair<const char*, SocketAddr> cases[] = {
      {"127.1.0.1:39333", SocketAddr::v4({127, 1, 0, 1}, 39333)},
      {"0.0.0.0:0", SocketAddr::v4({0, 0, 0, 0}, 0)},
      {"[2001:db8::1]:19333", SocketAddr::v6(v6, 19333)},
      {"[::ffff:1.2.3.4]:65535", SocketAddr::v6(mapped, 65535)},
  };
  for (const auto& [text, addr] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SocketAddr::parse(text), addr);
    EXPECT_EQ(addr.to_string(), text);
  }
}

TEST(SocketAddrText, RefusesWhatIsNotAnAddressWithPort) {
  for (const char* bad :
       {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:80x", "::1:80", "[::1]",
        "[::1]:", "[1.2.3.4]:80", "localhost:80", "1.2.3:80", "[::1:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(SocketAddr::parse(bad), std::nullopt);
  }
}

TEST(SocketAddrOrder, FamilyThenOctetsThenPort) {
  // The smaller address has the larger port, which shows that octets decide before ports.
  EXPECT_LT(SocketAddr::v4({1, 2, 3, 4}, 9), SocketAddr::v4({1, 2, 3, 5}, 1));
  EXPECT_LT(SocketAddr::v4({1, 2, 3, 4}, 1), SocketAddr::v4({1, 2, 3, 4}, 2));
  EXPECT_LT(SocketAddr::v4({255, 2, 3, 4}, 1), SocketAddr::v6({}, 0));
}

}  // namespace
}  // namespace tallwick::wire
