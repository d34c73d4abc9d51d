/*
 * Turns errno values into the I/O errors the peer protocol tells apart, and fills a whole buffer
 * from a stream that may deliver it in pieces.
 */
#include "components/wire/frame_io.h"

#include <cerrno>
#include <cstring>

namespace tallwick::wire {

IoError IoError::from_errno(int err) {
  Kind k = Kind::Other;
  switch (err) {
    case EINTR:
      k = Kind::Interrupted;
      break;
    case EAGAIN:
      k = Kind::WouldBlock;
      break;
    case ETIMEDOUT:
      k = Kind::TimedOut;
      break;
    case ECONNRESET:
      k = Kind::ConnectionReset;
      break;
    case EPIPE:
      k = Kind::BrokenPipe;
      break;
    default:
      break;
  }
  char buf[128];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return of(k, std::string(text) + " (os error " + std::to_string(err) + ")");
}

IoResult<void> read_exact(ReadStream& s, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = s.read(buf);
    if (!n) {
      // Nothing was taken, so buf is unchanged and the same remainder is asked for again.
      if (n.error().kind == IoError::Kind::Interrupted) continue;
      return fail(std::move(n).error());
    }
    // buf is not empty here, so 0 means the end; going on would loop forever.
    if (*n == 0) return fail(IoError::of(IoError::Kind::UnexpectedEof, "unexpected end of file"));
    buf = buf.subspan(*n);
  }
  return {};
}

}  // namespace tallwick::wire
