/*
 * Builds and reads message frames: a 13-byte header with network magic, kind, payload length and
 * checksum, followed by the payload. Reading takes two steps on the same stream, header and then
 * body, and read_frame joins them. The header step has to come first, because it holds the length
 * to a cap before the body step allocates for it. Failures come back as a WireError with a kind
 * and the details that belong to that kind.
 */
#include "components/wire/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "components/common/hash.h"

namespace tallwick::wire {

// Kinds not named here, unknown ones included, fall under the default cap, so their payload is
// bounded before read_frame_body refuses the kind.
uint64_t payload_cap(uint8_t kind) {
  if (kind == kBlockKind) return kBlockCap;
  if (kind == kHeaderProofsKind || kind == kProvenHeadersKind) return kHeaderListCap;
  return kDefaultCap;
}

// Low byte first, the reverse of magic_to_bytes. Each byte is widened before shifting, as a plain
// byte would become a signed int and could overflow at 24 bits.
uint32_t magic_from_bytes(const ByteArray<4>& b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

ByteArray<4> magic_to_bytes(uint32_t magic) {
  return {uint8_t(magic), uint8_t(magic >> 8), uint8_t(magic >> 16), uint8_t(magic >> 24)};
}

// This and the factories below set the kind and just the fields that text() and operator== read
// for it; the others keep their defaults.
WireError WireError::from_io(IoError e) {
  WireError w;
  w.kind = Kind::Io;
  w.io = std::move(e);
  return w;
}
WireError WireError::wrong_network() {
  WireError w;
  w.kind = Kind::WrongNetwork;
  return w;
}
WireError WireError::too_large(uint64_t length) {
  WireError w;
  w.kind = Kind::TooLarge;
  w.length = length;
  return w;
}
WireError WireError::bad_checksum() {
  WireError w;
  w.kind = Kind::BadChecksum;
  return w;
}
WireError WireError::unknown_command(uint8_t kind) {
  WireError w;
  w.kind = Kind::UnknownCommand;
  w.command = kind;
  return w;
}
WireError WireError::malformed(common::codec::CodecError e) {
  WireError w;
  w.kind = Kind::Malformed;
  w.codec = e;
  return w;
}
WireError WireError::unsupported(const char* item, uint32_t version) {
  WireError w;
  w.kind = Kind::Unsupported;
  // Only the pointer is kept, so the name must outlive the error, as a string literal does.
  w.item = item;
  w.version = version;
  return w;
}

std::string WireError::text() const {
  switch (kind) {
    case Kind::Io:
      return io.text();
    case Kind::WrongNetwork:
      return "message is for a different network";
    case Kind::TooLarge:
      return fmt::format("payload of {} bytes exceeds the limit", length);
    case Kind::BadChecksum:
      return "payload checksum mismatch";
    case Kind::UnknownCommand:
      return fmt::format("unknown command {}", command);
    case Kind::Malformed:
      return fmt::format("malformed payload: {}", codec.text());
    case Kind::Unsupported:
      return fmt::format("{} can't be sent to a protocol-{} peer", item, version);
  }
  return {};
}

// Compares only what the kind uses. A wrong network or a bad checksum carries no details, so the
// same kind is enough. Item names are compared by their characters, since equal names may sit at
// different addresses.
bool WireError::operator==(const WireError& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Io:
      return io == o.io;
    case Kind::TooLarge:
      return length == o.length;
    case Kind::UnknownCommand:
      return command == o.command;
    case Kind::Malformed:
      return codec == o.codec;
    case Kind::Unsupported:
      return version == o.version && std::strcmp(item, o.item) == 0;
    default:
      return true;
  }
}

FrameHeader FrameHeader::parse(const ByteArray<kHeaderLen>& b) {
  FrameHeader h;
  std::copy(b.begin(), b.begin() + 4, h.magic.begin());
  h.kind = b[4];
  // Low byte first: bytes 00 01 00 00 mean 256. The checksum takes the four bytes after it, up to
  // the end of the header.
  h.length = uint32_t(b[5]) | uint32_t(b[6]) << 8 | uint32_t(b[7]) << 16 | uint32_t(b[8]) << 24;
  std::copy(b.begin() + 9, b.end(), h.checksum.begin());
  return h;
}

// Keeps the first four hash bytes. That shows up damage in transit but says nothing about who sent
// the payload.
ByteArray<4> checksum(ByteView payload) {
  Hash32 h = common::hash::sha256d(payload);
  return {h[0], h[1], h[2], h[3]};
}

WireResult<Bytes> encode_frame(uint32_t magic, uint8_t kind, ByteView payload) {
  // The same cap by kind as on the reading side, so a frame built here is refused for its size
  // only by a reader with a lower limit.
  if (payload.size() > payload_cap(kind)) return fail(WireError::too_large(payload.size()));
  Bytes out;
  out.reserve(kHeaderLen + payload.size());
  common::codec::write_array(out, magic_to_bytes(magic));
  common::codec::write_u8(out, kind);
  common::codec::write_u32(out, static_cast<uint32_t>(payload.size()));
  common::codec::write_array(out, checksum(payload));
  common::codec::write_raw(out, payload);
  return out;
}

namespace {

constexpr std::size_t kReadChunk = 65'536;

// The payload read in chunks of at most 64 KiB, so a peer that announces a
// large length and sends little makes us hold no more than it sent plus
// one chunk.
WireResult<Bytes> read_payload(ReadStream& s, std::size_t length) {
  if (length <= kReadChunk) {
    Bytes out(length);
    auto r = read_exact(s, out);
    if (!r) return fail(WireError::from_io(std::move(r).error()));
    return out;
  }
  std::vector<Bytes> chunks;
  for (std::size_t got = 0; got < length;) {
    // The last chunk is whatever remains: 150,000 bytes arrive as 65,536, 65,536 and 18,928.
    Bytes c(std::min(kReadChunk, length - got));
    auto r = read_exact(s, c);
    if (!r) return fail(WireError::from_io(std::move(r).error()));
    got += c.size();
    chunks.push_back(std::move(c));
  }
  Bytes out;
  // The full length is reserved only once every byte has arrived. Until the chunks are released,
  // the payload is held twice.
  out.reserve(length);
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

}  // namespace

WireResult<FrameHeader> read_frame_header(ReadStream& s, uint32_t magic, uint64_t limit) {
  ByteArray<kHeaderLen> raw;
  auto r = read_exact(s, raw);
  if (!r) return fail(WireError::from_io(std::move(r).error()));
  FrameHeader h = FrameHeader::parse(raw);
  // Checked before the length, so a peer on another network is reported as that and not as an
  // oversized payload.
  if (h.magic != magic_to_bytes(magic)) return fail(WireError::wrong_network());
  uint64_t cap = std::min(payload_cap(h.kind), limit);
  // Nothing of the payload has been read at this point. After this error the stream stands inside
  // a frame, not at the start of one.
  if (h.length > cap) return fail(WireError::too_large(h.length));
  return h;
}

// Expects a header that passed read_frame_header, as the length is not checked against a cap again
// here.
WireResult<Frame> read_frame_body(ReadStream& s, const FrameHeader& h) {
  Frame f;
  f.payload = TW_TRY(read_payload(s, h.length));
  if (checksum(f.payload) != h.checksum) return fail(WireError::bad_checksum());
  // Comes after the payload is read and verified, so on an unknown kind the stream already stands
  // at the next frame.
  if (h.kind < kFirstKind || h.kind > kLastKind) return fail(WireError::unknown_command(h.kind));
  f.kind = h.kind;
  return f;
}

WireResult<Frame> read_frame(ReadStream& s, uint32_t magic, uint64_t limit) {
  const FrameHeader h = TW_TRY(read_frame_header(s, magic, limit));
  return read_frame_body(s, h);
}

}  // namespace tallwick::wire
