/*
 * Checks hex text in both directions over every byte value, then the texts that decoding refuses.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

TEST(Hex, RoundTripsEveryByteValue) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto text = hex::encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // The bytes 0xfe and 0xff end the text, which also pins lower-case digits.
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(hex::decode(text), all);
}

TEST(Hex, DecodeAcceptsEitherCaseAndRefusesMalformedText) {
  EXPECT_EQ(hex::decode("DEadBEef"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  // Empty text has an even length, so it decodes to no bytes instead of failing.
  EXPECT_EQ(hex::decode(""), Bytes{});
  for (const char* bad : {"0", "abc", "0g", "0x00", " 00", "00 ", "--"}) {
    EXPECT_FALSE(hex::decode(bad).has_value()) << bad;
  }
}

TEST(Hex, DecodeArrayNeedsTheExactLength) {
  EXPECT_TRUE(hex::decode_array<2>("abcd").has_value());
  EXPECT_FALSE(hex::decode_array<2>("ab").has_value());
  EXPECT_FALSE(hex::decode_array<2>("abcdef").has_value());
}

}  // namespace
}  // namespace tallwick
