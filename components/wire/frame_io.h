// The byte streams frames are read from, and their I/O errors. The kinds
// are those the peer protocol tells apart; the text is shown as is.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "components/common/bytes.h"
#include "components/common/result.h"

namespace tallwick::wire {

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

}  // namespace tallwick::wire
