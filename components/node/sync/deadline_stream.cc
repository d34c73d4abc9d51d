/*
 * Writes to a socket within a shared deadline and words the port-mapping errors. write_all loops
 * over write, which reads the deadline afresh before each send and turns the time left into the
 * socket's send time-out, so a deadline moved by another thread counts from the next send on.
 */
#include "components/node/sync/deadline_stream.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace tallwick::node {

IoResult<std::size_t> DeadlineStream::write(ByteView bytes) {
  std::optional<std::chrono::steady_clock::time_point> at;
  {
    // The lock covers just the copy, so set() never waits for a blocked send.
    std::lock_guard lock(deadline_->mutex);
    at = deadline_->at;
  }
  if (at) {
    const auto left = *at - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return fail(IoError::of(IoError::Kind::TimedOut, "message deadline passed"));
    // Split into whole seconds and a remainder: 2.5 s left is 2'500'000 µs, so tv_sec 2 and
    // tv_usec 500'000.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // A zero timeval would mean "no time-out"; round a sliver up to 1 µs.
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
      return fail(IoError::from_errno(errno));
  }
  // MSG_NOSIGNAL: a peer that closed gives an error, never SIGPIPE.
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0) return fail(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

IoResult<void> DeadlineStream::write_all(ByteView bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      // The retry works out the time left again, so signals do not stretch the deadline.
      if (n.error().kind == IoError::Kind::Interrupted) continue;
      return fail(std::move(n).error());
    }
    // Without this, a send that takes nothing would loop forever.
    if (*n == 0) return fail(IoError::of(IoError::Kind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*n);
  }
  return {};
}

std::string PortMapError::text() const {
  switch (kind) {
    case Kind::NoRouter:
      return "no UPnP router answered";
    case Kind::NoService:
      return "the router's description has no port-mapping service";
    case Kind::Refused:
      return "the router refused the mapping: " + detail;
    case Kind::Failed:
      return "talking to the router failed: " + detail;
  }
  return detail;
}

std::string PortMapError::report_line() const {
  return "port mapping: none (" + text() + "); this node dials out only";
}

}  // namespace tallwick::node
