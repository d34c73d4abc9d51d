// The time a peer has to finish a message it has begun. The message is
// timed from its first byte: it must be whole within what the bandwidth
// floor allows for its announced length (30 s and 1 s more for every full
// 16,384 bytes, as for a write), and never more than the 120 s a silent
// peer is given. Until the header is in, the floor of a bare header holds.
// Between messages nothing is timed here: silence is for the node's upkeep
// to end.
//
// Thread contract: the connection's reading thread drives it (await,
// arrived, announce, finish); any thread may read deadline() and now().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tallwick::transport {

class MessagePace {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;

  static constexpr std::chrono::seconds kFloorBase{30};
  static constexpr uint64_t kFloorBytesPerSecond = 16'384;
  static constexpr std::chrono::seconds kMost{120};
  // The header's length, before the announced one is known.
  static constexpr uint64_t kHeaderLen = 13;

  // An empty clock is the steady clock; a test may hold its own still.
  explicit MessagePace(Clock clock = {}) : clock_(std::move(clock)) {}

  // What the floor allows for a message of len bytes, at most kMost.
  static std::chrono::seconds allowance(uint64_t len);

  // The next message is awaited: it is timed from its first byte, from now
  // when some of it is held already.
  void await(bool held);
  // Bytes came in from the socket: an awaited message begins now.
  void arrived();
  // The whole length of the message in hand (header and payload).
  void announce(uint64_t len);
  // The message is in; nothing is timed until the next one begins.
  void finish();

  std::optional<Instant> deadline() const;
  Instant now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

 private:
  void begin(Instant at);
  void set_deadline(std::optional<Instant> d);

  Clock clock_;
  bool awaiting_ = false;
  std::optional<Instant> started_;
  // Nanoseconds since the clock's epoch; kNone while nothing is timed.
  static constexpr int64_t kNone = INT64_MIN;
  std::atomic<int64_t> deadline_ns_{kNone};
};

}  // namespace tallwick::transport
