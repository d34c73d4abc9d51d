/*
 * Bounds socket reads by a point in time rather than by a wait per read. Each pass turns the time
 * left into the socket's read time-out, and a time-out only starts another pass, where the clock
 * decides whether the limit has passed. Once a pace is set it governs the reads alone, and the
 * handshake deadline is no longer looked at.
 */
#include "components/transport/timed_stream.h"

namespace tallwick::transport {

void TimedStream::start_deadline(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mu_);
  deadline_ = std::chrono::steady_clock::now() + d;
}

void TimedStream::clear_deadline() {
  std::lock_guard lock(mu_);
  deadline_.reset();
  socket_->set_read_timeout(std::nullopt);
}

namespace {

IoError message_late() { return IoError::of(IoError::Kind::TimedOut, "message read deadline passed"); }

bool timed_out(const IoError& e) {
  return e.kind == IoError::Kind::WouldBlock || e.kind == IoError::Kind::TimedOut;
}

}  // namespace

IoResult<std::size_t> TimedStream::read(std::span<uint8_t> buf) {
  if (pace_) return paced_read(buf);
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
      // Held only to copy the deadline, so a blocked socket read does not keep start_deadline or
      // clear_deadline waiting.
      std::lock_guard lock(mu_);
      deadline = deadline_;
    }
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return fail(IoError::of(IoError::Kind::TimedOut, "handshake deadline passed"));
      }
      socket_->set_read_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    auto r = socket_->read(buf);
    // The socket's time-out is the deadline itself: report it as such, not
    // as the socket's own "try again".
    if (!r && deadline && timed_out(r.error())) continue;
    return r;
  }
}

IoResult<std::size_t> TimedStream::paced_read(std::span<uint8_t> buf) {
  for (;;) {
    const std::optional<MessagePace::Instant> deadline = pace_->deadline();
    if (deadline) {
      const auto left = *deadline - pace_->now();
      if (left <= MessagePace::Instant::duration::zero()) return fail(message_late());
      // With 10 s left the socket waits 250 ms, with 100 ms left it waits 100 ms.
      socket_->set_read_timeout(std::min<std::chrono::nanoseconds>(left, kPaceRecheck));
    } else {
      // The socket keeps its last time-out, so an earlier message's limit must be removed here.
      socket_->set_read_timeout(std::nullopt);
    }
    auto r = socket_->read(buf);
    if (!r) {
      if (deadline && timed_out(r.error())) continue;
      return r;
    }
    // The end of the stream brings no bytes, so it must not count as an arrival.
    if (*r == 0) return r;
    pace_->arrived();
    // Bytes of a message that came too late do not save it.
    if (deadline && *deadline <= pace_->now()) return fail(message_late());
    return r;
  }
}

}  // namespace tallwick::transport
