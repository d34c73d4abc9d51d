// Results and the shared error pattern.
//
// Result<T, E> is std::expected where the standard library has it, wrapped
// so that dropping one does not compile. Clang 14
// with libstdc++ 12 (the fuzzing build) lacks <expected>, so a small
// stand-in with the same surface is used there.
#pragma once

#include <concepts>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#if __has_include(<expected>)
#include <expected>
#endif

namespace tallwick {

#if defined(__cpp_lib_expected)

// A thin wrapper only so that a dropped Result is a compile error.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  constexpr Result(const std::expected<T, E>& b) : std::expected<T, E>(b) {}
  constexpr Result(std::expected<T, E>&& b) : std::expected<T, E>(std::move(b)) {}
};
template <class E>
using Unexpected = std::unexpected<E>;

#else

template <class E>
class Unexpected {
 public:
  constexpr explicit Unexpected(E e) : e_(std::move(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};

namespace detail {
struct BadResultAccess {};
[[noreturn]] inline void bad_access() { __builtin_trap(); }
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  constexpr Result() requires std::is_default_constructible_v<T> : ok_(true), v_() {}
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>) constexpr Result(U&& v)
      : ok_(true), v_(std::forward<U>(v)) {}
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr Result(const Unexpected<G>& u) : ok_(false), e_(u.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G&&>
  constexpr Result(Unexpected<G>&& u) : ok_(false), e_(std::move(u).error()) {}
  Result(const Result& o) : ok_(o.ok_) {
    if (ok_)
      new (&v_) T(o.v_);
    else
      new (&e_) E(o.e_);
  }
  Result(Result&& o) noexcept : ok_(o.ok_) {
    if (ok_)
      new (&v_) T(std::move(o.v_));
    else
      new (&e_) E(std::move(o.e_));
  }
  Result& operator=(Result o) {
    destroy();
    ok_ = o.ok_;
    if (ok_)
      new (&v_) T(std::move(o.v_));
    else
      new (&e_) E(std::move(o.e_));
    return *this;
  }
  ~Result() { destroy(); }

  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  constexpr T& value() & {
    check(ok_);
    return v_;
  }
  constexpr const T& value() const& {
    check(ok_);
    return v_;
  }
  constexpr T&& value() && {
    check(ok_);
    return std::move(v_);
  }
  constexpr E& error() & {
    check(!ok_);
    return e_;
  }
  constexpr const E& error() const& {
    check(!ok_);
    return e_;
  }
  constexpr E&& error() && {
    check(!ok_);
    return std::move(e_);
  }
  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }
  template <class U>
  constexpr T value_or(U&& u) const& {
    return ok_ ? v_ : static_cast<T>(std::forward<U>(u));
  }

 private:
  static constexpr void check(bool c) {
    if (!c) detail::bad_access();
  }
  void destroy() {
    if (ok_)
      v_.~T();
    else
      e_.~E();
  }
  bool ok_;
  union {
    T v_;
    E e_;
  };
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr Result() : ok_(true) {}
  template <class G>
  constexpr Result(const Unexpected<G>& u) : ok_(false), e_(u.error()) {}
  template <class G>
  constexpr Result(Unexpected<G>&& u) : ok_(false), e_(std::move(u).error()) {}
  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  constexpr void value() const {
    if (!ok_) detail::bad_access();
  }
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  bool ok_;
  E e_{};
};

#endif

// Builds the error side of a Result: `return fail(CodecError{...});`
template <class E>
constexpr Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// The shape every error type of the system has: a `kind` from an
// `enum class Kind` in declaration order and the display text.
template <class E>
concept ErrorType = requires(const E& e) {
  typename E::Kind;
  { e.kind } -> std::convertible_to<typename E::Kind>;
  { e.text() } -> std::convertible_to<std::string>;
};

// The fixed number of a variant is its position in the declaration.
template <ErrorType E>
constexpr uint32_t error_number(const E& e) {
  return static_cast<uint32_t>(e.kind);
}

template <ErrorType E>
std::ostream& operator<<(std::ostream& os, const E& e) {
  return os << e.text();
}

namespace detail {
template <class R>
decltype(auto) take(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    return typename std::remove_cvref_t<R>::value_type(std::move(r).value());
  }
}
}  // namespace detail

}  // namespace tallwick

// Evaluates a Result; on error returns it from the enclosing function
// (the error converts to the function's error type), else yields the value.
#define TW_TRY(expr)                                                                   \
  __extension__({                                                                      \
    auto&& tw_try_r_ = (expr);                                                         \
    if (!tw_try_r_.has_value()) return ::tallwick::fail(std::move(tw_try_r_).error()); \
    ::tallwick::detail::take(std::move(tw_try_r_));                                    \
  })

// As TW_TRY, but maps the error through `wrap` first (an inner error held by
// an outer variant).
#define TW_TRY_MAP(expr, wrap)                                                                 \
  __extension__({                                                                              \
    auto&& tw_try_r_ = (expr);                                                                 \
    if (!tw_try_r_.has_value()) return ::tallwick::fail((wrap)(std::move(tw_try_r_).error())); \
    ::tallwick::detail::take(std::move(tw_try_r_));                                            \
  })
