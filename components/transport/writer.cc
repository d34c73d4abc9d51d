#include "components/transport/writer.h"

namespace tallwick::transport {

namespace {

IoError write_zero() { return IoError::of(IoError::Kind::WriteZero, "failed to write whole buffer"); }

}  // namespace

IoResult<void> SocketWriter::write_all(ByteView data) {
  while (!data.empty()) {
    auto n = socket_->write(data);
    if (!n) {
      if (n.error().kind == IoError::Kind::Interrupted) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return fail(write_zero());
    data = data.subspan(*n);
  }
  return {};
}

IoResult<void> DeadlineStream::write_all(ByteView data) {
  while (!data.empty()) {
    if (auto d = deadline_->get()) {
      auto left = *d - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return fail(IoError::of(IoError::Kind::TimedOut, "message deadline passed"));
      }
      socket_->set_write_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    } else {
      socket_->set_write_timeout(std::nullopt);
    }
    auto n = socket_->write(data);
    if (!n) {
      if (n.error().kind == IoError::Kind::Interrupted) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return fail(write_zero());
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace tallwick::transport
