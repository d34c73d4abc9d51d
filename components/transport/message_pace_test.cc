// The deadline of a message begun: the bandwidth floor for its announced
// length, at most 120 s, and the timed stream that holds a reader to it on
// a clock the test moves.
#include "components/transport/message_pace.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "components/transport/timed_stream.h"

namespace tallwick::transport {
namespace {

using namespace std::chrono_literals;

TEST(MessagePace, TheFloorOfEachLengthAtMostTheSilenceRule) {
  const std::pair<uint64_t, std::chrono::seconds> rows[] = {
      {0, 30s},       {13, 30s},         {16'383, 30s},     {16'384, 31s},     {10'013, 30s},
      {498'020, 60s}, {1'474'559, 119s}, {1'474'560, 120s}, {4'000'013, 120s}, {UINT64_MAX, 120s},
  };
  for (const auto& [len, want] : rows) EXPECT_EQ(MessagePace::allowance(len), want) << len;
}

struct HeldClock {
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(0);
  MessagePace::Clock clock() const {
    return [s = secs] { return MessagePace::Instant(std::chrono::seconds(1'000 + s->load())); };
  }
  void advance(std::chrono::seconds by) { *secs += by.count(); }
};

struct Pair {
  int far = -1;
  std::shared_ptr<TcpSocket> near;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    near = std::make_shared<TcpSocket>(fds[0]);
    far = fds[1];
  }
  ~Pair() { ::close(far); }
  void send(const char* s) { ASSERT_EQ(::write(far, s, std::strlen(s)), ssize_t(std::strlen(s))); }
};

TEST(MessagePace, AMessageBegunMustBeWholeByItsDeadline) {
  HeldClock held;
  Pair p;
  TimedStream in(p.near);
  auto pace = std::make_shared<MessagePace>(held.clock());
  in.set_pace(pace);
  const MessagePace::Instant t0 = pace->now();
  uint8_t b[1];

  // Awaited, nothing is timed; the first byte starts the header's floor.
  pace->await(false);
  EXPECT_EQ(pace->deadline(), std::nullopt);
  p.send("ab");
  ASSERT_EQ(in.read(b).value(), 1u);
  EXPECT_EQ(pace->deadline(), t0 + 30s);
  // Its length known, the floor of the whole, from the same first byte.
  pace->announce(16'384);
  EXPECT_EQ(pace->deadline(), t0 + 31s);
  held.advance(30s);
  EXPECT_EQ(in.read(b).value(), 1u) << "a second before its deadline";
  held.advance(1s);
  auto late = in.read(b);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, IoError::Kind::TimedOut);
  EXPECT_EQ(late.error().text(), "message read deadline passed");

  // Finished, and the next message held already: timed from now. A reader
  // waiting on it sees the clock pass without any byte coming.
  pace->finish();
  EXPECT_EQ(pace->deadline(), std::nullopt);
  pace->await(true);
  EXPECT_EQ(pace->deadline(), t0 + 31s + 30s);
  auto waiting = std::async(std::launch::async, [&] { return in.read(b); });
  held.advance(30s);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "message read deadline passed");

  // Between messages a read waits as long as it takes: bytes long after
  // any deadline are read.
  pace->finish();
  auto idle = std::async(std::launch::async, [&] { return in.read(b); });
  held.advance(1'000s);
  p.send("c");
  ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(idle.get().value(), 1u);
}

}  // namespace
}  // namespace tallwick::transport
