/*
 * Runs count_scalars over a table of hex strings, each with its expected count or nullopt for
 * bytes it must refuse.
 */
#include "components/common/utf8.h"

#include <gtest/gtest.h>

namespace tallwick::common::utf8 {
namespace {

TEST(Utf8, CountsScalarsAndRefusesMalformedForms) {
  struct Case {
    const char* hex;
    std::optional<std::size_t> count;
  };
  // The row of mixed lengths joins sequences of 1, 2, 3 and 4 bytes: ten bytes that count as four
  // scalars.
  const Case cases[] = {
      {"", 0},
      {"41", 1},
      {"c3a9", 1},      // é
      {"e282ac", 1},    // €
      {"f09f9880", 1},  // U+1F600
      {"f48fbfbf", 1},  // U+10FFFF
      {"41c3a9e282acf09f9880", 4},
      {"80", std::nullopt},    // lone continuation
      {"c3", std::nullopt},    // truncated
      {"c0af", std::nullopt},  // overlong '/'
      {"e080af", std::nullopt},
      {"eda080", std::nullopt},    // surrogate U+D800
      {"f4908080", std::nullopt},  // above U+10FFFF
      {"f8888080", std::nullopt},
      {"ff", std::nullopt},
      {"e282", std::nullopt},
  };
  // The hex text is printed on failure, since the loop alone wouldn't show which row broke.
  for (const auto& c : cases) EXPECT_EQ(count_scalars(hex::decode(c.hex).value()), c.count) << c.hex;
}

}  // namespace
}  // namespace tallwick::common::utf8
