/*
 * Reads and writes coin amounts as decimal text using integers alone, so no rounding creeps in,
 * and computes proportional shares. Parsing trims white space, splits at the first dot, checks the
 * digits and then builds the whole and fractional units separately, giving nothing on overflow or
 * above the cap. Formatting reverses this for any 64-bit value, including amounts that parsing
 * would refuse.
 */
#include "components/common/amount.h"

#include <fmt/format.h>
#include "base/checked.h"

namespace tallwick::common::amount {
namespace {

// Length of the Unicode white space character encoded at the front of s, or 0.
std::size_t space_at_front(std::string_view s) {
  // Plain char may be signed, in which case a byte such as 0xc2 would be negative and match none
  // of the constants below.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    unsigned c1 = b(1), c2 = b(2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
    if (c == 0xe2 && c1 == 0x80 &&
        (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))  // U+2000..200A, 2028, 2029, 202F
      return 3;
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white space character that ends s, or 0.
std::size_t space_at_back(std::string_view s) {
  // The match must fill the whole suffix: for " a", length 2 finds a space of length 1 at its
  // front, which does not end the text.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (auto n = space_at_front(s)) s.remove_prefix(n);
  while (auto n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// True for an empty string, which lets "5." and ".5" through; parse_units has to refuse a lone "."
// itself.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<uint64_t> parse_units(std::string_view text) {
  text = trim(text);
  std::string_view whole = text, frac;
  // Splits at the first dot; a second one stays in frac and fails the digit check.
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    frac = text.substr(dot + 1);
  }
  if (whole.empty() && frac.empty()) return std::nullopt;
  if (!all_digits(whole) || !all_digits(frac)) return std::nullopt;
  // Counts digits, not value: nine zeros are refused too.
  if (frac.size() > 8) return std::nullopt;

  uint64_t w = 0;
  for (char c : whole) {
    if (__builtin_mul_overflow(w, 10u, &w) || __builtin_add_overflow(w, static_cast<uint64_t>(c - '0'), &w))
      return std::nullopt;
  }
  if (__builtin_mul_overflow(w, kUnitsPerCoin, &w)) return std::nullopt;
  uint64_t f = 0;
  // Missing decimals count as zeros, so "5" becomes 50,000,000.
  for (std::size_t i = 0; i < 8; ++i) f = f * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  uint64_t total;
  if (__builtin_add_overflow(w, f, &total)) return std::nullopt;
  if (total > kMaxParsedUnits) return std::nullopt;
  return total;
}

std::string format_units(uint64_t units) {
  // Padding to 8 digits keeps the zeros that give each digit its place: 1 unit gives "00000001",
  // while 150,000,000 gives "50000000", cut to "5" for "1.5".
  std::string frac = fmt::format("{:08}", units % kUnitsPerCoin);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (frac.empty()) return fmt::format("{}", units / kUnitsPerCoin);
  return fmt::format("{}.{}", units / kUnitsPerCoin, frac);
}

std::optional<uint64_t> mul_div(uint64_t a, uint64_t b, uint64_t c) {
  if (c == 0) return std::nullopt;
  // The product of two 64-bit values fits in 128 bits, so just the quotient can be too large.
  uint128_t q = static_cast<uint128_t>(a) * b / c;
  if (q > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(q);
}

}  // namespace tallwick::common::amount
