// The set-up error of the encrypted transport.
#pragma once

#include <cstdint>
#include <string>

#include "base/io.h"

namespace tallwick::transport {

// kind says which other field counts: io for Io, step for Handshake, neither for Randomness. The
// factories below keep that pairing, so build errors through them.
struct TransportError {
  enum class Kind : uint8_t { Io, Handshake, Randomness };
  Kind kind = Kind::Io;
  IoError io;             // Io
  // Only the pointer is kept, so the text must outlive the error, as a string literal does.
  const char* step = "";  // Handshake

  static TransportError from_io(IoError e) {
    TransportError t;
    t.kind = Kind::Io;
    t.io = std::move(e);
    return t;
  }
  static TransportError handshake(const char* step) {
    TransportError t;
    t.kind = Kind::Handshake;
    t.step = step;
    return t;
  }
  static TransportError randomness() {
    TransportError t;
    t.kind = Kind::Randomness;
    return t;
  }

  std::string text() const;
};

}  // namespace tallwick::transport
