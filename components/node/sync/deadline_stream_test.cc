/*
 * Exercises the stream over a local socket pair, reading the send time-out back from the kernel
 * and looking at the far end for bytes, and compares the port-mapping texts word for word.
 */
#include "components/node/sync/deadline_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tallwick::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns both ends of a connected pair; an end stays -1 if socketpair fails or a test has closed it
// itself.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
};

timeval send_timeout(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  return tv;
}

TEST(DeadlineStream, WithoutADeadlineTheTimeoutIsLeftAlone) {
  Pair p;
  auto deadline = std::make_shared<SharedDeadline>();
  DeadlineStream s(p.a, deadline);
  const Bytes msg = {1, 2, 3};
  ASSERT_TRUE(s.write_all(msg));
  EXPECT_EQ(send_timeout(p.a).tv_sec, 0);
  EXPECT_EQ(send_timeout(p.a).tv_usec, 0);
  deadline->set(Clock::now() + 5s);
  ASSERT_TRUE(s.write_all(msg));
  const timeval set = send_timeout(p.a);
  // Slightly under 5 s is left when write computes it, so tv_sec normally reads 4; the bound of 3
  // leaves room for a slow machine.
  EXPECT_GE(set.tv_sec, 3);
  deadline->set(std::nullopt);
  ASSERT_TRUE(s.write_all(msg));
  // Clearing the deadline makes write skip setsockopt, so the time-out of the earlier send stays
  // on the socket.
  EXPECT_EQ(send_timeout(p.a).tv_sec, set.tv_sec);
  EXPECT_TRUE(s.write_all({}));
}

TEST(DeadlineStream, APassedDeadlineSendsNothing) {
  Pair p;
  auto deadline = std::make_shared<SharedDeadline>();
  deadline->set(Clock::now() - 1ms);
  DeadlineStream s(p.a, deadline);
  auto r = s.write_all(Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::TimedOut);
  EXPECT_EQ(r.error().text(), "message deadline passed");
  uint8_t byte;
  // MSG_DONTWAIT makes an empty queue return -1 at once instead of blocking the test.
  EXPECT_EQ(::recv(p.b, &byte, 1, MSG_DONTWAIT), -1);
}

// A peer that does not read cannot hold the writer past the deadline.
TEST(DeadlineStream, APeerThatStopsReadingTimesOut) {
  Pair p;
  auto deadline = std::make_shared<SharedDeadline>();
  deadline->set(Clock::now() + 1ms);
  DeadlineStream s(p.a, deadline);
  // 16 MiB, meant to be more than the socket buffers hold, so that send has to wait for a reader.
  const Bytes big(16 << 20, 0x5a);
  const auto t0 = Clock::now();
  auto r = s.write_all(big);
  ASSERT_FALSE(r);
  // Either error can come first: the kernel's time-out ends a send that moved nothing, or a
  // partial send succeeds and the next write finds the deadline passed.
  EXPECT_TRUE(r.error().kind == IoError::Kind::WouldBlock || r.error().kind == IoError::Kind::TimedOut)
      << r.error().text();
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(DeadlineStream, AClosedPeerIsAnErrorNotASignal) {
  Pair p;
  ::close(p.b);
  // Keeps the destructor from closing the number again, which could by then belong to another
  // descriptor.
  p.b = -1;
  DeadlineStream s(p.a, std::make_shared<SharedDeadline>());
  auto r = s.write_all(Bytes{1, 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::BrokenPipe);
}

TEST(PortMapError, Texts) {
  struct Case {
    PortMapError e;
    const char* text;
  } table[] = {
      {{PortMapError::Kind::NoRouter, {}}, "no UPnP router answered"},
      {{PortMapError::Kind::NoService, {}}, "the router's description has no port-mapping service"},
      {{PortMapError::Kind::Refused, "718 ConflictInMappingEntry"},
       "the router refused the mapping: 718 ConflictInMappingEntry"},
      {{PortMapError::Kind::Failed, "connection refused"},
       "talking to the router failed: connection refused"},
  };
  for (const auto& c : table) EXPECT_EQ(c.e.text(), c.text);
  EXPECT_EQ(table[0].e.report_line(),
            "port mapping: none (no UPnP router answered); this node dials out only");
}

}  // namespace
}  // namespace tallwick::node
