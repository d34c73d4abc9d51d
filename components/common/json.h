// The strict JSON boundary of every file and record: a key given twice is
// refused, numbers keep their text so that integer widths (up to 128 bits)
// are checked exactly and a float is never an integer, unknown keys are
// left for the reader to skip, and the writer keeps members in the order
// they were added.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/checked.h"
#include "base/result.h"

namespace tallwick::common::json {

struct JsonError {
  enum class Kind : uint8_t {
    Syntax,
    DuplicateField,
    MissingField,
    InvalidType,
    InvalidValue,
    InvalidLength,
    TooDeep
  };
  Kind kind;
  std::string detail;    // Syntax: the parser's text; fields: the key name
  std::string found;     // InvalidType/InvalidValue: what was there, as the texts show it
  std::string expected;  // what the reader wanted
  std::string text() const;
};

class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Integer, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value string(std::string s);
  static Value u64(uint64_t v);
  static Value u128(uint128_t v);
  static Value i64(int64_t v);
  static Value array(std::vector<Value> items = {});
  static Value object();
  // An object with room for `members` members, so that filling it moves none.
  static Value object(std::size_t members);
  // A number from its JSON text (digits, sign, point, exponent as read).
  static Value number_text(std::string raw, bool is_float);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool bool_value() const { return b_; }
  const std::string& str() const { return s_; }  // string content or number text
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // Writer side: members and items in the order added.
  Value& add(std::string key, Value v);
  Value& push(Value v);

  // The member's value, or nothing.
  const Value* find(std::string_view key) const;

 private:
  Type type_ = Type::Null;
  bool b_ = false;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses a whole document; a key given twice anywhere, nesting deeper than
// 128 levels and trailing text are refused.
Result<Value, JsonError> parse(std::string_view text);

// Compact form, or two-space pretty form (no trailing newline).
std::string dump(const Value& v);
std::string dump_pretty(const Value& v);

// Typed reads; the error texts name what was found and what was expected.
Result<bool, JsonError> as_bool(const Value& v);
Result<std::string, JsonError> as_string(const Value& v);
Result<uint8_t, JsonError> as_u8(const Value& v);
Result<uint32_t, JsonError> as_u32(const Value& v);
Result<uint64_t, JsonError> as_u64(const Value& v);
Result<uint128_t, JsonError> as_u128(const Value& v);
Result<int64_t, JsonError> as_i64(const Value& v);
Result<const std::vector<Value>*, JsonError> as_array(const Value& v);

// The members of a record named `what`, in the listed order: from an object
// (by key; unknown keys skipped; a listed key missing is an error unless it
// is past `required`, then it is nullptr) or from an array of the values in
// the same order.
Result<std::vector<const Value*>, JsonError> fields(const Value& v, std::string_view what,
                                                    std::initializer_list<std::string_view> names,
                                                    std::size_t required);

}  // namespace tallwick::common::json
