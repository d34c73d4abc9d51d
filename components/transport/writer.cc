#include "components/transport/writer.h"

namespace tallwick::transport {

namespace {

IoError write_zero() { return IoError::of(IoError::Kind::WriteZero, "failed to write whole buffer"); }

// Writes until all of `data` is taken, retrying interrupted writes;
// `before_each` runs ahead of every attempt and may end the write.
template <class BeforeEach>
IoResult<void> write_fully(Socket& socket, ByteView data, BeforeEach&& before_each) {
  while (!data.empty()) {
    TW_TRY(before_each());
    auto n = socket.write(data);
    if (!n) {
      if (n.error().kind == IoError::Kind::Interrupted) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return fail(write_zero());
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace

IoResult<void> SocketWriter::write_all(ByteView data) {
  return write_fully(*socket_, data, []() -> IoResult<void> { return {}; });
}

IoResult<void> DeadlineStream::write_all(ByteView data) {
  return write_fully(*socket_, data, [this]() -> IoResult<void> {
    if (auto d = deadline_->get()) {
      auto left = *d - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return fail(IoError::of(IoError::Kind::TimedOut, "message deadline passed"));
      }
      socket_->set_write_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    } else {
      socket_->set_write_timeout(std::nullopt);
    }
    return {};
  });
}

}  // namespace tallwick::transport
