/*
 * Tests amount parsing, formatting and proportional shares with tables of fixed cases, many of
 * them right at a limit. A round trip then formats a spread of amounts up to the cap and parses
 * them back, which ties the two directions together.
 */
#include "components/common/amount.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tallwick::common::amount {
namespace {

TEST(AmountParse, AcceptedTexts) {
  // The literal with the no-break space is split before the 3 because a hex escape takes in all
  // hex digits that follow it.
  struct Case {
    const char* text;
    uint64_t units;
  } table[] = {
      {"1", 100'000'000},
      {"1.5", 150'000'000},
      {".5", 50'000'000},
      {"5.", 500'000'000},
      {"0.00000001", 1},
      {" 2.5 ", 250'000'000},
      {"\t\n2.5\r\n", 250'000'000},
      {"\xc2\xa0"
       "3\xe3\x80\x80",
       300'000'000},  // no-break and ideographic spaces
      {"007.5", 750'000'000},
      {"0", 0},
      {"0.", 0},
      {".0", 0},
      {"0.12345678", 12'345'678},
      {"21000000", 2'100'000'000'000'000},
      {"21000000.00000000", 2'100'000'000'000'000},
      {"20999999.99999999", 2'099'999'999'999'999},
      {"000000000000000000000000000001", 100'000'000},
  };
  for (const auto& c : table) {
    auto v = parse_units(c.text);
    ASSERT_TRUE(v) << '"' << c.text << '"';
    EXPECT_EQ(*v, c.units) << '"' << c.text << '"';
  }
}

TEST(AmountParse, RefusedTexts) {
  // The large numbers fail at different steps. The 23-digit one overflows while its digits are
  // read, 18446744073709551615 when multiplied into units, and 184467440737.09551615 fits in 64
  // bits exactly but is over the cap. 21000000.00000001 is a single unit too many.
  const char* table[] = {
      "",
      "   ",
      ".",
      " . ",
      "+1",
      "-1",
      "1.2.3",
      "1..2",
      "1,5",
      "1,000",
      "1e8",
      "1E2",
      "1 000",
      "1. 5",
      "0x10",
      "\xd9\xa1",      // ARABIC-INDIC DIGIT ONE
      "\xef\xbc\x91",  // FULLWIDTH DIGIT ONE
      "0.000000000",
      "1.000000001",
      "21000000.00000001",
      "21000001",
      "99999999999",
      "18446744073709551615",
      "184467440737.09551615",
      "99999999999999999999999",
      "1.5\x01",
      "\x80",
  };
  for (const char* t : table) EXPECT_FALSE(parse_units(t)) << '"' << t << '"';
}

TEST(AmountFormat, Texts) {
  // The last row is above the parsing cap: formatting has no limit of its own.
  struct Case {
    uint64_t units;
    const char* text;
  } table[] = {
      {0, "0"},
      {1, "0.00000001"},
      {150'000'000, "1.5"},
      {100'000'000, "1"},
      {123'456'789, "1.23456789"},
      {10, "0.0000001"},
      {2'100'000'000'000'000, "21000000"},
      {UINT64_MAX, "184467440737.09551615"},
  };
  for (const auto& c : table) EXPECT_EQ(format_units(c.units), c.text) << c.units;
}

TEST(AmountFormat, RoundTripsThroughParse) {
  const uint64_t cap = kMaxParsedUnits;
  std::vector<uint64_t> samples = {0, 1, 9, 10, 99'999'999, 100'000'000, 100'000'001, cap - 1, cap};
  // A spread of values, including ones with every fraction length.
  for (uint64_t v = 7; v < cap; v = v * 3 + 1) samples.push_back(v);
  // Steps of 1, 10, 100 and so on below the cap give long runs of nines, such as 20999999.99999999
  // for a step of 1.
  for (uint64_t step = 1; step < cap; step *= 10) samples.push_back(cap - step);
  for (uint64_t v : samples) {
    auto back = parse_units(format_units(v));
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(*back, v);
  }
}

TEST(AmountMulDiv, Cases) {
  // Several rows have a product beyond 64 bits but a quotient that fits, such as UINT64_MAX * 2 /
  // 2. The last shows rounding down: 998,858,446 / 10 gives 99,885,844, and the remainder of 6 is
  // dropped.
  struct Case {
    uint64_t a, b, c;
    std::optional<uint64_t> want;
  } table[] = {
      {10, 3, 4, 7},
      {10, 3, 0, std::nullopt},
      {0, 0, 0, std::nullopt},
      {UINT64_MAX, UINT64_MAX, 1, std::nullopt},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {UINT64_MAX, 2, 2, UINT64_MAX},
      {UINT64_MAX, 2, 1, std::nullopt},
      {UINT64_MAX, 1, 2, UINT64_MAX / 2},
      {1ull << 63, 2, 1, std::nullopt},
      {1ull << 63, 4, 3, 12297829382473034410ull},
      {1ull << 63, 3, 4, 3ull << 61},
      {499'429'223, 2, 10, 99'885'844},
  };
  for (const auto& c : table)
    EXPECT_EQ(mul_div(c.a, c.b, c.c), c.want) << c.a << " * " << c.b << " / " << c.c;
}

}  // namespace
}  // namespace tallwick::common::amount
