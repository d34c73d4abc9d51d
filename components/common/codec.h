// The binary codec: little-endian fixed-width integers, u32 lengths and
// counts bounded by the caller's maximum, raw fixed arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace tallwick::common::codec {

struct CodecError {
  enum class Kind : uint8_t { UnexpectedEnd, TooLong, TrailingBytes, Invalid };
  Kind kind = Kind::UnexpectedEnd;
  uint64_t len = 0;
  uint64_t max = 0;
  const char* what = "";  // the field or rule of an Invalid value

  static CodecError unexpected_end() { return {Kind::UnexpectedEnd}; }
  static CodecError too_long(uint64_t len, uint64_t max) { return {Kind::TooLong, len, max}; }
  static CodecError trailing_bytes() { return {Kind::TrailingBytes}; }
  static CodecError invalid(const char* what) { return {Kind::Invalid, 0, 0, what}; }

  std::string text() const;
  bool operator==(const CodecError& o) const {
    return kind == o.kind && len == o.len && max == o.max &&
           (kind != Kind::Invalid || std::strcmp(what, o.what) == 0);
  }
};

template <class T>
using CodecResult = Result<T, CodecError>;

class Reader {
 public:
  explicit Reader(ByteView data) : p_(data.data()), left_(data.size()) {}

  std::size_t remaining() const { return left_; }
  bool empty() const { return left_ == 0; }
  const uint8_t* position() const { return p_; }
  ByteView rest() const { return {p_, left_}; }

  // Takes n bytes off the front; false (and nothing taken) when fewer are left.
  bool take(std::size_t n, const uint8_t*& out) {
    if (left_ < n) return false;
    out = p_;
    p_ += n;
    left_ -= n;
    return true;
  }

 private:
  const uint8_t* p_;
  std::size_t left_;
};

CodecResult<uint8_t> read_u8(Reader& r);
CodecResult<uint32_t> read_u32(Reader& r);
CodecResult<uint64_t> read_u64(Reader& r);
CodecResult<std::size_t> read_len(Reader& r, std::size_t max);
CodecResult<ByteView> read_slice(Reader& r, std::size_t n);
CodecResult<Bytes> read_bytes(Reader& r, std::size_t max);
CodecResult<bool> read_flag(Reader& r, const char* what);
CodecResult<std::vector<Hash32>> read_hashes(Reader& r, std::size_t n);

template <std::size_t N>
CodecResult<ByteArray<N>> read_array(Reader& r) {
  const uint8_t* p;
  if (!r.take(N, p)) return fail(CodecError::unexpected_end());
  ByteArray<N> out;
  std::memcpy(out.data(), p, N);
  return out;
}

// A count bounded by max, then that many items. The reservation made before
// reading is bounded by what the remaining input could possibly hold.
template <class ItemReader>
auto read_vec(Reader& r, std::size_t max, ItemReader&& item)
    -> CodecResult<std::vector<typename std::invoke_result_t<ItemReader&, Reader&>::value_type>> {
  using T = typename std::invoke_result_t<ItemReader&, Reader&>::value_type;
  std::size_t count = TW_TRY(read_len(r, max));
  std::vector<T> out;
  out.reserve(std::min(count, r.remaining() / sizeof(T)));
  for (std::size_t i = 0; i < count; ++i) {
    auto v = item(r);
    if (!v) return fail(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Whole-buffer decoding: the value must use every byte.
template <class Decode>
auto decode_all(ByteView data, Decode&& decode) -> std::invoke_result_t<Decode&, Reader&> {
  Reader r(data);
  auto v = decode(r);
  if (!v) return v;
  if (!r.empty()) return fail(CodecError::trailing_bytes());
  return v;
}

void write_u8(Bytes& out, uint8_t v);
void write_u32(Bytes& out, uint32_t v);
void write_u64(Bytes& out, uint64_t v);
void write_len(Bytes& out, std::size_t n);
void write_bytes(Bytes& out, ByteView b);
inline void write_raw(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
template <std::size_t N>
void write_array(Bytes& out, const ByteArray<N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}
// The encoding of a value with an encode(Bytes&) member in a buffer of its
// own, reserved ahead when the type can tell its size (encoded_size()).
template <class T>
Bytes to_bytes(const T& v) {
  Bytes out;
  if constexpr (requires { v.encoded_size(); }) out.reserve(v.encoded_size());
  v.encode(out);
  return out;
}
template <class T, class ItemWriter>
void write_vec(Bytes& out, const std::vector<T>& items, ItemWriter&& item) {
  write_len(out, items.size());
  for (const auto& v : items) item(out, v);
}

}  // namespace tallwick::common::codec
