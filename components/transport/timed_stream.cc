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

IoResult<std::size_t> TimedStream::read(std::span<uint8_t> buf) {
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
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
    if (!r && deadline &&
        (r.error().kind == IoError::Kind::WouldBlock || r.error().kind == IoError::Kind::TimedOut)) {
      continue;
    }
    return r;
  }
}

}  // namespace tallwick::transport
