// The peer frame: a 13-byte header (magic, kind, payload length, checksum)
// followed by the payload. Payloads are opaque bytes here; their layouts
// live with the messages.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"
#include "components/common/codec.h"

namespace tallwick::wire {

// The current peer protocol; 30 is the first that takes format-5 headers.
inline constexpr uint32_t PROTOCOL_VERSION = 31;
inline constexpr uint32_t kFirstFormat5Protocol = 30;

inline constexpr std::size_t kHeaderLen = 13;
inline constexpr uint8_t kFirstKind = 1;
inline constexpr uint8_t kLastKind = 49;

inline constexpr uint8_t kBlockKind = 6;
inline constexpr uint8_t kHeaderProofsKind = 12;
inline constexpr uint8_t kProvenHeadersKind = 36;
inline constexpr uint64_t kBlockCap = 1'102'024;
inline constexpr uint64_t kHeaderListCap = 4'000'000;
inline constexpr uint64_t kDefaultCap = 1'001'024;

// Read limits of a connection: the first message after the handshake, then
// every later one (where the kind caps alone apply).
inline constexpr uint64_t kFirstMessageLimit = 64;
inline constexpr uint64_t kMessageLimit = 4'000'000;

// The largest payload of a kind; a kind byte outside 1 to 49 gets the
// common cap.
uint64_t payload_cap(uint8_t kind);

// The 4 magic bytes as one u32 (little-endian), and back, unchanged.
uint32_t magic_from_bytes(const ByteArray<4>& b);
ByteArray<4> magic_to_bytes(uint32_t magic);

struct WireError {
  enum class Kind : uint8_t {
    Io,
    WrongNetwork,
    TooLarge,
    BadChecksum,
    UnknownCommand,
    Malformed,
    Unsupported
  };
  Kind kind = Kind::Io;
  IoError io;                       // Io
  uint64_t length = 0;              // TooLarge
  uint8_t command = 0;              // UnknownCommand
  common::codec::CodecError codec;  // Malformed
  const char* item = "";            // Unsupported
  uint32_t version = 0;             // Unsupported

  static WireError from_io(IoError e);
  static WireError wrong_network();
  static WireError too_large(uint64_t length);
  static WireError bad_checksum();
  static WireError unknown_command(uint8_t kind);
  static WireError malformed(common::codec::CodecError e);
  static WireError unsupported(const char* item, uint32_t version);

  std::string text() const;
  bool operator==(const WireError& o) const;
};

template <class T>
using WireResult = Result<T, WireError>;

struct FrameHeader {
  ByteArray<4> magic{};
  uint8_t kind = 0;
  uint32_t length = 0;
  ByteArray<4> checksum{};

  static FrameHeader parse(const ByteArray<kHeaderLen>& b);
};

// A frame whose header passed every check: its kind (1 to 49) and payload.
struct Frame {
  uint8_t kind = 0;
  Bytes payload;
};

// The first 4 bytes of the payload's double SHA-256.
ByteArray<4> checksum(ByteView payload);

// The whole frame in one allocation of its exact size; TooLarge when the
// payload passes the kind's cap.
WireResult<Bytes> encode_frame(uint32_t magic, uint8_t kind, ByteView payload);

// Reads one frame, with the checks in this order: 13 header bytes (Io),
// magic (WrongNetwork), length against the kind's cap lowered to `limit`
// (TooLarge, nothing of the payload read), the payload (Io), the checksum
// (BadChecksum), the kind (UnknownCommand, after the payload was consumed so
// the stream stays in step).
WireResult<Frame> read_frame(ReadStream& s, uint32_t magic, uint64_t limit);
// read_frame in two halves, for a reader that acts once the length is
// known: the header with its checks, then the payload with the rest.
WireResult<FrameHeader> read_frame_header(ReadStream& s, uint32_t magic, uint64_t limit);
WireResult<Frame> read_frame_body(ReadStream& s, const FrameHeader& h);

}  // namespace tallwick::wire
