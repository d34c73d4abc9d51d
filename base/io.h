// Byte streams and their I/O errors. The kinds are those the peer protocol
// tells apart; the text is shown as is.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/result.h"

namespace tallwick {

struct IoError {
  enum class Kind : uint8_t {
    Other,
    Interrupted,
    WouldBlock,
    TimedOut,
    UnexpectedEof,
    WriteZero,
    InvalidData,
    ConnectionReset,
    BrokenPipe,
    // Connect failures the peer layer tells apart.
    ConnectionRefused,
    HostUnreachable,
    NetworkUnreachable,
    AddrNotAvailable,
    InvalidInput,
  };
  Kind kind = Kind::Other;
  std::string message;

  static IoError of(Kind k, std::string m) {
    IoError e;
    e.kind = k;
    e.message = std::move(m);
    return e;
  }
  // The error of a failed system call, from its errno value.
  static IoError from_errno(int err);

  std::string text() const { return message; }
  bool operator==(const IoError& o) const { return kind == o.kind && message == o.message; }
};

template <class T>
using IoResult = Result<T, IoError>;

class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Up to buf.size() bytes; 0 only at the end of the stream (or for an empty
  // buffer).
  virtual IoResult<std::size_t> read(std::span<uint8_t> buf) = 0;
};

// Fills buf completely. Interrupted reads are retried; an end of the stream
// first is UnexpectedEof.
IoResult<void> read_exact(ReadStream& s, std::span<uint8_t> buf);

inline IoError IoError::from_errno(int err) {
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
    case ECONNREFUSED:
      k = Kind::ConnectionRefused;
      break;
    case EHOSTUNREACH:
      k = Kind::HostUnreachable;
      break;
    case ENETUNREACH:
      k = Kind::NetworkUnreachable;
      break;
    case EADDRNOTAVAIL:
      k = Kind::AddrNotAvailable;
      break;
    default:
      break;
  }
  char buf[128];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return of(k, std::string(text) + " (os error " + std::to_string(err) + ")");
}

inline IoResult<void> read_exact(ReadStream& s, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = s.read(buf);
    if (!n) {
      if (n.error().kind == IoError::Kind::Interrupted) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return fail(IoError::of(IoError::Kind::UnexpectedEof, "unexpected end of file"));
    buf = buf.subspan(*n);
  }
  return {};
}

}  // namespace tallwick
