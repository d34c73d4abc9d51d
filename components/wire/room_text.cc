/*
 * Decides which texts a channel post may hold and turns typed text into that form. Both jobs read
 * UTF-8 through the same strict decoder, but is_acceptable_text refuses on the first offence,
 * while normalize_text drops what it can and fails only on what is left. normalize_text ends by
 * running is_acceptable_text on its own output, so the two must share the character tables and
 * limits. Nothing here keeps state between calls.
 */
#include "components/wire/room_text.h"

#include <algorithm>
#include <cstdint>

#include "components/wire/room.h"

namespace tallwick::wire::room {

namespace {

// Both ends are included; a single character is written with lo equal to hi.
struct Range {
  char32_t lo, hi;
};

bool in_ranges(char32_t c, std::initializer_list<Range> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [c](Range r) { return c >= r.lo && c <= r.hi; });
}

// Decodes one scalar value at text[i]; nullopt on a malformed sequence.
// `len` is set to the bytes consumed (at least 1, so a lossy reader can skip).
std::optional<char32_t> next_scalar(std::string_view text, std::size_t i, std::size_t& len) {
  // The cast matters: where char is signed, a byte such as 0xe2 would be negative and fail the
  // comparisons below. The caller must ensure i < text.size().
  auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t b0 = byte(i);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t c, min;
  // 0xc0 and 0xc1 could only start overlong forms of ASCII, and 0xf5 and up would pass U+10FFFF,
  // so neither counts as a first byte. Nor does a lone continuation byte.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, c = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, c = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Failing here leaves len at 1, so a reader that skips goes on with the very next byte and keeps
  // any valid character that follows a broken sequence.
  if (text.size() - i < n) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    // For e2 82 ac, c goes from 0x2 to 0x82 to 0x20ac, the euro sign.
    c = (c << 6) | (b & 0x3f);
  }
  // The smallest value for each length rejects overlong forms: e0 80 80 gives 0, below 0x800. f4
  // 90 80 80 gives 0x110000 and fails the upper limit.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  len = n;
  return c;
}

// Does no checking of its own, so it must be given a valid scalar value, as next_scalar returns.
// U+00E9 becomes c3 a9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// Returns a view into the caller's characters, so it must not outlive them. The line feed is white
// space too and is trimmed like a blank.
std::u32string_view trim_end(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::u32string_view trim(std::u32string_view s) {
  s = trim_end(s);
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

// Such characters are refused by is_acceptable_text and dropped by normalize_text. Tab and
// carriage return are among them, and so is the joiner U+200D, so a joined emoji sequence falls
// apart into its members when normalized.
bool is_hidden_char(char32_t c) {
  return in_ranges(c, {
                          // control characters; the line feed stays
                          {0x0000, 0x0009},
                          {0x000b, 0x001f},
                          {0x007f, 0x009f},
                          // format and invisible characters
                          {0x00ad, 0x00ad},
                          {0x034f, 0x034f},
                          {0x0600, 0x0605},
                          {0x061c, 0x061c},
                          {0x06dd, 0x06dd},
                          {0x070f, 0x070f},
                          {0x0890, 0x0891},
                          {0x08e2, 0x08e2},
                          {0x115f, 0x1160},
                          {0x180e, 0x180f},
                          {0x200b, 0x200f},
                          {0x2028, 0x202e},
                          {0x2060, 0x2064},
                          {0x2066, 0x206f},
                          {0x2800, 0x2800},
                          {0x3164, 0x3164},
                          {0xfeff, 0xfeff},
                          {0xffa0, 0xffa0},
                          {0xfff9, 0xfffb},
                          {0x110bd, 0x110bd},
                          {0x110cd, 0x110cd},
                          {0x13430, 0x1343f},
                          {0x1bca0, 0x1bca3},
                          {0x1d173, 0x1d17a},
                          {0xe0001, 0xe0001},
                          {0xe0020, 0xe007f},
                          // variation selectors
                          {0x180b, 0x180d},
                          {0xfe00, 0xfe0f},
                          {0xe0100, 0xe01ef},
                          // check-mark lookalikes
                          {0x221a, 0x221a},
                          {0x2611, 0x2611},
                          {0x2705, 0x2705},
                          {0x2713, 0x2714},
                          {0x1f5f8, 0x1f5f8},
                      });
}

// A mark outside these blocks counts as an ordinary character and ends a run. U+034F is also a
// hidden character, and both callers test for that first, so it never counts as a mark.
bool is_combining_mark(char32_t c) {
  return in_ranges(c, {{0x0300, 0x036f},
                       {0x0483, 0x0489},
                       {0x0591, 0x05bd},
                       {0x0610, 0x061a},
                       {0x064b, 0x065f},
                       {0x1ab0, 0x1aff},
                       {0x1dc0, 0x1dff},
                       {0x20d0, 0x20ff},
                       {0xfe20, 0xfe2f}});
}

bool is_white_space(char32_t c) {
  return in_ranges(c, {{0x0009, 0x000d},
                       {0x0020, 0x0020},
                       {0x0085, 0x0085},
                       {0x00a0, 0x00a0},
                       {0x1680, 0x1680},
                       {0x2000, 0x200a},
                       {0x2028, 0x2029},
                       {0x202f, 0x202f},
                       {0x205f, 0x205f},
                       {0x3000, 0x3000}});
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // Every character takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    auto c = next_scalar(text, i, len);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

bool is_acceptable_text(std::string_view text) {
  // Bounds the work of decoding. For valid text the character limit is the tighter one, as 500
  // characters take at most 2,000 bytes.
  if (text.size() > kMaxPostBytes) return false;
  auto chars = decode_utf8(text);
  if (!chars) return false;
  // Trimming serves just to find a text made of blanks; blanks around other text are accepted
  // here.
  if (trim(*chars).empty()) return false;
  if (chars->size() > kMaxPostChars) return false;
  if (static_cast<std::size_t>(std::count(chars->begin(), chars->end(), U'\n')) > kMaxPostLineFeeds)
    return false;
  std::size_t run = 0;
  for (char32_t c : *chars) {
    if (is_hidden_char(c)) return false;
    // Four marks in a row pass and the fifth is refused; any other character starts the count
    // again.
    run = is_combining_mark(c) ? run + 1 : 0;
    if (run > kMaxCombiningRun) return false;
  }
  return true;
}

Result<std::string, RoomError> normalize_text(std::string_view typed) {
  // Malformed UTF-8 cannot be posted either; it is dropped like a hidden
  // character.
  std::u32string kept;
  kept.reserve(typed.size());
  std::size_t run = 0;
  for (std::size_t i = 0, len = 0; i < typed.size(); i += len) {
    auto c = next_scalar(typed, i, len);
    // Skipping still advances i, because the loop adds len, which next_scalar sets to at least 1.
    if (!c) continue;
    // Only the CR is skipped; the LF is read in the next round. A CR with no LF after it is
    // dropped by the hidden test below.
    if (*c == U'\r' && i + 1 < typed.size() && typed[i + 1] == '\n') continue;  // CR LF -> LF
    // Comes before the run is touched, so a hidden character between marks cannot be used to start
    // a new run of four.
    if (is_hidden_char(*c)) continue;
    if (is_combining_mark(*c)) {
      // The count goes on past the limit, so the fifth mark and those after it are dropped until
      // another character resets it.
      if (run++ < kMaxCombiningRun) kept.push_back(*c);
      continue;
    }
    run = 0;
    kept.push_back(*c);
  }

  std::u32string joined;
  joined.reserve(kept.size());
  // Blanks are cut at the end of each line, which must wait until hidden characters are gone, as
  // one may stand between a blank and the line feed. The leading blanks of inner lines stay.
  std::u32string_view rest = kept;
  while (true) {
    auto lf = rest.find(U'\n');
    // On the last line lf is npos, and substr then takes all that remains.
    joined.append(trim_end(rest.substr(0, lf)));
    if (lf == std::u32string_view::npos) break;
    joined.push_back(U'\n');
    rest.remove_prefix(lf + 1);
  }

  // Line feeds at either end go here, before the count, so 30 of them around one letter do no
  // harm.
  std::u32string_view result = trim(joined);
  if (result.empty()) return fail(RoomError{RoomError::Kind::Empty});
  if (static_cast<std::size_t>(std::count(result.begin(), result.end(), U'\n')) > kMaxPostLineFeeds)
    return fail(RoomError{RoomError::Kind::TooManyLines});
  std::string out;
  out.reserve(result.size() * 4);
  for (char32_t c : result) append_utf8(out, c);
  // Hidden characters, long runs, blank text and excess line feeds are dealt with by now, so
  // length is the one rule left to fail and TextTooLong is the right error.
  if (!is_acceptable_text(out)) return fail(RoomError{RoomError::Kind::TextTooLong});
  return out;
}

}  // namespace tallwick::wire::room
