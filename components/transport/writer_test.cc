// The writers' own rules over stand-in sockets, and the full node's
// deadline writer over a real socket pair whose far end may stop reading or
// close.
#include "components/transport/writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tallwick::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A socket whose writes take nothing, for the writers' own rules.
class StuckSocket : public Socket {
 public:
  IoResult<std::size_t> read(std::span<uint8_t>) override { return 0; }
  IoResult<std::size_t> write(ByteView) override {
    // With interrupts at 2, the first two writes are interrupted and each later one takes nothing.
    // A writer that gave up on an interruption would report Interrupted instead of WriteZero.
    if (interrupts-- > 0) return fail(IoError::of(IoError::Kind::Interrupted, "interrupted"));
    return 0;
  }
  void set_read_timeout(std::optional<std::chrono::nanoseconds>) override {}
  void set_write_timeout(std::optional<std::chrono::nanoseconds> t) override { write_timeout = t; }
  void shutdown() override {}
  int interrupts = 2;
  std::optional<std::chrono::nanoseconds> write_timeout;
};

// The steps share one socket and build on each other: the first call uses up both interruptions,
// so the later writes meet the zero count at once.
TEST(Writers, WriteZeroAndMessageDeadline) {
  auto sock = std::make_shared<StuckSocket>();
  auto w = SocketWriter(sock).write_all(Bytes{1});
  EXPECT_EQ(w.error().kind, IoError::Kind::WriteZero);
  EXPECT_EQ(w.error().text(), "failed to write whole buffer");

  auto deadline = std::make_shared<MessageDeadline>();
  DeadlineStream ds(sock, deadline);
  deadline->set(Clock::now() - 1ms);
  auto late = ds.write_all(Bytes{1});
  EXPECT_EQ(late.error().kind, IoError::Kind::TimedOut);
  EXPECT_EQ(late.error().text(), "message deadline passed");
  // With nothing to send, the loop never reaches the deadline check, so the passed deadline
  // doesn't fail the call.
  EXPECT_TRUE(ds.write_all({}).has_value());

  deadline->set(Clock::now() + 60s);
  EXPECT_EQ(ds.write_all(Bytes{1}).error().kind, IoError::Kind::WriteZero);
  ASSERT_TRUE(sock->write_timeout.has_value());
  // The time left is worked out after the deadline was set, so it can't be more than the full 60
  // seconds.
  EXPECT_LE(*sock->write_timeout, std::chrono::nanoseconds(60s));
  const auto kept = *sock->write_timeout;
  deadline->set(std::nullopt);
  EXPECT_EQ(ds.write_all(Bytes{1}).error().kind, IoError::Kind::WriteZero);
  EXPECT_EQ(sock->write_timeout, kept);
}

// Takes every byte and remembers the write time-outs it was given.
class TakingSocket : public Socket {
 public:
  IoResult<std::size_t> read(std::span<uint8_t>) override { return 0; }
  IoResult<std::size_t> write(ByteView data) override { return data.size(); }
  void set_read_timeout(std::optional<std::chrono::nanoseconds>) override {}
  void set_write_timeout(std::optional<std::chrono::nanoseconds> t) override {
    write_timeout = t;
    // Calls are counted because one that passed nullopt would leave write_timeout looking
    // untouched.
    ++timeouts_set;
  }
  void shutdown() override {}
  std::optional<std::chrono::nanoseconds> write_timeout;
  int timeouts_set = 0;
};

TEST(DeadlineStream, WithoutADeadlineTheTimeoutIsLeftAlone) {
  auto sock = std::make_shared<TakingSocket>();
  auto deadline = std::make_shared<MessageDeadline>();
  DeadlineStream s(sock, deadline);
  const Bytes msg = {1, 2, 3};
  ASSERT_TRUE(s.write_all(msg));
  EXPECT_EQ(sock->timeouts_set, 0);
  EXPECT_FALSE(sock->write_timeout.has_value());
  deadline->set(Clock::now() + 5s);
  ASSERT_TRUE(s.write_all(msg));
  ASSERT_TRUE(sock->write_timeout.has_value());
  const auto set = *sock->write_timeout;
  // The lower bound leaves a slow machine two seconds between setting the deadline and the write;
  // the steady clock never runs backwards, so the upper one is exact.
  EXPECT_GE(set, std::chrono::nanoseconds(3s));
  EXPECT_LE(set, std::chrono::nanoseconds(5s));
  deadline->set(std::nullopt);
  ASSERT_TRUE(s.write_all(msg));
  EXPECT_EQ(sock->write_timeout, set);
  EXPECT_TRUE(s.write_all({}));
}

// One end of a connected pair as the node's socket, the other as the peer.
struct Pair {
  std::shared_ptr<TcpSocket> ours;
  int peer = -1;
  // If the pair can't be made, ours stays null and peer stays -1; the tests check ours before they
  // go on.
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = std::make_shared<TcpSocket>(fds[0]);
      peer = fds[1];
    }
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

TEST(DeadlineStream, APassedDeadlineSendsNothing) {
  Pair p;
  ASSERT_TRUE(p.ours);
  auto deadline = std::make_shared<MessageDeadline>();
  deadline->set(Clock::now() - 1ms);
  DeadlineStream s(p.ours, deadline);
  auto r = s.write_all(Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::TimedOut);
  EXPECT_EQ(r.error().text(), "message deadline passed");
  uint8_t byte;
  // Our end is still open, so a plain recv would block on the empty queue; MSG_DONTWAIT makes it
  // return -1 at once.
  EXPECT_EQ(::recv(p.peer, &byte, 1, MSG_DONTWAIT), -1);
}

// A peer that does not read cannot hold the writer past the deadline.
TEST(DeadlineStream, APeerThatStopsReadingTimesOut) {
  Pair p;
  ASSERT_TRUE(p.ours);
  auto deadline = std::make_shared<MessageDeadline>();
  deadline->set(Clock::now() + 1ms);
  DeadlineStream s(p.ours, deadline);
  // 16 << 20 is 16,777,216 bytes, meant to be far more than the socket buffers hold, so the write
  // can't finish while nobody reads.
  const Bytes big(16 << 20, 0x5a);
  const auto t0 = Clock::now();
  auto r = s.write_all(big);
  ASSERT_FALSE(r);
  // Both ends are right. The socket's own time-out can run out inside a write, which gives
  // WouldBlock, or the loop comes round after a partial write and finds the deadline passed, which
  // gives TimedOut.
  EXPECT_TRUE(r.error().kind == IoError::Kind::WouldBlock || r.error().kind == IoError::Kind::TimedOut)
      << r.error().text();
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(DeadlineStream, AClosedPeerIsAnErrorNotASignal) {
  Pair p;
  ASSERT_TRUE(p.ours);
  ::close(p.peer);
  // Keeps the destructor from closing the number a second time, when it might already belong to
  // another descriptor.
  p.peer = -1;
  DeadlineStream s(p.ours, std::make_shared<MessageDeadline>());
  // By default, writing to a socket whose peer has closed raises SIGPIPE, which ends the process.
  // Getting as far as the checks below shows that the signal was held back.
  auto r = s.write_all(Bytes{1, 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::BrokenPipe);
}

}  // namespace
}  // namespace tallwick::transport
