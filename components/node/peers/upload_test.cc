// The node-wide upload window: half for whoever asks, then a share for
// each address, the whole limit at most, a new window each 60 s.
#include "components/node/peers/upload.h"

#include <gtest/gtest.h>

namespace tallwick::node {
namespace {

wire::SocketAddr key(uint8_t a, uint8_t b = 0) { return wire::SocketAddr::v4({10, a, b, 1}, 0); }

TEST(UploadWindow, HalfForAnyoneThenAShareEachAndTheLimitForAll) {
  UploadWindow w(3'200);  // half 1,600, share 100
  EXPECT_TRUE(w.take(key(1), 1'600, 1'000));
  EXPECT_FALSE(w.take(key(1), 1, 1'000)) << "past half, more than its share";
  EXPECT_TRUE(w.spent(key(1), 1'000));
  EXPECT_FALSE(w.spent(key(2), 1'000));
  EXPECT_FALSE(w.take(key(2), 101, 1'000));
  EXPECT_TRUE(w.take(key(2), 100, 1'000));
  EXPECT_TRUE(w.spent(key(2), 1'000));
  // Fifteen more shares fill the window; then nobody gets a byte.
  for (uint8_t i = 3; i < 18; ++i) EXPECT_TRUE(w.take(key(i), 100, 1'010)) << int(i);
  EXPECT_EQ(w.sent(), 3'200u);
  EXPECT_FALSE(w.take(key(18), 1, 1'059));
  EXPECT_TRUE(w.spent(key(18), 1'059));
  EXPECT_EQ(w.taken(key(5)), 100u);
  // 60 s after the window began, a new one.
  EXPECT_TRUE(w.take(key(1), 1'600, 1'060));
  EXPECT_EQ(w.sent(), 1'600u);
  EXPECT_EQ(w.taken(key(2)), 0u);
  // A clock that went back starts one too.
  EXPECT_TRUE(w.take(key(1), 100, 900));
  EXPECT_EQ(w.sent(), 100u);
}

TEST(UploadWindow, AddressesPastTheCountedOnesHaveHadTheirShare) {
  UploadWindow w(uint64_t{1} << 20);
  for (std::size_t i = 0; i < UploadWindow::kMaxAddresses; ++i)
    ASSERT_TRUE(w.take(key(uint8_t(i >> 8), uint8_t(i)), 1, 0));
  const wire::SocketAddr late = wire::SocketAddr::v4({11, 0, 0, 1}, 0);
  EXPECT_EQ(w.taken(late), w.limit() / UploadWindow::kShares);
  EXPECT_TRUE(w.take(late, 1'000, 0)) << "before half anyone is served";
  EXPECT_TRUE(w.take(key(0), w.limit() / 2 - w.sent(), 0));
  EXPECT_FALSE(w.take(late, 1, 0));
  EXPECT_TRUE(w.take(key(0, 7), 1, 0)) << "a counted address keeps its share";
}

}  // namespace
}  // namespace tallwick::node
