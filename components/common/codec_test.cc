/*
 * Pins down the codec's byte layout and its error texts. The first tests drive the primitive
 * readers and writers directly, mostly with hand-built input, and check how far the Reader has
 * moved after success and failure. The CodecFields tests then use Sample, a record that brings the
 * adapters and nested types together: full_sample() fills it, one test compares its encoding with
 * a literal, and the next damages single bytes of that encoding and decodes again. Byte offsets
 * there depend on the order in Sample::fields() and on the values in full_sample().
 */
#include "components/common/codec.h"

#include <gtest/gtest.h>

#include "components/common/testing/codec.h"

namespace tallwick::common::codec {
namespace {

// Builds a bare count, so a case can claim a length that its body does not have.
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

// Both four-byte reads find only three bytes, and Reader::take moves nothing when it fails, so the
// final read_u8 still gets the first byte.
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
  // 500 sits exactly on the limit and passes. 21505 has no body, yet the error is about the
  // maximum, which shows that check comes first; 10 is within its maximum and so fails on the
  // missing body instead.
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
  // The count claims a million items but only 96 bytes follow, so read_vec reserves min(1000000,
  // 96 / 48) = 2 and fails on the third item.
  Bytes in = le32(1'000'000);
  in.resize(in.size() + 2 * 48, 0x11);
  Reader r(in);
  auto v = read_vec(r, 50'000'000, [](Reader& x) { return read_array<48>(x); });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "unexpected end of input");

  Bytes empty = le32(0);
  // A byte after the zero count shows that an empty list takes its four count bytes and nothing
  // more.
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
  // The count of 3 is refused against the maximum of 2 although all three items are present.
  EXPECT_EQ(read_vec(capped, 2, read_u64).error(), CodecError::too_long(3, 2));
  // With one byte gone the third item has seven of its eight bytes; the two items already read are
  // dropped and only the error comes back.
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
  // read_u32 itself succeeds with 1 and leaves the 9 unread; decode_all turns that leftover into
  // the error.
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
  // 2^40 does not fit the u32 prefix, so write_len stores the largest value, four 0xff bytes.
  write_len(out, std::size_t{1} << 40);
  EXPECT_EQ(out, Bytes(4, 0xff));
}

TEST(Codec, HashesAreReadAsTheCallerCountsThem) {
  // Two hashes use 64 of the 69 bytes; the 5 left are too few for a third.
  Bytes in(32 * 2 + 5, 0x5a);
  Reader r(in);
  EXPECT_EQ(read_hashes(r, 2).value().size(), 2u);
  EXPECT_EQ(read_hashes(r, 1).error(), CodecError::unexpected_end());
}

// ---- field lists ----

enum class Shade : uint8_t { Red, Green, Blue };

struct Inner {
  uint16_t a = 0;
  ByteArray<2> b{};
  static constexpr auto fields() { return codec::fields(&Inner::a, &Inner::b); }
  bool operator==(const Inner&) const = default;
};

// Encodes itself and refuses the byte 0xff, as a record with checks of its own does.
struct Checked {
  uint8_t x = 0;
  // With neither encoded_size() nor a field list, this type is sized by value_size through a call
  // to encode into a scratch buffer.
  void encode(Bytes& out) const { write_u8(out, x); }
  static CodecResult<Checked> decode(Reader& r) {
    uint8_t x = TW_TRY(read_u8(r));
    if (x == 0xff) return fail(CodecError::invalid("a checked byte"));
    return Checked{x};
  }
  bool operator==(const Checked&) const = default;
};

// Adapter for with<>: its order is the reverse of the codec's own, so 0x1234 comes out as 12 34
// and a bypassed adapter would show up as 34 12.
struct BigEndian16 {
  static void write(Bytes& out, uint16_t v) { write_raw(out, ByteArray<2>{uint8_t(v >> 8), uint8_t(v)}); }
  static CodecResult<uint16_t> read(Reader& r) {
    auto b = TW_TRY(read_array<2>(r));
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
  }
  static std::size_t size(uint16_t) { return 2; }
};

// The declaration order matches fields() for easy reading, but only the list decides the bytes. A
// member added here and not listed there would be neither written nor read.
struct Sample {
  uint8_t small = 0;
  uint32_t word = 0;
  uint64_t wide = 0;
  ByteArray<3> raw{};
  Bytes data;
  std::vector<Inner> inners;
  std::vector<uint8_t> tail;  // at most as long as `data`
  bool strict = false;
  bool loose = false;
  std::optional<Inner> maybe;
  std::array<std::optional<uint8_t>, 2> slots;
  Shade shade = Shade::Red;
  Shade any_shade = Shade::Red;
  uint16_t big_endian = 0;
  std::array<Inner, 2> pair{};
  Checked checked;

  static constexpr auto fields() {
    // data must stay ahead of tail in this list: tail's cap is worked out from data.size() while
    // reading, and data would still be empty if it came later.
    return codec::fields(&Sample::small, &Sample::word, &Sample::wide, &Sample::raw, capped<4>(&Sample::data),
                         capped<2>(&Sample::inners),
                         capped(&Sample::tail, [](const Sample& s) { return s.data.size(); }),
                         flag(&Sample::strict, "a strict flag"), nonzero(&Sample::loose),
                         optional(&Sample::maybe, "a maybe flag"), optional(&Sample::slots, "a slot flag"),
                         byte_enum(&Sample::shade, Shade::Blue, "a shade"), byte_enum(&Sample::any_shade),
                         with<BigEndian16>(&Sample::big_endian), &Sample::pair, &Sample::checked);
  }
  bool operator==(const Sample&) const = default;
};

// The values mostly differ byte by byte, so a swapped member or a wrong byte order changes the
// encoding. tail holds one item against two in data, within its cap.
Sample full_sample() {
  Sample s;
  s.small = 0x01;
  s.word = 0x05040302;
  s.wide = 0x0d0c0b0a09080706;
  s.raw = {0xa1, 0xa2, 0xa3};
  s.data = {0xd1, 0xd2};
  s.inners = {{0x0201, {0x03, 0x04}}};
  s.tail = {0xe1};
  s.strict = true;
  s.loose = true;
  s.maybe = Inner{0x0605, {0x07, 0x08}};
  s.slots = {std::nullopt, uint8_t{0x09}};
  s.shade = Shade::Blue;
  s.any_shade = Shade::Green;
  s.big_endian = 0x1234;
  s.pair = {Inner{1, {2, 3}}, Inner{4, {5, 6}}};
  s.checked = {0x77};
  return s;
}

TEST(CodecFields, OneListWritesReadsAndCountsTheLayout) {
  // The returned bytes are also compared with a literal, because a writer and reader that shared
  // the same mistake would still agree with each other.
  const Bytes bytes = testing::round_trip(full_sample());
  EXPECT_EQ(hex::encode(bytes),
            "01"                // small
            "02030405"          // word
            "060708090a0b0c0d"  // wide
            "a1a2a3"            // raw
            "02000000d1d2"      // data
            "0100000001020304"  // inners
            "01000000e1"        // tail
            "0101"              // strict, loose
            "0105060708"        // maybe
            "000109"            // slots
            "0201"              // shades
            "1234"              // big-endian through its own codec
            "0100020304000506"  // pair, no count
            "77");              // checked
  // The default record covers the empty side: zero counts, absent optionals, and a tail whose cap
  // is 0 and whose count of 0 still passes.
  testing::round_trip(Sample{});
}

TEST(CodecFields, ReadingStopsAtTheFirstFailingMemberWithItsText) {
  const Bytes good = testing::round_trip(full_sample());
  // Offsets come from the layout above: small, word, wide and raw take 1 + 4 + 8 + 3 = 16 bytes,
  // so data's count starts at 16. Counts are little-endian, so replacing their first byte is
  // enough to change 2 into 5. The slot flag is at 43 because the empty first slot takes only byte
  // 42.
  struct Case {
    std::size_t at;  // the byte replaced
    uint8_t with;
    std::string text;
  } cases[] = {
      {16, 5, "length 5 exceeds maximum 4"},  // data's count
      {22, 3, "length 3 exceeds maximum 2"},  // inners' count
      {30, 3, "length 3 exceeds maximum 2"},  // tail's count, capped by data's length
      {35, 2, "invalid value: a strict flag"},
      {37, 2, "invalid value: a maybe flag"},
      {43, 7, "invalid value: a slot flag"},
      {45, 3, "invalid value: a shade"},
      {good.size() - 1, 0xff, "invalid value: a checked byte"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one damaged byte at a time, since reading stops at the
    // first failure and would hide a later one.
    Bytes bad = good;
    bad[c.at] = c.with;
    auto v = decode_all(bad, read<Sample>);
    ASSERT_FALSE(v) << c.at;
    EXPECT_EQ(v.error().text(), c.text) << c.at;
  }

  // Any non-zero byte is true for a loose flag, and writes back as 1; any byte
  // is kept for an unchecked enum.
  Bytes loose = good;
  // Byte 36 is loose, right after strict at 35, and byte 46 is any_shade, right after the checked
  // shade at 45.
  loose[36] = 0x80;
  loose[46] = 0xee;
  auto v = decode_all(loose, read<Sample>);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(v->loose);
  EXPECT_EQ(static_cast<uint8_t>(v->any_shade), 0xee);
  Bytes again;
  write(again, *v);
  // The member is a bool, so the original 0x80 is not kept; decoding and writing again may
  // therefore change the bytes of a record with a nonzero member.
  EXPECT_EQ(again[36], 1);
}

}  // namespace
}  // namespace tallwick::common::codec
