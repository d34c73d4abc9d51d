#include "components/common/codec.h"

#include <gtest/gtest.h>

namespace tallwick::common::codec {
namespace {

Bytes le32(uint32_t v) {
  Bytes b;
  write_u32(b, v);
  return b;
}

TEST(Codec, IntegersAreLittleEndian) {
  Bytes b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  Reader r(b);
  EXPECT_EQ(read_u32(r).value(), 0x04030201u);
  Reader r2(b);
  EXPECT_EQ(read_u64(r2).value(), 0x0807060504030201ull);
  EXPECT_TRUE(r2.empty());
  Bytes out;
  write_u64(out, 0x0807060504030201ull);
  EXPECT_EQ(out, b);
}

TEST(Codec, ShortFixedReadsConsumeNothing) {
  Bytes b{1, 2, 3};
  Reader r(b);
  EXPECT_EQ(read_u32(r).error(), CodecError::unexpected_end());
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_EQ((read_array<4>(r).error()), CodecError::unexpected_end());
  EXPECT_EQ(read_u8(r).value(), 1);
}

struct LenCase {
  uint32_t prefix;
  std::size_t max;
  bool body_present;
  std::string expect;  // empty = success
};

TEST(Codec, LengthsAreBoundedByTheCallersMaximumBeforeTheBody) {
  const LenCase cases[] = {
      {500, 500, true, ""},
      {501, 500, true, "length 501 exceeds maximum 500"},
      {21505, 21504, false, "length 21505 exceeds maximum 21504"},
      {10, 21504, false, "unexpected end of input"},
      {0, 0, true, ""},
  };
  for (const auto& c : cases) {
    Bytes in = le32(c.prefix);
    if (c.body_present) in.resize(in.size() + c.prefix, 0xaa);
    Reader r(in);
    auto v = read_bytes(r, c.max);
    if (c.expect.empty()) {
      ASSERT_TRUE(v) << c.prefix;
      EXPECT_EQ(v->size(), c.prefix);
      EXPECT_TRUE(r.empty());
    } else {
      ASSERT_FALSE(v) << c.prefix;
      EXPECT_EQ(v.error().text(), c.expect);
    }
  }
  Bytes huge = le32(4'294'967'295u);
  Reader r(huge);
  EXPECT_EQ(read_len(r, 50'000'000).error(), CodecError::too_long(4'294'967'295u, 50'000'000));
}

TEST(Codec, ListCountBeyondTheInputFailsWithoutAHugeReservation) {
  Bytes in = le32(1'000'000);
  in.resize(in.size() + 2 * 48, 0x11);
  Reader r(in);
  auto v = read_vec(r, 50'000'000, [](Reader& x) { return read_array<48>(x); });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "unexpected end of input");

  Bytes empty = le32(0);
  empty.push_back(0x77);
  Reader r2(empty);
  auto none = read_vec(r2, 5, [](Reader& x) { return read_array<32>(x); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(r2.remaining(), 1u);
}

TEST(Codec, ListsRoundTripAndStopAtTheFirstFailingItem) {
  std::vector<uint64_t> items{1, 2, 0xffffffffffffffffull};
  Bytes out;
  write_vec(out, items, [](Bytes& o, uint64_t v) { write_u64(o, v); });
  EXPECT_EQ(out.size(), 4u + 24u);
  Reader r(out);
  EXPECT_EQ(read_vec(r, 3, read_u64).value(), items);
  Reader capped(out);
  EXPECT_EQ(read_vec(capped, 2, read_u64).error(), CodecError::too_long(3, 2));
  out.pop_back();
  Reader cut(out);
  EXPECT_EQ(read_vec(cut, 3, read_u64).error(), CodecError::unexpected_end());
}

TEST(Codec, FlagsAreZeroOrOne) {
  Bytes in{0, 1, 2};
  Reader r(in);
  EXPECT_EQ(read_flag(r, "flag").value(), false);
  EXPECT_EQ(read_flag(r, "flag").value(), true);
  auto bad = read_flag(r, "coinbase flag");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid value: coinbase flag");
}

TEST(Codec, WholeBufferDecodingRefusesTrailingBytes) {
  Bytes in{1, 0, 0, 0, 9};
  auto v = decode_all(in, read_u32);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "trailing bytes after value");
  in.pop_back();
  EXPECT_EQ(decode_all(in, read_u32).value(), 1u);
}

TEST(Codec, WritersOfEmptyAndSaturatedLengths) {
  Bytes out;
  write_len(out, 0);
  EXPECT_EQ(out, Bytes(4, 0));
  out.clear();
  write_bytes(out, {});
  EXPECT_EQ(out, Bytes(4, 0));
  out.clear();
  write_len(out, std::size_t{1} << 40);
  EXPECT_EQ(out, Bytes(4, 0xff));
}

TEST(Codec, HashesAreReadAsTheCallerCountsThem) {
  Bytes in(32 * 2 + 5, 0x5a);
  Reader r(in);
  EXPECT_EQ(read_hashes(r, 2).value().size(), 2u);
  EXPECT_EQ(read_hashes(r, 1).error(), CodecError::unexpected_end());
}

}  // namespace
}  // namespace tallwick::common::codec
