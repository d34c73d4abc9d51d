/*
 * Tests the JSON reader and writer through parse, the typed readers and both dump forms. One
 * helper parses a document, picks out member "a" and turns either the value or the error into
 * text, so a table row needs a single string compare. The other tests cover documents that must
 * not parse at all, and a built object that is dumped, parsed back and dumped again.
 */
#include "components/common/json.h"

#include <gtest/gtest.h>

namespace tallwick::common::json {
namespace {

struct ReadCase {
  const char* doc;
  const char* want;  // the value read as text, or the error text
};

// Reads member "a" of the document with the reader the row names.
std::string read_a(const std::string& reader, const char* doc) {
  auto v = parse(doc);
  if (!v) return "error: " + v.error().text();
  auto f = fields(*v, "T", {"a"}, 1);
  if (!f) return "error: " + f.error().text();
  // With one field required, a successful result holds a non-null pointer here. It leads into v,
  // which has to stay alive until the reader is done.
  const Value& a = *(*f)[0];
  // The readers return different types, so the text form is picked at compile time. bool would
  // print as 1 or 0 through std::to_string, and uint128_t has no overload there; a uint8_t is
  // promoted to int and prints as digits.
  auto show = [](auto r) -> std::string {
    if (!r) return "error: " + r.error().text();
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>)
      return *r;
    else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, bool>)
      return *r ? "true" : "false";
    else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, uint128_t>)
      return Value::u128(*r).str();
    else
      return std::to_string(*r);
  };
  if (reader == "u8") return show(as_u8(a));
  if (reader == "u32") return show(as_u32(a));
  if (reader == "u64") return show(as_u64(a));
  if (reader == "u128") return show(as_u128(a));
  if (reader == "i64") return show(as_i64(a));
  if (reader == "bool") return show(as_bool(a));
  return show(as_string(a));
}

TEST(JsonRead, TableOfReaders) {
  struct Row {
    const char* reader;
    ReadCase c;
  };
  // Integer rows sit at the limits: 255 fits u8, 256 does not. 1.0 and 1e3 are refused for their
  // form although their values are whole. The repeated "q" lies inside a key the reader would
  // skip, so the refusal comes from parse.
  const Row rows[] = {
      {"u8", {R"({"a":255})", "255"}},
      {"u8", {R"({"a":256})", "error: invalid value: integer `256`, expected u8"}},
      {"u32", {R"({"a":4294967295})", "4294967295"}},
      {"u32", {R"({"a":4294967296})", "error: invalid value: integer `4294967296`, expected u32"}},
      {"u32", {R"({"a":-1})", "error: invalid value: integer `-1`, expected u32"}},
      {"u32", {R"({"a":1.0})", "error: invalid type: floating point `1.0`, expected u32"}},
      {"u32", {R"({"a":1e3})", "error: invalid type: floating point `1e3`, expected u32"}},
      {"u32", {R"({"a":"5"})", "error: invalid type: string \"5\", expected u32"}},
      {"u64", {R"({"a":18446744073709551615})", "18446744073709551615"}},
      {"u64",
       {R"({"a":18446744073709551616})",
        "error: invalid value: integer `18446744073709551616`, expected u64"}},
      {"u128",
       {R"({"a":340282366920938463463374607431768211455})", "340282366920938463463374607431768211455"}},
      {"u128",
       {R"({"a":340282366920938463463374607431768211456})",
        "error: invalid value: integer `340282366920938463463374607431768211456`, expected u128"}},
      {"i64", {R"({"a":-9223372036854775808})", "-9223372036854775808"}},
      {"i64",
       {R"({"a":9223372036854775808})", "error: invalid value: integer `9223372036854775808`, expected i64"}},
      {"bool", {R"({"a":5})", "error: invalid type: integer `5`, expected a boolean"}},
      {"bool", {R"({"a":null})", "error: invalid type: null, expected a boolean"}},
      {"string", {R"({"a":true})", "error: invalid type: boolean `true`, expected a string"}},
      {"string", {R"({"a":[1]})", "error: invalid type: sequence, expected a string"}},
      {"string", {R"({"b":1})", "error: missing field `a`"}},
      {"string", {R"({"a":"x","a":"y"})", "error: duplicate field `a`"}},
      {"string", {R"({"z":{"q":1,"q":2},"a":"x"})", "error: duplicate field `q`"}},
      {"string", {R"({"unknown":[1,{"x":2}],"a":"kept"})", "kept"}},
      {"string", {R"(["positional"])", "positional"}},
      {"string", {R"(["one","two"])", "error: invalid length 2, expected struct T with 1 elements"}},
      {"string", {R"("a")", "error: invalid type: string \"a\", expected struct T"}},
  };
  for (const auto& r : rows) EXPECT_EQ(read_a(r.reader, r.c.doc), r.c.want) << r.c.doc;
}

TEST(JsonRead, RefusesBrokenDocuments) {
  // In order: no value, an unclosed object, text after the value, a leading zero, a trailing comma
  // and a high surrogate with no low half.
  for (const char* doc : {"", "{", R"({"a":1} x)", R"({"a":01})", "[1,]", "{\"a\":\"\\ud800\"}"})
    EXPECT_FALSE(parse(doc).has_value()) << doc;
  // The brackets balance, so 200 levels against the limit of 128 is the only reason to refuse.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded");
}

TEST(JsonWrite, KeepsOrderAndForms) {
  Value kdf = Value::object();
  kdf.add("memory_kib", Value::u64(65536)).add("iterations", Value::u64(3));
  Value v = Value::object();
  v.add("version", Value::u64(3))
      .add("kdf_params", std::move(kdf))
      .add("big", Value::u128(~static_cast<uint128_t>(0)))
      .add("empty", Value::array())
      .add("s", Value::string("a\"b\n"))
      .add("n", Value::null());
  EXPECT_EQ(dump(v), R"({"version":3,"kdf_params":{"memory_kib":65536,"iterations":3},)"
                     R"("big":340282366920938463463374607431768211455,"empty":[],"s":"a\"b\n","n":null})");
  EXPECT_EQ(
      dump_pretty(v),
      "{\n  \"version\": 3,\n  \"kdf_params\": {\n    \"memory_kib\": 65536,\n    \"iterations\": 3\n  },\n"
      "  \"big\": 340282366920938463463374607431768211455,\n  \"empty\": [],\n  \"s\": \"a\\\"b\\n\",\n"
      "  \"n\": null\n}");
  // Value has no equality operator, so the round trip is compared through the compact text.
  auto back = parse(dump_pretty(v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(dump(*back), dump(v));
}

}  // namespace
}  // namespace tallwick::common::json
