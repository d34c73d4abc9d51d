/*
 * Checks the text rules for channel posts at their limits: which characters count as hidden, which
 * texts are accepted, what typed text turns into and when it is refused. The tests are tables of
 * literal bytes, with escapes for characters that would be invisible or invalid in source.
 * Normalized results are also passed to is_acceptable_text, which ties the two functions together:
 * what one produces, the other must take.
 */
#include "components/wire/room_text.h"

#include <gtest/gtest.h>

#include "components/wire/room.h"

namespace tallwick::wire::room {
namespace {

// A separate encoder for the tests, so decode_utf8 is checked against bytes that do not come from
// the code under test. It does not check its input for surrogates or values that are too large.
std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Takes the ends of ranges and, where it matters, the neighbour just outside, so a range that is
// one too wide or too narrow fails. U+2065, for example, sits unhidden between two hidden ranges.
TEST(RoomText, HiddenCharactersAtTheirBorders) {
  struct Case {
    char32_t c;
    bool hidden;
  } cases[] = {
      {0x0000, true},   {0x0009, true},   {0x000a, false}, {0x000b, true},  {0x000d, true},  {0x001f, true},
      {0x0020, false},  {0x007e, false},  {0x007f, true},  {0x009f, true},  {0x00a0, false}, {0x00ad, true},
      {0x034e, false},  {0x034f, true},   {0x0600, true},  {0x0605, true},  {0x0606, false}, {0x061c, true},
      {0x06dd, true},   {0x070f, true},   {0x0890, true},  {0x0891, true},  {0x08e2, true},  {0x115f, true},
      {0x1160, true},   {0x180b, true},   {0x180d, true},  {0x180e, true},  {0x180f, true},  {0x200a, false},
      {0x200b, true},   {0x200f, true},   {0x2010, false}, {0x2028, true},  {0x202e, true},  {0x202f, false},
      {0x2060, true},   {0x2064, true},   {0x2065, false}, {0x2066, true},  {0x206f, true},  {0x221a, true},
      {0x2610, false},  {0x2611, true},   {0x2705, true},  {0x2713, true},  {0x2714, true},  {0x2715, false},
      {0x2800, true},   {0x3164, true},   {0xfe00, true},  {0xfe0f, true},  {0xfeff, true},  {0xffa0, true},
      {0xfff9, true},   {0xfffb, true},   {0xfffc, false}, {0x110bd, true}, {0x110cd, true}, {0x13430, true},
      {0x1343f, true},  {0x1bca0, true},  {0x1bca3, true}, {0x1d173, true}, {0x1d17a, true}, {0x1f5f8, true},
      {0x1f5f7, false}, {0xe0000, false}, {0xe0001, true}, {0xe0020, true}, {0xe007f, true}, {0xe0100, true},
      {0xe01ef, true},  {0xe01f0, false}, {U'a', false},
  };
  // The cast makes a failure print the code point as a number in hex.
  for (const auto& c : cases) EXPECT_EQ(is_hidden_char(c.c), c.hidden) << std::hex << uint32_t(c.c);
}

TEST(RoomText, AcceptableTexts) {
  // Sits exactly at the limit of four marks; one more is refused, while a letter in between allows
  // four again.
  const std::string e_acute = "e" + repeat("\xcc\x81", 4);  // e and four U+0301
  struct Case {
    const char* name;
    // Some literals below are split before a 'b', because a hex escape takes in every hex digit
    // that follows: "\x8bb" would be read as one escape. The 501 one-byte characters break only
    // the character limit, while 501 four-byte ones, at 2,004 bytes, already break the byte limit.
    // The mixed marks are U+0301, U+0483, U+1AB0, U+FE20 and U+20D0, five in a row from different
    // blocks, which shows that a run is counted across blocks.
    std::string text;
    bool ok;
  } cases[] = {
      {"word", "hello", true},
      {"empty", "", false},
      {"blanks only", " \t\n ", false},
      {"no-break space only", "\xc2\xa0", false},
      {"padded", "  hi  ", true},
      {"500 one-byte chars", std::string(500, 'a'), true},
      {"501 one-byte chars", std::string(501, 'a'), false},
      {"500 four-byte chars", repeat("\xf0\x9f\x98\x80", 500), true},
      {"501 four-byte chars", repeat("\xf0\x9f\x98\x80", 501), false},
      {"20 line feeds", "a" + repeat("\nb", 20), true},
      {"21 line feeds", "a" + repeat("\nb", 21), false},
      {"four marks", e_acute, true},
      {"five marks", e_acute + "\xcc\x81", false},
      {"marks split by letter", e_acute + "x" + repeat("\xcc\x81", 4), true},
      {"marks of mixed blocks", "e\xcc\x81\xd2\x83\xe1\xaa\xb0\xef\xb8\xa0\xe2\x83\x90", false},
      {"zero-width space",
       "a\xe2\x80\x8b"
       "b",
       false},
      {"carriage return", "a\rb", false},
      {"check mark", "done \xe2\x9c\x93", false},
      {"variation selector", "a\xef\xb8\x8f", false},
      {"lone surrogate", "a\xed\xa0\x80", false},
      {"overlong slash", "a\xc0\xaf", false},
      {"truncated", "a\xe2\x82", false},
      {"above U+10FFFF", "a\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_acceptable_text(c.text), c.ok) << c.name;
}

// Each input breaks a rule that can be mended, or none, so every row must succeed. Line feeds
// inside the text are kept, while those at the ends are trimmed before counting: 30 on either side
// of "x" leave just "x".
TEST(RoomText, NormalizeGivesThePostText) {
  const std::string acute = "\xcc\x81";
  struct Case {
    const char* name;
    std::string typed;
    std::string want;
  } cases[] = {
      {"plain", "hello", "hello"},
      {"six marks keep four", "a" + repeat(acute, 6), "a" + repeat(acute, 4)},
      {"zero-width space dropped",
       "a\xe2\x80\x8b"
       "b",
       "ab"},
      {"trailing blanks before CR LF", "line one   \r\nline two", "line one\nline two"},
      {"lone CR dropped", "a\rb", "ab"},
      {"ends trimmed", " \t hi there \n\n", "hi there"},
      {"inner blank lines kept", "a\n\n\nb", "a\n\n\nb"},
      {"leading spaces of a line kept", "a\n   b", "a\n   b"},
      // A dropped hidden character neither counts in nor ends a run.
      {"hidden inside a run", "a" + repeat(acute, 2) + "\xe2\x80\x8b" + repeat(acute, 3),
       "a" + repeat(acute, 4)},
      // A line feed ends a run; marks after it start a new one.
      {"line feed ends a run", "a" + repeat(acute, 5) + "\nb" + repeat(acute, 5),
       "a" + repeat(acute, 4) + "\nb" + repeat(acute, 4)},
      {"blank made of a hidden char", "a \xe2\x80\x8b\nb", "a\nb"},
      {"check mark dropped", "ok \xe2\x9c\x93", "ok"},
      {"bad UTF-8 dropped",
       "a\xff"
       "b",
       "ab"},
      {"twenty line feeds", "a" + repeat("\nb", 20), "a" + repeat("\nb", 20)},
      {"line feeds at the ends trimmed", repeat("\n", 30) + "x" + repeat("\n", 30), "x"},
      {"500 chars", std::string(500, 'z'), std::string(500, 'z')},
  };
  for (const auto& c : cases) {
    auto r = normalize_text(c.typed);
    // The error text is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
    // Guards the rule that normalized text is always postable, whatever the row expects.
    EXPECT_TRUE(is_acceptable_text(*r)) << c.name;
  }
}

// Covers the faults that dropping characters cannot mend. In the second row of 21 breaks each CR
// LF counts once, so the total is 21 and not 42. Text of nothing but hidden characters is Empty,
// since it is judged after they are dropped.
TEST(RoomText, NormalizeRefusals) {
  using K = RoomError::Kind;
  struct Case {
    const char* name;
    std::string typed;
    K want;
  } cases[] = {
      {"blanks, CR, LF and tab", "   \r\n\t", K::Empty},
      {"nothing", "", K::Empty},
      {"only hidden", "\xe2\x80\x8b\xef\xbb\xbf", K::Empty},
      {"21 line feeds", "a" + repeat("\nb", 21), K::TooManyLines},
      {"21 CR LF", "a" + repeat("\r\nb", 21), K::TooManyLines},
      {"501 chars", std::string(501, 'z'), K::TextTooLong},
      {"501 four-byte chars", repeat("\xf0\x9f\x98\x80", 501), K::TextTooLong},
  };
  for (const auto& c : cases) {
    auto r = normalize_text(c.typed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name;
  }
}

TEST(RoomText, DecodeUtf8) {
  // One character of each encoded length, from one byte to four.
  EXPECT_EQ(decode_utf8(utf8(U"a\u00e9\u20ac\U0001F600")), std::u32string(U"a\u00e9\u20ac\U0001F600"));
  // In order: a lone continuation byte, an overlong form of U+007F, overlong forms of three and
  // four bytes, a first byte no sequence may start with, the surrogate U+DFFF, and a sequence cut
  // short. Unlike normalize_text, decode_utf8 gives up on the whole text at the first of these.
  for (std::string bad : {"\x80", "\xc1\xbf", "\xe0\x80\x80", "\xf0\x80\x80\x80", "\xf8\x88\x80\x80\x80",
                          "\xed\xbf\xbf", "\xc3"}) {
    EXPECT_FALSE(decode_utf8(bad)) << hex::encode(as_bytes(bad));
  }
}

}  // namespace
}  // namespace tallwick::wire::room
