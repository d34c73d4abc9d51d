/*
 * Pins the integer conversions at fixed values: both byte orders, the zero and all-ones extremes,
 * the step between 256 and 512 bits, and the limb order. Most cases go there and back, so a
 * conversion and its inverse have to agree, and literal values catch the two being wrong in the
 * same way.
 */
#include "components/common/uint256.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

TEST(Uint256, ByteOrders) {
  Hash32 le{};
  for (int i = 0; i < 32; ++i) le[i] = static_cast<uint8_t>(i + 1);
  auto v = uint256_from_le(le);
  // The lowest byte is the first one in little-endian order.
  EXPECT_EQ(static_cast<unsigned>(v & 0xff), 1u);
  // Byte 31 of the little-endian form holds 32 and ends up in the top eight bits.
  EXPECT_EQ(static_cast<unsigned>(v >> 248), 32u);
  EXPECT_EQ(uint256_to_le(v), le);
  Hash32 be = le;
  std::reverse(be.begin(), be.end());
  EXPECT_EQ(uint256_from_be(be), v);
  EXPECT_EQ(uint256_to_be(v), be);
  EXPECT_EQ(hex::encode(uint256_to_be(uint256_t(0x1234))),
            "0000000000000000000000000000000000000000000000000000000000001234");
  EXPECT_EQ(hex::encode(uint256_to_le(uint256_t(0x1234))),
            "3412000000000000000000000000000000000000000000000000000000000000");
}

TEST(Uint256, ExtremesAndWidths) {
  Hash32 ones;
  ones.fill(0xff);
  uint256_t max = std::numeric_limits<uint256_t>::max();
  EXPECT_EQ(uint256_from_le(ones), max);
  EXPECT_EQ(uint256_to_be(max), ones);
  EXPECT_EQ(uint256_to_le(uint256_t(0)), Hash32{});
  // Plain types wrap, the wide type holds the full product.
  EXPECT_EQ(max + 1, uint256_t(0));
  // The product is 2^512 - 2^257 + 1, which fits 512 bits but not 256.
  uint512_t wide = uint512_t(max) * max;
  EXPECT_FALSE(narrow_to_uint256(wide));
  EXPECT_EQ(narrow_to_uint256(uint512_t(max)).value(), max);
  EXPECT_THROW(checked_uint256_t(max) + 1, std::overflow_error);
}

TEST(Uint256, LimbsLeastSignificantFirstAndBack) {
  constexpr uint512_t v = uint512_from_limbs({0x1122334455667788, 2, 0, 0, 0, 0, 0, 0x8000000000000001});
  // Limb k sits at bit 64 * k, so the last of the eight starts at 448. The check runs at compile
  // time, which also keeps uint512_from_limbs usable in constants.
  static_assert(v == (uint512_t(0x8000000000000001) << 448) + (uint512_t(2) << 64) + 0x1122334455667788);
  EXPECT_EQ(uint512_limbs(v),
            (std::array<uint64_t, 8>{0x1122334455667788, 2, 0, 0, 0, 0, 0, 0x8000000000000001}));
  const uint512_t max = std::numeric_limits<uint512_t>::max();
  EXPECT_EQ(uint512_from_limbs(uint512_limbs(max)), max);
  EXPECT_EQ(uint512_limbs(uint512_t(0)), (std::array<uint64_t, 8>{}));
}

}  // namespace
}  // namespace tallwick
