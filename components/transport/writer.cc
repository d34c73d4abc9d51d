/*
 * Turns single socket writes, which may take only part of a buffer, into whole-buffer writes. Both
 * writers pass a one-write function to the same loop, which moves past the bytes taken until none
 * are left. The deadline writer looks at the shared deadline again before each of these writes, so
 * the time-out shrinks while a long message goes out.
 */
#include "components/transport/writer.h"

namespace tallwick::transport {

namespace {

IoError write_zero() { return IoError::of(IoError::Kind::WriteZero, "failed to write whole buffer"); }

// Writes until all of `data` is taken, retrying interrupted writes.
template <class WriteOnce>
IoResult<void> write_fully(ByteView data, WriteOnce&& write_once) {
  // Empty data succeeds without a write, so not even a passed deadline is noticed.
  while (!data.empty()) {
    auto n = write_once(data);
    if (!n) {
      if (n.error().kind == IoError::Kind::Interrupted) continue;
      return fail(std::move(n).error());
    }
    // Without this, a socket that takes nothing would keep the loop going forever.
    if (*n == 0) return fail(write_zero());
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace

IoResult<void> SocketWriter::write_all(ByteView data) {
  return write_fully(data, [this](ByteView d) { return socket_->write(d); });
}

IoResult<std::size_t> DeadlineStream::write(ByteView data) {
  if (auto d = deadline_->get()) {
    auto left = *d - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return fail(IoError::of(IoError::Kind::TimedOut, "message deadline passed"));
    }
    socket_->set_write_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  return socket_->write(data);
}

IoResult<void> DeadlineStream::write_all(ByteView data) {
  return write_fully(data, [this](ByteView d) { return write(d); });
}

}  // namespace tallwick::transport
