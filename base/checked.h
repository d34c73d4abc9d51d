// Checked and saturating integer arithmetic, and the one 128-bit type.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace tallwick {

__extension__ typedef unsigned __int128 uint128_t;

namespace checked {

// nullopt when the exact result does not fit in T.
template <class T>
constexpr std::optional<T> add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
constexpr std::optional<T> sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
constexpr std::optional<T> mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace checked

namespace saturating {

// Unsigned only: the bound an overflow stops at is then unambiguous.
template <class T>
requires std::is_unsigned_v<T>
constexpr T add(T a, T b) {
  T r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}
template <class T>
requires std::is_unsigned_v<T>
constexpr T sub(T a, T b) { return a > b ? static_cast<T>(a - b) : T{0}; }
template <class T>
requires std::is_unsigned_v<T>
constexpr T mul(T a, T b) {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}
// The value narrowed to T, or T's largest value when it does not fit.
template <class T, class U>
requires(std::is_unsigned_v<T>&& std::is_unsigned_v<U>) constexpr T narrow(U v) {
  return v > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(v);
}

}  // namespace saturating
}  // namespace tallwick
