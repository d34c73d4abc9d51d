/*
 * Reads and writes the codec's primitives through a Reader and an appended byte buffer.
 * Fixed-width integers go through read_le and write_le, while length-prefixed data goes through
 * read_len, which applies the caller's maximum before the body is looked at. A failed read reports
 * a CodecError, and bytes taken by earlier steps of the same call stay taken.
 */
#include "components/common/codec.h"

#include <fmt/format.h>

#include <limits>

namespace tallwick::common::codec {

std::string CodecError::text() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return "unexpected end of input";
    case Kind::TooLong:
      return fmt::format("length {} exceeds maximum {}", len, max);
    case Kind::TrailingBytes:
      return "trailing bytes after value";
    case Kind::Invalid:
      return fmt::format("invalid value: {}", what);
  }
  // Every enumerator returns inside the switch, so only a kind outside the enum gets here.
  return "unexpected end of input";
}

namespace {
template <class T>
CodecResult<T> read_le(Reader& r) {
  const uint8_t* p;
  if (!r.take(sizeof(T), p)) return fail(CodecError::unexpected_end());
  T v = 0;
  // The cast to T comes before the shift so that a 64-bit value can shift by up to 56; bytes 01 02
  // give 0x0201.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}
// Laid out on the stack and appended at once: one capacity check, not one a byte.
template <class T>
void write_le(Bytes& out, T v) {
  uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  out.insert(out.end(), b, b + sizeof(T));
}
}  // namespace

CodecResult<uint8_t> read_u8(Reader& r) { return read_le<uint8_t>(r); }
CodecResult<uint16_t> read_u16(Reader& r) { return read_le<uint16_t>(r); }
CodecResult<uint32_t> read_u32(Reader& r) { return read_le<uint32_t>(r); }
CodecResult<uint64_t> read_u64(Reader& r) { return read_le<uint64_t>(r); }

CodecResult<std::size_t> read_len(Reader& r, std::size_t max) {
  uint32_t n = TW_TRY(read_u32(r));
  if (n > max) return fail(CodecError::too_long(n, max));
  return static_cast<std::size_t>(n);
}

// The view points into the reader's input without a copy, so it must not outlive that buffer.
CodecResult<ByteView> read_slice(Reader& r, std::size_t n) {
  const uint8_t* p;
  if (!r.take(n, p)) return fail(CodecError::unexpected_end());
  return ByteView(p, n);
}

CodecResult<Bytes> read_bytes(Reader& r, std::size_t max) {
  std::size_t n = TW_TRY(read_len(r, max));
  // The slice proves the bytes are there before the copy below allocates, so a large claimed
  // length costs nothing.
  ByteView body = TW_TRY(read_slice(r, n));
  return Bytes(body.begin(), body.end());
}

CodecResult<bool> read_flag(Reader& r, const char* what) {
  uint8_t b = TW_TRY(read_u8(r));
  if (b > 1) return fail(CodecError::invalid(what));
  return b == 1;
}

CodecResult<std::vector<Hash32>> read_hashes(Reader& r, std::size_t n) {
  std::vector<Hash32> out;
  // n has no cap here, so the reservation is held to the whole hashes left in the input.
  out.reserve(std::min(n, r.remaining() / 32));
  for (std::size_t i = 0; i < n; ++i) out.push_back(TW_TRY(read_array<32>(r)));
  return out;
}

void write_u8(Bytes& out, uint8_t v) { out.push_back(v); }
void write_u16(Bytes& out, uint16_t v) { write_le(out, v); }
void write_u32(Bytes& out, uint32_t v) { write_le(out, v); }
void write_u64(Bytes& out, uint64_t v) { write_le(out, v); }

void write_len(Bytes& out, std::size_t n) {
  constexpr std::size_t cap = std::numeric_limits<uint32_t>::max();
  // A bare cast would keep the low 32 bits and write 2^40 as 0; the clamp writes 0xffffffff.
  write_u32(out, static_cast<uint32_t>(std::min(n, cap)));
}

void write_bytes(Bytes& out, ByteView b) {
  write_len(out, b.size());
  write_raw(out, b);
}

}  // namespace tallwick::common::codec
