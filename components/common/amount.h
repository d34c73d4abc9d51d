// Text form of coin amounts and proportional shares of amounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::common::amount {

inline constexpr uint64_t kUnitsPerCoin = 100'000'000;
// The most that amount text may name: 21,000,000 coins.
inline constexpr uint64_t kMaxParsedUnits = 21'000'000 * kUnitsPerCoin;

// Coins as plain decimal digits with at most 8 decimals, white space around
// ignored; no sign, separator or exponent. Callers word their own refusal.
std::optional<uint64_t> parse_units(std::string_view text);

// Whole coins, then "." and the fraction without trailing zeros if any.
std::string format_units(uint64_t units);

// floor(a * b / c) with a 128-bit product; nothing when c is 0 or the
// quotient does not fit in 64 bits.
std::optional<uint64_t> mul_div(uint64_t a, uint64_t b, uint64_t c);

}  // namespace tallwick::common::amount
