// The send queue's two limits, closing, and the waits it ends.
#include "components/node/peers/send_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tallwick::node {
namespace {

using namespace std::chrono_literals;
using Pushed = PeerSendQueue::Pushed;

// Fills the queue to exactly `bytes` with frames of at most 1 MiB.
void fill(PeerSendQueue& q, uint64_t bytes) {
  while (bytes > 0) {
    const uint64_t n = std::min<uint64_t>(bytes, 1 << 20);
    ASSERT_EQ(q.try_push(Bytes(n)), Pushed::Queued);
    bytes -= n;
  }
}

// True when the future is still waiting after a short while; a push that
// should block and does not is caught, one that blocks never fails this.
template <class T>
bool still_waiting(std::future<T>& f) {
  return f.wait_for(50ms) == std::future_status::timeout;
}

TEST(SendQueueLimits, TryPushAgainstTheHardLimit) {
  struct Case {
    uint64_t queued;
    uint64_t frame;
    Pushed want;
  };
  const Case cases[] = {
      {12'582'000, 1'000, Pushed::Full},     {12'581'912, 1'000, Pushed::Queued},
      {0, 12'582'912, Pushed::Queued},       {0, 12'582'913, Pushed::Full},
      {12'000'000, 1'000'000, Pushed::Full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    PeerSendQueue q;
    fill(q, c.queued);
    EXPECT_EQ(q.try_push(Bytes(c.frame)), c.want);
    EXPECT_EQ(q.queued_bytes(), c.want == Pushed::Queued ? c.queued + c.frame : c.queued);
  }
}

TEST(SendQueueLimits, PushWaitsAboveTheSoftLimitUntilAPop) {
  PeerSendQueue q;
  // 4,194,303 queued: not above the mark, so a push is taken at once, even
  // a frame far larger than the limit.
  fill(q, 4'194'303);
  EXPECT_EQ(q.push(Bytes(5'000'000)), Pushed::Queued);
  PeerSendQueue r;
  fill(r, 4'194'304);
  auto blocked = std::async(std::launch::async, [&] { return r.push(Bytes(10)); });
  ASSERT_TRUE(still_waiting(blocked));
  ASSERT_TRUE(r.pop().has_value());  // 1 MiB out: 3 MiB left
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), Pushed::Queued);
  EXPECT_EQ(r.queued_bytes(), 4'194'304u - (1u << 20) + 10u);
}

TEST(SendQueueClosing, ReleasesWaitersAndRefusesEverything) {
  PeerSendQueue q;
  fill(q, 4'194'304);
  auto pusher = std::async(std::launch::async, [&] { return q.push(Bytes(10)); });
  ASSERT_TRUE(still_waiting(pusher));
  q.close();
  ASSERT_EQ(pusher.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pusher.get(), Pushed::Closed);
  EXPECT_EQ(q.queued_bytes(), 0u);
  EXPECT_EQ(q.push(Bytes(1)), Pushed::Closed);
  EXPECT_EQ(q.try_push(Bytes(1)), Pushed::Closed);
  EXPECT_EQ(q.pop(), std::nullopt);

  // A waiting pop ends on a push, and on a close.
  PeerSendQueue e;
  auto popper = std::async(std::launch::async, [&] { return e.pop(); });
  ASSERT_TRUE(still_waiting(popper));
  ASSERT_EQ(e.push(Bytes{7}), Pushed::Queued);
  ASSERT_EQ(popper.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(popper.get(), Bytes{7});
  auto second = std::async(std::launch::async, [&] { return e.pop(); });
  ASSERT_TRUE(still_waiting(second));
  e.close();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get(), std::nullopt);
}

TEST(SendQueueOrder, FramesComeOutOldestFirstAndCloseDropsTheRest) {
  PeerSendQueue q;
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(q.push(Bytes(i, i)), Pushed::Queued);
  EXPECT_EQ(q.queued_bytes(), 6u);
  EXPECT_EQ(q.pop(), Bytes(1, 1));
  EXPECT_EQ(q.queued_bytes(), 5u);
  q.close();
  EXPECT_EQ(q.pop(), std::nullopt);
}

}  // namespace
}  // namespace tallwick::node
