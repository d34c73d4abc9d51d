// The limits on checking whether a peer's port can be reached: one check a
// minute per address group, the IPv6 /48 and /32 caps, 16 under way.
#include "components/node/services/reachability_probe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "components/transport/socket.h"

namespace tallwick::node {
namespace {

using wire::SocketAddr;

// The last octet is fixed because only the first two decide an IPv4 asker's group.
SocketAddr v4(uint8_t a, uint8_t b, uint8_t c) { return SocketAddr::v4({a, b, c, 1}, 5000); }
// Bytes not given stay zero. The list must hold at most 16, the size of the array it is copied
// into.
SocketAddr v6(std::initializer_list<uint8_t> head) {
  ByteArray<16> o{};
  std::copy(head.begin(), head.end(), o.begin());
  return SocketAddr::v6(o, 5000);
}

ReachabilityProber always(bool reached) {
  return ReachabilityProber([reached](const SocketAddr&, std::chrono::milliseconds) { return reached; });
}

TEST(ReachabilityProbe, OneCheckPerGroupAMinute) {
  ReachabilityProber p = always(true);
  EXPECT_EQ(p.check_reachable(v4(10, 1, 2), 0, 100), ProbeAnswer::Unreachable);  // port 0 takes no slot
  EXPECT_EQ(p.check_reachable(v4(10, 1, 2), 19333, 100), ProbeAnswer::Reachable);
  EXPECT_EQ(p.check_reachable(v4(10, 1, 9), 19333, 120), ProbeAnswer::Refused);  // same /16
  EXPECT_EQ(p.check_reachable(v4(10, 2, 9), 19333, 120), ProbeAnswer::Reachable);
  // An IPv4-mapped address counts as its IPv4 group.
  EXPECT_EQ(p.check_reachable(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1}), 19333, 130),
            ProbeAnswer::Refused);
  // The slot from 100 is 59 seconds old here, which isn't yet more than kWindowSecs; one second
  // later it is. That 160 succeeds also shows that the refusals in between didn't renew the slot.
  EXPECT_EQ(p.check_reachable(v4(10, 1, 2), 19333, 159), ProbeAnswer::Refused);
  EXPECT_EQ(p.check_reachable(v4(10, 1, 2), 19333, 160), ProbeAnswer::Reachable);
  EXPECT_EQ(always(false).check_reachable(v4(10, 1, 2), 19333, 100), ProbeAnswer::Unreachable);
}

// The first three askers are different /64s of one /48, so the third is refused by the /48 cap and
// not by a slot of its own.
TEST(ReachabilityProbe, IpV6AskersByTheir48And32) {
  ReachabilityProber p = always(true);
  EXPECT_EQ(p.check_reachable(v6({0x20, 1, 0xd, 0xb8, 0, 1, 0, 1}), 1, 100), ProbeAnswer::Reachable);
  EXPECT_EQ(p.check_reachable(v6({0x20, 1, 0xd, 0xb8, 0, 1, 0, 2}), 1, 100), ProbeAnswer::Reachable);
  EXPECT_EQ(p.check_reachable(v6({0x20, 1, 0xd, 0xb8, 0, 1, 0, 3}), 1, 100), ProbeAnswer::Refused);
  // Other /48s of the /32, up to sixteen entries in all.
  for (uint8_t i = 2; i < 16; ++i)
    EXPECT_EQ(p.check_reachable(v6({0x20, 1, 0xd, 0xb8, 0, i}), 1, 100), ProbeAnswer::Reachable) << int(i);
  // Two entries from the first /48 and fourteen from the loop make sixteen, so this one is refused
  // although its /48 is new.
  EXPECT_EQ(p.check_reachable(v6({0x20, 1, 0xd, 0xb8, 0, 16}), 1, 100), ProbeAnswer::Refused);
  // One bit away, but another /32 with a count of its own.
  EXPECT_EQ(p.check_reachable(v6({0x20, 1, 0xd, 0xb9}), 1, 100), ProbeAnswer::Reachable);
}

// The fake connection holds each check until release is set, which keeps sixteen of them under way
// at once. Each thread asks from its own /16, 11.0 to 11.15, so that no slot gets in the way.
TEST(ReachabilityProbe, SixteenUnderWayRefuseTheNextAndKeepItsSlot) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  ReachabilityProber p([&](const SocketAddr&, std::chrono::milliseconds) {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the other checks count themselves in. The time limit
    // keeps a failed run from hanging here.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
    return true;
  });
  std::vector<std::thread> checks;
  for (uint8_t i = 0; i < 16; ++i) checks.emplace_back([&, i] { p.check_reachable(v4(11, i, 0), 1, 100); });
  {
    std::unique_lock l(mu);
    // All sixteen must be inside the connection first; otherwise the next check could find a free
    // place and be held as well.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return waiting == 16; }));
  }
  EXPECT_EQ(p.check_reachable(v4(12, 0, 0), 1, 100), ProbeAnswer::Refused);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : checks) t.join();
  EXPECT_EQ(p.in_flight(), 0u);
  // Nothing is under way any more, so only the slot taken at 100 can cause this refusal.
  EXPECT_EQ(p.check_reachable(v4(12, 0, 0), 1, 130), ProbeAnswer::Refused);  // its slot stayed
}

TEST(ReachabilityProbe, AnyListeningPortIsReachable) {
  // With no function given, the prober opens real TCP connections.
  ReachabilityProber p;
  auto listener = transport::TcpListener::bind_loopback().value();
  const SocketAddr asker = SocketAddr::v4({127, 0, 0, 1}, 40000);
  EXPECT_EQ(p.check_reachable(asker, listener.port(), 100), ProbeAnswer::Reachable);
  const uint16_t closed = listener.port();
  listener = transport::TcpListener::bind_loopback().value();
  EXPECT_EQ(p.check_reachable(SocketAddr::v4({127, 1, 0, 1}, 1), closed, 100), ProbeAnswer::Unreachable);
}

}  // namespace
}  // namespace tallwick::node
