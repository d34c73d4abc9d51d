/*
 * Cleans text for display and decides whether a text should be refused because it hides characters
 * or looks like a link, address or key. check_text is the full test: it rules out empty, overlong
 * and hidden content first, then hands over to screen_text for the shape checks. Those work on a
 * copy in which look-alike dots and at signs are folded to ASCII. clean_display_text and tidy_text
 * do not refuse anything; they return a changed copy. The first reason found is the one returned.
 */
#include "components/wallet-core/texts/screen.h"

#include <algorithm>
#include <vector>

#include "components/wallet-core/texts/unicode.h"

namespace tallwick::wallet_core::link {

using unicode::is_alnum;
using unicode::is_ascii_digit;
using unicode::is_letter;
using unicode::is_space;

// Each phrase starts with a verb, so the caller supplies the subject of the sentence.
std::string_view phrase(Reason r) {
  switch (r) {
    case Reason::Empty:
      return "is empty";
    case Reason::TooLong:
      return "is over 400 characters";
    case Reason::Hidden:
      return "has a line break or a hidden or direction-changing character";
    case Reason::Link:
      return "looks like it holds a link";
    case Reason::AddressShape:
      return "has something shaped like a web or IP address (name.tld, 1.2.3.4)";
    case Reason::LongRun:
      return "has a long run of letters and digits, like an address or key";
    case Reason::MixedWords:
      return "has too many words mixing letters and digits, like an address split into groups";
  }
  return {};
}

namespace {

// The first test takes in tabs and line breaks as well as other control characters, so a caller
// that wants them to separate words must turn them into spaces beforehand.
bool removed(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  static constexpr char32_t kSingles[] = {0x00AD, 0x034F, 0x061C, 0x06DD, 0x070F, 0x115F, 0x1160,
                                          0x180E, 0x180F, 0x2800, 0x3164, 0xFEFF, 0xFFA0, 0xE0001};
  if (std::find(std::begin(kSingles), std::end(kSingles), c) != std::end(kSingles)) return true;
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0600, 0x0605}, {0x180B, 0x180D}, {0x200B, 0x200F}, {0x2028, 0x202E},   {0x2060, 0x2064},
      {0x2066, 0x206F}, {0xFE00, 0xFE0F}, {0xFFF9, 0xFFFB}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}};
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

bool combining_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Drops hidden characters and keeps at most two combining marks in a row, which stops marks from
// piling up on one letter.
std::u32string clean(std::u32string_view in) {
  std::u32string out;
  unsigned marks = 0;
  for (char32_t c : in) {
    // Skipping happens before the mark count is touched, so a hidden character between marks does
    // not start a new allowance.
    if (removed(c)) continue;
    if (combining_mark(c)) {
      if (marks >= 2) continue;
      ++marks;
    } else {
      marks = 0;
    }
    out.push_back(c);
  }
  return out;
}

// Maps other full stops and at signs to the ASCII ones, so a fullwidth dot after "www" is found
// like a normal one.
char32_t fold(char32_t c) {
  switch (c) {
    case 0x0701:
    case 0x0702:
    case 0x2024:
    case 0x3002:
    case 0xFE52:
    case 0xFF0E:
    case 0xFF61:
      return U'.';
    case 0xFE6B:
    case 0xFF20:
      return U'@';
    default:
      return c;
  }
}

// Only the length is checked, not the value, so 999 counts as a part of an IP address too.
bool is_short_digits(std::u32string_view p) {
  return !p.empty() && p.size() <= 3 && std::all_of(p.begin(), p.end(), is_ascii_digit);
}

// Splits at dots and looks for either two neighbouring parts like name.tld or four short numbers
// in a row. "3.5kg" passes because its second part starts with a digit, and "1.2.3" because it has
// only three parts.
bool address_shaped(std::u32string_view token) {
  std::vector<std::u32string_view> parts;
  for (std::size_t s = 0;;) {
    const auto dot = token.find(U'.', s);
    parts.push_back(token.substr(s, dot == std::u32string_view::npos ? std::u32string_view::npos : dot - s));
    if (dot == std::u32string_view::npos) break;
    s = dot + 1;
  }
  // The bound is written as i + 1 < size, and as i + 3 below, because subtracting from an unsigned
  // size would wrap when there are few parts.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto next = parts[i + 1];
    if (!parts[i].empty() && next.size() >= 2 && is_letter(next[0]) && is_letter(next[1])) return true;
  }
  for (std::size_t i = 0; i + 3 < parts.size(); ++i)
    if (is_short_digits(parts[i]) && is_short_digits(parts[i + 1]) && is_short_digits(parts[i + 2]) &&
        is_short_digits(parts[i + 3]))
      return true;
  return false;
}

bool has_address_shape(std::u32string_view f) {
  std::size_t start = 0;
  // Runs one step past the last character so that a token ending the text is tested as well.
  // Neighbouring separators give empty tokens, which never match.
  for (std::size_t i = 0; i <= f.size(); ++i) {
    if (i < f.size() && (is_alnum(f[i]) || f[i] == U'-' || f[i] == U'.')) continue;
    if (address_shaped(f.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

bool has_long_run(std::u32string_view f) {
  std::size_t run = 0;
  for (char32_t c : f) {
    run = is_alnum(c) ? run + 1 : 0;
    // 24 letters and digits in a row are still accepted; a space or hyphen starts the count again.
    if (run >= 25) return true;
  }
  return false;
}

// Adds up the letters and digits of words that contain both. Five groups like "ab12" make 20 and
// are refused, while four make 16 and pass. This catches keys split into groups too short for
// has_long_run.
bool has_mixed_words(std::u32string_view f) {
  std::size_t total = 0;
  for (const auto& word : unicode::split_space(f)) {
    std::u32string_view w = word;
    while (!w.empty() && !is_alnum(w.front())) w.remove_prefix(1);
    while (!w.empty() && !is_alnum(w.back())) w.remove_suffix(1);
    const bool letter = std::any_of(w.begin(), w.end(), is_letter);
    const bool digit = std::any_of(w.begin(), w.end(), is_ascii_digit);
    if (letter && digit) total += static_cast<std::size_t>(std::count_if(w.begin(), w.end(), is_alnum));
  }
  return total > 19;
}

}  // namespace

std::string clean_display_text(std::string_view text) {
  return unicode::encode(clean(unicode::decode(text)));
}

// White space becomes plain spaces before cleaning, otherwise "a<tab>b" would lose its tab and
// come out as "ab". Splitting after cleaning also closes the double gap left by a hidden character
// between two spaces.
std::string tidy_text(std::string_view text) {
  std::u32string spaced = unicode::decode(text);
  for (auto& c : spaced)
    if (is_space(c)) c = U' ';
  std::u32string out;
  for (const auto& piece : unicode::split_space(clean(spaced))) {
    if (!out.empty()) out.push_back(U' ');
    out += piece;
  }
  return unicode::encode(out);
}

std::optional<Reason> screen_text(std::string_view text) {
  std::u32string f = unicode::decode(text);
  std::transform(f.begin(), f.end(), f.begin(), fold);
  const std::u32string l = unicode::lower(f);
  if (l.find(U"://") != std::u32string::npos || l.find(U"www.") != std::u32string::npos ||
      l.find(U'@') != std::u32string::npos)
    return Reason::Link;
  if (has_address_shape(f)) return Reason::AddressShape;
  if (has_long_run(f)) return Reason::LongRun;
  if (has_mixed_words(f)) return Reason::MixedWords;
  return std::nullopt;
}

// The order decides which reason is given: text of nothing but spaces is Empty, however long it
// is.
std::optional<Reason> check_text(std::string_view text) {
  const std::u32string cps = unicode::decode(text);
  if (unicode::trim(cps).empty()) return Reason::Empty;
  // Counts code points, not bytes, so accented text gets the same allowance as plain ASCII.
  if (cps.size() > kMaxCheckedText) return Reason::TooLong;
  if (cps.find(U'\n') != std::u32string::npos || clean(cps) != cps) return Reason::Hidden;
  return screen_text(text);
}

}  // namespace tallwick::wallet_core::link
