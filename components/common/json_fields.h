// One field list per JSON record, as the binary records have theirs: the
// keys in the order they are written, each with the member it comes from.
// The writer follows from the list, and so do the types that readers in
// other languages are given (the page's are generated from these lists).
//
//   static constexpr auto json_fields() {
//     return json::fields(json::field("txid", &T::txid), json::field("final", &T::final_), ...);
//   }
//
// A member is written as its type says:
//   json::Null               null
//   bool                     true or false
//   unsigned integers        plain digits
//   std::string              a string
//   an enum E                its spelling: spellings(E) (found beside E) is a
//                            std::array of the texts in declaration order
//   std::optional<X>         null, or X
//   std::vector<X>           an array of X
//   a type with json_fields()  an object, through its own list
// and through an adapter where the type alone does not say:
//   spelled<E>("key", &T::m)  a text member (also optional or a list) that
//                             holds one of the spellings of the enum E; written
//                             as the text, typed for readers as E
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "components/common/json.h"

namespace tallwick::common::json {

template <class T>
concept Listed = requires {
  T::json_fields();
};

template <class E>
concept Spelled = std::is_enum_v<E> && requires(E e) {
  { spellings(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <class E>
requires Spelled<E>
constexpr std::string_view spelling(E e) { return spellings(e)[static_cast<std::size_t>(e)]; }

namespace detail {

template <class M>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;

template <class M>
inline constexpr bool is_vector = false;
template <class X>
inline constexpr bool is_vector<std::vector<X>> = true;

// A text typed as one of an enum's spellings, for readers of the record.
template <class E>
struct SpelledText {};

template <class M, class E>
struct AsSpelled;
template <class E>
struct AsSpelled<std::string, E> {
  using type = SpelledText<E>;
};
template <class X, class E>
struct AsSpelled<std::optional<X>, E> {
  using type = std::optional<typename AsSpelled<X, E>::type>;
};
template <class X, class E>
struct AsSpelled<std::vector<X>, E> {
  using type = std::vector<typename AsSpelled<X, E>::type>;
};

}  // namespace detail

// A value that is always null (a reply that carries nothing).
struct Null {};

template <class M>
Value to_value(const M& v) {
  if constexpr (std::is_same_v<M, Null>) {
    return Value::null();
  } else if constexpr (std::is_same_v<M, bool>) {
    return Value::boolean(v);
  } else if constexpr (std::is_enum_v<M>) {
    static_assert(Spelled<M>, "an enum the writer cannot spell: give it spellings()");
    return Value::string(std::string(spelling(v)));
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
    return Value::u64(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return Value::string(v);
  } else if constexpr (detail::is_optional<M>) {
    return v ? to_value(*v) : Value::null();
  } else if constexpr (detail::is_vector<M>) {
    std::vector<Value> items;
    items.reserve(v.size());
    // Through the item type: a std::vector<bool> hands out proxies.
    for (const auto& item : v) items.push_back(to_value<typename M::value_type>(item));
    return Value::array(std::move(items));
  } else {
    static_assert(Listed<M>, "a member type the JSON writer cannot write: list its fields");
    return M::json_fields().write(v);
  }
}

// One key and its member; `As` is the member's type as readers see it.
template <class T, class M, class As>
struct Field {
  using Record = T;
  using Member = M;
  using Shown = As;
  const char* key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M, M> field(const char* key, M T::*member) {
  return {key, member};
}

template <class E, class T, class M>
requires Spelled<E>
constexpr Field<T, M, typename detail::AsSpelled<M, E>::type> spelled(const char* key, M T::*member) {
  return {key, member};
}

template <class T, class... F>
class Fields {
 public:
  constexpr explicit Fields(F... f) : list_(f...) {}

  static constexpr std::size_t size() { return sizeof...(F); }

  Value write(const T& v) const {
    Value out = Value::object(sizeof...(F));
    std::apply([&](const F&... f) { (out.add(f.key, to_value(v.*f.member)), ...); }, list_);
    return out;
  }

  // Calls visit(field) for each field in order.
  template <class V>
  constexpr void each(V&& visit) const {
    std::apply([&](const F&... f) { (visit(f), ...); }, list_);
  }

  std::array<std::string_view, sizeof...(F)> keys() const {
    return std::apply([](const F&... f) { return std::array<std::string_view, sizeof...(F)>{f.key...}; },
                      list_);
  }

 private:
  std::tuple<F...> list_;
};

template <class First, class... Rest>
constexpr auto fields(First first, Rest... rest) {
  using T = typename First::Record;
  static_assert((std::is_same_v<T, typename Rest::Record> && ...), "fields of one record only");
  return Fields<T, First, Rest...>(first, rest...);
}

// The record's JSON object.
template <Listed T>
Value write(const T& v) {
  return T::json_fields().write(v);
}

}  // namespace tallwick::common::json
