/*
 * Reads UTF-8 one sequence at a time, taking the length from the lead byte and six bits from each
 * byte after it. count_scalars validates a whole byte string, while trim_white_space uses
 * decode_at and is_white_space to shorten a view from both ends without copying.
 */
#include "components/common/utf8.h"

namespace tallwick::common::utf8 {

std::optional<std::size_t> count_scalars(ByteView b) {
  std::size_t n = 0, i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    std::size_t len;
    uint32_t cp, min;
    if (c < 0x80) {
      ++i;
      ++n;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      // `min` is the smallest code point that needs this length; a smaller result is an overlong
      // form.
      len = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // Compares with the bytes left rather than adding to i, and comes before the loop reads ahead.
    if (b.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b[i + k] & 0x3f);
    }
    // For c0 af the code point is 0x2f, below the minimum of 0x80, so it is refused.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    i += len;
    ++n;
  }
  return n;
}

// Needs i < s.size(), as the lead byte is read before any check.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return std::pair{c, n};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto d = decode_at(s, start);
    if (!d || !is_white_space(d->first)) break;
    start += d->second;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t i = end - 1;
    while (i > start && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
    // The sequence must end exactly at `end`. In 20 80 the step back reaches the space, whose
    // length of 1 stops short of the stray byte, so trimming ends.
    auto d = decode_at(s, i);
    if (!d || i + d->second != end || !is_white_space(d->first)) break;
    end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace tallwick::common::utf8
