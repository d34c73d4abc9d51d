// Shared text tools for outside texts: removing characters that should never
// be shown, tidying names, and screening for links, addresses and keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::wallet_core::link {

// Why a text was refused; phrase() reads after a subject ("the text ...").
enum class Reason : uint8_t { Empty, TooLong, Hidden, Link, AddressShape, LongRun, MixedWords };
std::string_view phrase(Reason r);

inline constexpr std::size_t kMaxCheckedText = 400;

std::string clean_display_text(std::string_view text);
std::string tidy_text(std::string_view text);
std::optional<Reason> screen_text(std::string_view text);
std::optional<Reason> check_text(std::string_view text);

}  // namespace tallwick::wallet_core::link
