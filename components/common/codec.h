// The binary codec: little-endian fixed-width integers, u32 lengths and
// counts bounded by the caller's maximum, raw fixed arrays; and the field
// list from which a record's writing, reading and size all follow.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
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
CodecResult<uint16_t> read_u16(Reader& r);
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
void write_u16(Bytes& out, uint16_t v);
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

// ---- One field list per record ----
//
// A record lists its members in byte order once,
//   static constexpr auto fields() { return codec::fields(&T::a, &T::b, ...); }
// and codec::write, codec::read and codec::encoded_size follow from the list.
// A member is written as its type says:
//   uint8_t, uint16_t, uint32_t, uint64_t   little-endian
//   ByteArray<N>                            the N bytes
//   std::array<X, N>                        the N items, no count
//   a type with encode(out) and decode(reader) members, as it encodes itself
//   a type with a field list of its own, through that list
// or through an adapter where the type alone does not say:
//   capped<Max>(&T::v)       Bytes or std::vector<X>: a u32 count of at most Max, then the items
//   capped(&T::v, max_of)    the same, the cap worked out from the members read before it
//   flag(&T::b, "what")      one byte, 0 or 1; any other is refused as invalid(what)
//   nonzero(&T::b)           one byte, any non-zero byte true (stored records that always read so)
//   optional(&T::o, "what")  a flag(what), then the value when it is 1; also each of a std::array
//   byte_enum(&T::e)         an enum of one byte, kept as read
//   byte_enum(&T::e, max, "what")  the same, a byte above max refused as invalid(what)
//   with<C>(&T::m)           through C's static write(out, m), read(reader) and size(m)
// Reading stops at the first failing member with that member's error.

template <class T>
concept Listed = requires {
  T::fields();
};

namespace detail {

template <class M>
inline constexpr bool is_std_array = false;
template <class X, std::size_t N>
inline constexpr bool is_std_array<std::array<X, N>> = true;

template <class M>
inline constexpr bool is_byte_array = false;
template <std::size_t N>
inline constexpr bool is_byte_array<ByteArray<N>> = true;

template <class M>
inline constexpr bool is_vector = false;
template <class X>
inline constexpr bool is_vector<std::vector<X>> = true;

template <class M>
concept SelfCoded = requires(const M& m, Bytes& out, Reader& r) {
  m.encode(out);
  { M::decode(r) } -> std::same_as<CodecResult<M>>;
};

template <class R, class M>
bool take(R&& result, M& into, CodecError& err) {
  if (!result) {
    err = result.error();
    return false;
  }
  into = std::move(*result);
  return true;
}

template <class M>
void write_value(Bytes& out, const M& v);
template <class M>
bool read_value(Reader& r, M& v, CodecError& err);
template <class M>
std::size_t value_size(const M& v);

}  // namespace detail

template <Listed T>
void write(Bytes& out, const T& v) {
  constexpr auto list = T::fields();
  list.write(out, v);
}

template <Listed T>
CodecResult<T> read(Reader& r) {
  constexpr auto list = T::fields();
  T v;
  CodecError err;
  if (!list.read(r, v, err)) return fail(err);
  return v;
}

template <Listed T>
std::size_t encoded_size(const T& v) {
  constexpr auto list = T::fields();
  return list.size(v);
}

namespace detail {

template <class M>
void write_value(Bytes& out, const M& v) {
  if constexpr (std::is_same_v<M, uint8_t>) {
    write_u8(out, v);
  } else if constexpr (std::is_same_v<M, uint16_t>) {
    write_u16(out, v);
  } else if constexpr (std::is_same_v<M, uint32_t>) {
    write_u32(out, v);
  } else if constexpr (std::is_same_v<M, uint64_t>) {
    write_u64(out, v);
  } else if constexpr (is_byte_array<M>) {
    write_raw(out, v);
  } else if constexpr (is_std_array<M>) {
    for (const auto& x : v) write_value(out, x);
  } else if constexpr (SelfCoded<M>) {
    v.encode(out);
  } else {
    static_assert(Listed<M>, "a member type the codec cannot write: list its fields or use an adapter");
    codec::write(out, v);
  }
}

template <class M>
bool read_value(Reader& r, M& v, CodecError& err) {
  if constexpr (std::is_same_v<M, uint8_t>) {
    return take(read_u8(r), v, err);
  } else if constexpr (std::is_same_v<M, uint16_t>) {
    return take(read_u16(r), v, err);
  } else if constexpr (std::is_same_v<M, uint32_t>) {
    return take(read_u32(r), v, err);
  } else if constexpr (std::is_same_v<M, uint64_t>) {
    return take(read_u64(r), v, err);
  } else if constexpr (is_byte_array<M>) {
    const uint8_t* p;
    if (!r.take(v.size(), p)) {
      err = CodecError::unexpected_end();
      return false;
    }
    std::memcpy(v.data(), p, v.size());
    return true;
  } else if constexpr (is_std_array<M>) {
    for (auto& x : v)
      if (!read_value(r, x, err)) return false;
    return true;
  } else if constexpr (SelfCoded<M>) {
    return take(M::decode(r), v, err);
  } else {
    static_assert(Listed<M>, "a member type the codec cannot read: list its fields or use an adapter");
    constexpr auto list = M::fields();
    return list.read(r, v, err);
  }
}

template <class M>
std::size_t value_size(const M& v) {
  if constexpr (std::is_integral_v<M>) {
    return sizeof(M);
  } else if constexpr (is_byte_array<M>) {
    return v.size();
  } else if constexpr (is_std_array<M>) {
    std::size_t n = 0;
    for (const auto& x : v) n += value_size(x);
    return n;
  } else if constexpr (requires { v.encoded_size(); }) {
    return v.encoded_size();
  } else if constexpr (Listed<M>) {
    return codec::encoded_size(v);
  } else {
    // A type that cannot count its bytes is measured by writing it.
    Bytes scratch;
    v.encode(scratch);
    return scratch.size();
  }
}

template <class T, class M>
struct Member {
  using Record = T;
  M T::*m;
  void write(Bytes& out, const T& v) const { write_value(out, v.*m); }
  bool read(Reader& r, T& v, CodecError& err) const { return read_value(r, v.*m, err); }
  std::size_t size(const T& v) const { return value_size(v.*m); }
};

template <class T, class M>
struct Capped {
  using Record = T;
  M T::*m;
  std::size_t max;
  std::size_t (*max_of)(const T&);

  void write(Bytes& out, const T& v) const {
    const M& items = v.*m;
    write_len(out, items.size());
    if constexpr (std::is_same_v<M, Bytes>) {
      write_raw(out, items);
    } else {
      for (const auto& x : items) write_value(out, x);
    }
  }
  bool read(Reader& r, T& v, CodecError& err) const {
    auto count = read_len(r, max_of ? max_of(v) : max);
    if (!count) {
      err = count.error();
      return false;
    }
    M& items = v.*m;
    if constexpr (std::is_same_v<M, Bytes>) {
      const uint8_t* p;
      if (!r.take(*count, p)) {
        err = CodecError::unexpected_end();
        return false;
      }
      items.assign(p, p + *count);
    } else {
      // The reservation is bounded by what the rest of the input could hold.
      items.clear();
      items.reserve(std::min(*count, r.remaining() / sizeof(typename M::value_type)));
      for (std::size_t i = 0; i < *count; ++i)
        if (!read_value(r, items.emplace_back(), err)) return false;
    }
    return true;
  }
  std::size_t size(const T& v) const {
    const M& items = v.*m;
    if constexpr (std::is_same_v<M, Bytes>) {
      return 4 + items.size();
    } else {
      std::size_t n = 4;
      for (const auto& x : items) n += value_size(x);
      return n;
    }
  }
};

inline bool read_flag_byte(Reader& r, const char* what, bool& v, CodecError& err) {
  auto b = read_flag(r, what);
  return take(std::move(b), v, err);
}

template <class T, class M>
struct Flag {
  using Record = T;
  M T::*m;
  const char* what;
  void write(Bytes& out, const T& v) const { write_u8(out, static_cast<uint8_t>(v.*m)); }
  bool read(Reader& r, T& v, CodecError& err) const {
    bool b = false;
    if (!read_flag_byte(r, what, b, err)) return false;
    v.*m = b;
    return true;
  }
  std::size_t size(const T&) const { return 1; }
};

template <class T>
struct NonZero {
  using Record = T;
  bool T::*m;
  void write(Bytes& out, const T& v) const { write_u8(out, v.*m ? 1 : 0); }
  bool read(Reader& r, T& v, CodecError& err) const {
    auto b = read_u8(r);
    if (!b) {
      err = b.error();
      return false;
    }
    v.*m = *b != 0;
    return true;
  }
  std::size_t size(const T&) const { return 1; }
};

template <class T, class M>
struct Optional {
  using Record = T;
  M T::*m;
  const char* what;

  template <class X>
  void write_one(Bytes& out, const std::optional<X>& o) const {
    write_u8(out, o ? 1 : 0);
    if (o) write_value(out, *o);
  }
  template <class X>
  bool read_one(Reader& r, std::optional<X>& o, CodecError& err) const {
    bool present = false;
    if (!read_flag_byte(r, what, present, err)) return false;
    if (!present) {
      o.reset();
      return true;
    }
    return read_value(r, o.emplace(), err);
  }
  template <class X>
  static std::size_t size_one(const std::optional<X>& o) {
    return 1 + (o ? value_size(*o) : 0);
  }

  void write(Bytes& out, const T& v) const {
    if constexpr (is_std_array<M>) {
      for (const auto& o : v.*m) write_one(out, o);
    } else {
      write_one(out, v.*m);
    }
  }
  bool read(Reader& r, T& v, CodecError& err) const {
    if constexpr (is_std_array<M>) {
      for (auto& o : v.*m)
        if (!read_one(r, o, err)) return false;
      return true;
    } else {
      return read_one(r, v.*m, err);
    }
  }
  std::size_t size(const T& v) const {
    if constexpr (is_std_array<M>) {
      std::size_t n = 0;
      for (const auto& o : v.*m) n += size_one(o);
      return n;
    } else {
      return size_one(v.*m);
    }
  }
};

template <class T, class E>
struct ByteEnum {
  using Record = T;
  E T::*m;
  uint8_t max;
  const char* what;
  void write(Bytes& out, const T& v) const { write_u8(out, static_cast<uint8_t>(v.*m)); }
  bool read(Reader& r, T& v, CodecError& err) const {
    auto b = read_u8(r);
    if (!b) {
      err = b.error();
      return false;
    }
    if (*b > max) {
      err = CodecError::invalid(what);
      return false;
    }
    v.*m = static_cast<E>(*b);
    return true;
  }
  std::size_t size(const T&) const { return 1; }
};

template <class C, class T, class M>
struct With {
  using Record = T;
  M T::*m;
  void write(Bytes& out, const T& v) const { C::write(out, v.*m); }
  bool read(Reader& r, T& v, CodecError& err) const { return take(C::read(r), v.*m, err); }
  std::size_t size(const T& v) const { return C::size(v.*m); }
};

template <class F>
struct AsField {
  using type = F;
};
template <class T, class M>
struct AsField<M T::*> {
  using type = Member<T, M>;
};

template <class F>
constexpr auto as_field(F f) {
  if constexpr (std::is_member_object_pointer_v<F>)
    return typename AsField<F>::type{f};
  else
    return f;
}

}  // namespace detail

template <class T, class... F>
class Fields {
 public:
  constexpr explicit Fields(F... f) : list_(f...) {}

  void write(Bytes& out, const T& v) const {
    std::apply([&](const F&... f) { (f.write(out, v), ...); }, list_);
  }
  bool read(Reader& r, T& v, CodecError& err) const {
    return std::apply([&](const F&... f) { return (f.read(r, v, err) && ...); }, list_);
  }
  std::size_t size(const T& v) const {
    return std::apply([&](const F&... f) { return (std::size_t{0} + ... + f.size(v)); }, list_);
  }

 private:
  std::tuple<F...> list_;
};

template <class First, class... Rest>
constexpr auto fields(First first, Rest... rest) {
  using T = typename decltype(detail::as_field(first))::Record;
  return Fields<T, decltype(detail::as_field(first)), decltype(detail::as_field(rest))...>(
      detail::as_field(first), detail::as_field(rest)...);
}

template <std::size_t Max, class T, class M>
constexpr detail::Capped<T, M> capped(M T::*m) {
  static_assert(detail::is_vector<M>, "capped takes Bytes or a std::vector");
  return {m, Max, nullptr};
}
template <class T, class M>
constexpr detail::Capped<T, M> capped(M T::*m, std::type_identity_t<std::size_t (*)(const T&)> max_of) {
  static_assert(detail::is_vector<M>, "capped takes Bytes or a std::vector");
  return {m, 0, max_of};
}
template <class T, class M>
constexpr detail::Flag<T, M> flag(M T::*m, const char* what) {
  static_assert(std::is_same_v<M, bool> || std::is_same_v<M, uint8_t>, "a flag is a bool or a byte");
  return {m, what};
}
template <class T>
constexpr detail::NonZero<T> nonzero(bool T::*m) {
  return {m};
}
template <class T, class M>
constexpr detail::Optional<T, M> optional(M T::*m, const char* what) {
  return {m, what};
}
template <class T, class E>
constexpr detail::ByteEnum<T, E> byte_enum(E T::*m, E max = static_cast<E>(0xff), const char* what = "") {
  static_assert(std::is_enum_v<E> && sizeof(E) == 1, "byte_enum takes an enum of one byte");
  return {m, static_cast<uint8_t>(max), what};
}
template <class C, class T, class M>
constexpr detail::With<C, T, M> with(M T::*m) {
  return {m};
}

}  // namespace tallwick::common::codec
