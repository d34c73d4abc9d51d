// Code points of UTF-8 text and the Unicode classes the text checks use
// (ICU's properties and full lower-casing).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallwick::wallet_core::unicode {

// Bytes that are not UTF-8 come out as U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view cps);

// An ASCII letter, or U+00AA and above with the Alphabetic property.
bool is_letter(char32_t c);
// A letter, an ASCII digit, or U+00B2 and above of a numeric category.
bool is_alnum(char32_t c);
// The White_Space property.
bool is_space(char32_t c);
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Full Unicode lower-casing (root locale).
std::string lower(std::string_view text);
std::u32string lower(std::u32string_view text);

// Without White_Space at both ends.
std::u32string_view trim(std::u32string_view s);
std::string trim(std::string_view s);
// Pieces between runs of White_Space, none empty.
std::vector<std::u32string> split_space(std::u32string_view s);

}  // namespace tallwick::wallet_core::unicode
