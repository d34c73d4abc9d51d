/*
 * Turns UTF-8 into code points and back, and builds character classes, lower-casing, trimming and
 * splitting on top with ICU. Some overloads take a detour through the other form: lower-casing
 * code points goes through UTF-8, and trimming UTF-8 goes through code points, so bad bytes come
 * back from that trim as U+FFFD.
 */
#include "components/wallet-core/texts/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

namespace tallwick::wallet_core::unicode {

std::u32string decode(std::string_view text) {
  std::u32string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Moves i past the sequence it read, also for a malformed one, where c comes out negative; the
    // loop therefore ends on bad input too.
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), err);
    // Surrogates and values above U+10FFFF have no UTF-8 form and are dropped.
    if (err) continue;
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

bool is_letter(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alnum(char32_t c) {
  if (is_letter(c) || is_ascii_digit(c)) return true;
  // U+00B2, superscript two, is the first numeric character past ASCII, so lower ones skip the
  // lookup.
  if (c < 0xB2) return false;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string lower(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the user's language: "I" becomes "i" under
  // Turkish settings too. The result may differ in length from the input.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::u32string lower(std::u32string_view text) { return decode(lower(encode(text))); }

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The inner trim returns a view into the decoded temporary, which lives until encode has finished.
std::string trim(std::string_view s) { return encode(trim(decode(s))); }

std::vector<std::u32string> split_space(std::u32string_view s) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : s) {
    if (is_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next piece.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace tallwick::wallet_core::unicode
