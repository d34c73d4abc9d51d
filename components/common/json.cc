/*
 * Turns JSON text into a tree of Value, writes such trees back, and converts single values to C++
 * types with range checks. parse() lets nlohmann read the text and feed its events to Builder,
 * which assembles the tree on a stack of open containers. Numbers are held as decimal text from
 * there on, so 128-bit integers and floats are not rounded; the as_ functions work on that text.
 * Failures come back as a JsonError, whose text() words the message from the fields its kind uses.
 */
#include "components/common/json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tallwick::common::json {

namespace {

// Also bounds how deep write() recurses when it is given a parsed tree.
constexpr std::size_t kMaxDepth = 128;

JsonError simple(JsonError::Kind kind, std::string detail) { return {kind, std::move(detail), "", ""}; }

// Builds the tree while parsing, so that duplicates are seen before
// nlohmann would merge them and numbers keep their own text.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Assigned when the outermost value is complete; until then the partial tree is on the stack.
  Value root;
  // Handlers that set this return false, which makes nlohmann stop parsing.
  std::optional<JsonError> error;

  bool null() override { return put(Value::null()); }
  bool boolean(bool b) override { return put(Value::boolean(b)); }
  bool number_integer(number_integer_t v) override { return put(Value::i64(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value::u64(v)); }
  bool number_float(number_float_t, const string_t& raw) override {
    // Integers beyond 64 bits arrive here too; only a point or an exponent
    // makes a float.
    bool is_float = raw.find_first_of(".eE") != std::string::npos;
    // 18446744073709551616, one more than 64 bits can hold, stays an Integer with all its digits,
    // while 1e3 becomes a Float.
    return put(Value::number_text(raw, is_float));
  }
  bool string(string_t& s) override { return put(Value::string(std::move(s))); }
  bool binary(binary_t&) override { return fail_with(simple(JsonError::Kind::Syntax, "binary value")); }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // The previous key's value was added before this key arrives, so comparing with the stored
    // members is enough to find a repeat.
    for (const auto& m : f.v.members())
      if (m.first == k) return fail_with(simple(JsonError::Kind::DuplicateField, k));
    // Kept in the frame until put() receives the value that belongs to it.
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // An error already recorded is more exact than the parser's and is kept.
    if (!error) error = simple(JsonError::Kind::Syntax, syntax_text(ex.what()));
    return false;
  }

 private:
  // A container still being filled. For an object, `key` is the name waiting for its value; for an
  // array it is unused.
  struct Frame {
    Value v;
    std::string key;
  };
  std::vector<Frame> stack_;

  static std::string syntax_text(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    auto p = what.find("] ");
    return std::string(p == std::string_view::npos ? what : what.substr(p + 2));
  }
  bool fail_with(JsonError e) {
    error = std::move(e);
    return false;
  }
  // Hands a finished value to the innermost open container. For {"a":[1]} the 1 goes into the
  // array, close() then puts the array under "a", and the closing brace finds the stack empty and
  // sets root.
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.v.type() == Value::Type::Object)
      f.v.add(std::move(f.key), std::move(v));
    else
      f.v.push(std::move(v));
    return true;
  }
  bool open(Value v) {
    // 128 containers may be open at once; the one that would be the 129th is refused.
    if (stack_.size() >= kMaxDepth) return fail_with(simple(JsonError::Kind::TooDeep, ""));
    stack_.push_back({std::move(v), {}});
    return true;
  }
  bool close() {
    // Taken out before the pop destroys the frame; with the frame gone, put() sees the parent
    // container.
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    return put(std::move(v));
  }
};

std::string type_phrase(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return fmt::format("boolean `{}`", v.bool_value() ? "true" : "false");
    case Value::Type::Integer:
      return fmt::format("integer `{}`", v.str());
    case Value::Type::Float:
      return fmt::format("floating point `{}`", v.str());
    case Value::Type::String:
      // dump() adds the quotes and escapes, so control characters in the input cannot break up the
      // message.
      return fmt::format("string {}", nlohmann::json(v.str()).dump());
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return "value";
}

JsonError invalid_type(const Value& v, std::string expected) {
  return {JsonError::Kind::InvalidType, "", type_phrase(v), std::move(expected)};
}

// An integer text within [0, max]; negative or too large is an invalid
// value, anything else an invalid type.
Result<uint128_t, JsonError> unsigned_value(const Value& v, uint128_t max, const char* name) {
  // Decided by the type and not by the amount, so 5.0 is refused although it is a whole number.
  if (v.type() != Value::Type::Integer) return fail(invalid_type(v, name));
  const std::string& s = v.str();
  auto out_of_range = [&] {
    return fail(JsonError{JsonError::Kind::InvalidValue, "", type_phrase(v), name});
  };
  if (s.empty() || s[0] == '-') return out_of_range();
  uint128_t n = 0;
  for (char c : s) {
    // number_text() takes any text, so a hand-built value may hold something other than digits.
    if (c < '0' || c > '9') return fail(invalid_type(v, name));
    uint128_t d = static_cast<uint128_t>(c - '0');
    // Tests before multiplying, so n never overflows, even at the top of 128 bits. For a max of
    // 255, "256" reaches n = 25 and d = 6; 25 is more than (255 - 6) / 10 = 24, so it is refused.
    // "255" has 25 against 25 and passes.
    if (n > (max - d) / 10) return out_of_range();
    n = n * 10 + d;
  }
  return n;
}

std::string u128_text(uint128_t v) {
  // The loop below would produce an empty string for zero.
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    // Digits come out last first, so each goes in front: 305 grows as "5", "05", "305".
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// A negative indent gives the compact form; otherwise it is the number of spaces per level.
// `level` is the depth of the value itself, so its children go one deeper.
void write(const Value& v, std::string& out, int indent, int level) {
  auto newline = [&](int lv) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lv), ' ');
  };
  switch (v.type()) {
    case Value::Type::Null:
      out += "null";
      return;
    case Value::Type::Bool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Value::Type::Integer:
    case Value::Type::Float:
      out += v.str();
      return;
    case Value::Type::String:
      // Used for its quoting and escaping; nlohmann throws here if the text is not valid UTF-8.
      out += nlohmann::json(v.str()).dump();
      return;
    case Value::Type::Array: {
      // Returns early so that the pretty form prints [] and not brackets on separate lines.
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        write(item, out, indent, level + 1);
      }
      newline(level);
      out += ']';
      return;
    }
    case Value::Type::Object: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // Members come out in the order they were added; nothing is sorted.
      for (const auto& [k, item] : v.members()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        out += nlohmann::json(k).dump();
        out += indent < 0 ? ":" : ": ";
        write(item, out, indent, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
  }
}

}  // namespace

// The Invalid kinds use `found` and `expected`; Syntax, DuplicateField and MissingField use only
// `detail`.
std::string JsonError::text() const {
  switch (kind) {
    case Kind::Syntax:
      return detail;
    case Kind::DuplicateField:
      return fmt::format("duplicate field `{}`", detail);
    case Kind::MissingField:
      return fmt::format("missing field `{}`", detail);
    case Kind::InvalidType:
      return fmt::format("invalid type: {}, expected {}", found, expected);
    case Kind::InvalidValue:
      return fmt::format("invalid value: {}, expected {}", found, expected);
    case Kind::InvalidLength:
      return fmt::format("invalid length {}, expected {}", found, expected);
    case Kind::TooDeep:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.b_ = b;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.s_ = std::move(s);
  return v;
}
// The integer makers all go through decimal text, so a value built here looks the same to the as_
// functions as a parsed one.
Value Value::u64(uint64_t n) { return number_text(std::to_string(n), false); }
Value Value::u128(uint128_t n) { return number_text(u128_text(n), false); }
Value Value::i64(int64_t n) { return number_text(std::to_string(n), false); }
Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::object() {
  Value v;
  v.type_ = Type::Object;
  return v;
}
// Only reserves room for that many members; the object starts out empty.
Value Value::object(std::size_t members) {
  Value v;
  v.type_ = Type::Object;
  v.members_.reserve(members);
  return v;
}
// The text is stored unchecked and dump() writes it as it stands, so the caller must pass a valid
// JSON number.
Value Value::number_text(std::string raw, bool is_float) {
  Value v;
  v.type_ = is_float ? Type::Float : Type::Integer;
  v.s_ = std::move(raw);
  return v;
}
// Does not look for a repeated key; that check is made only during parsing.
Value& Value::add(std::string key, Value v) {
  members_.emplace_back(std::move(key), std::move(v));
  return *this;
}
Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  return *this;
}
// Returns the first match, or null when there is none. The pointer leads into this object's
// members and may dangle after another add().
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Result<Value, JsonError> parse(std::string_view text) {
  Builder b;
  bool ok = false;
  try {
    // The final true makes anything but white space after the value an error.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return fail(simple(JsonError::Kind::Syntax, e.what()));
  }
  // Looked at before `ok`, since it names the cause while `ok` only says that parsing stopped.
  if (b.error) return fail(std::move(*b.error));
  if (!ok) return fail(simple(JsonError::Kind::Syntax, "invalid JSON"));
  return std::move(b.root);
}

std::string dump(const Value& v) {
  std::string out;
  write(v, out, -1, 0);
  return out;
}

std::string dump_pretty(const Value& v) {
  std::string out;
  write(v, out, 2, 0);
  return out;
}

Result<bool, JsonError> as_bool(const Value& v) {
  if (v.type() != Value::Type::Bool) return fail(invalid_type(v, "a boolean"));
  return v.bool_value();
}

Result<std::string, JsonError> as_string(const Value& v) {
  if (v.type() != Value::Type::String) return fail(invalid_type(v, "a string"));
  return v.str();
}

Result<uint8_t, JsonError> as_u8(const Value& v) {
  // The bound passed in makes the narrowing cast lossless, here and in the two functions below.
  return static_cast<uint8_t>(TW_TRY(unsigned_value(v, UINT8_MAX, "u8")));
}
Result<uint32_t, JsonError> as_u32(const Value& v) {
  return static_cast<uint32_t>(TW_TRY(unsigned_value(v, UINT32_MAX, "u32")));
}
Result<uint64_t, JsonError> as_u64(const Value& v) {
  return static_cast<uint64_t>(TW_TRY(unsigned_value(v, UINT64_MAX, "u64")));
}
Result<uint128_t, JsonError> as_u128(const Value& v) {
  return unsigned_value(v, ~static_cast<uint128_t>(0), "u128");
}

Result<int64_t, JsonError> as_i64(const Value& v) {
  if (v.type() != Value::Type::Integer) return fail(invalid_type(v, "i64"));
  const std::string& s = v.str();
  bool neg = !s.empty() && s[0] == '-';
  // The magnitude is checked without its sign, with one more allowed for negatives: up to
  // 9223372036854775807, or 9223372036854775808 after a minus.
  auto mag = unsigned_value(neg ? Value::number_text(s.substr(1), false) : v,
                            static_cast<uint128_t>(INT64_MAX) + (neg ? 1 : 0), "i64");
  // Built anew from `v`, so that the message shows the number with its minus sign.
  if (!mag) return fail(JsonError{JsonError::Kind::InvalidValue, "", type_phrase(v), "i64"});
  // Negated as unsigned, because the magnitude of the lowest value does not fit in int64_t. For
  // -1, inverting 1 and adding 1 sets all 64 bits, which is -1 when read as signed.
  return neg ? static_cast<int64_t>(~static_cast<uint64_t>(*mag) + 1) : static_cast<int64_t>(*mag);
}

Result<const std::vector<Value>*, JsonError> as_array(const Value& v) {
  if (v.type() != Value::Type::Array) return fail(invalid_type(v, "a sequence"));
  // Borrowed from `v`, so it is valid only as long as that value lives unchanged.
  return &v.items();
}

// Accepts a struct either as an object or as an array in the order of `names`. The result has one
// entry per name, null for an absent optional one, so callers can index it by position. The first
// `required` names must be present, and unknown object members are ignored.
Result<std::vector<const Value*>, JsonError> fields(const Value& v, std::string_view what,
                                                    std::initializer_list<std::string_view> names,
                                                    std::size_t required) {
  std::vector<const Value*> out;
  if (v.type() == Value::Type::Object) {
    std::size_t i = 0;
    for (auto name : names) {
      const Value* f = v.find(name);
      // A member written as null counts as present and is returned as a Null value.
      if (!f && i < required) return fail(simple(JsonError::Kind::MissingField, std::string(name)));
      out.push_back(f);
      ++i;
    }
    return out;
  }
  if (v.type() == Value::Type::Array) {
    const auto& items = v.items();
    if (items.size() < required || items.size() > names.size())
      return fail(JsonError{JsonError::Kind::InvalidLength, "", std::to_string(items.size()),
                            fmt::format("struct {} with {} elements", what, names.size())});
    // With three names of which two are required, [1,2] gives two pointers and a null, while one
    // or four elements were refused above.
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(i < items.size() ? &items[i] : nullptr);
    return out;
  }
  return fail(invalid_type(v, fmt::format("struct {}", what)));
}

}  // namespace tallwick::common::json
