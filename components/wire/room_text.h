// What a channel post's text may hold, and how a typed text is brought into
// that shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::wire {
struct RoomError;
}

namespace tallwick::wire::room {

inline constexpr std::size_t kMaxPostBytes = 2000;
inline constexpr std::size_t kMaxPostChars = 500;
inline constexpr std::size_t kMaxPostLineFeeds = 20;
inline constexpr std::size_t kMaxCombiningRun = 4;

bool is_hidden_char(char32_t c);
bool is_combining_mark(char32_t c);
// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
std::optional<std::u32string> decode_utf8(std::string_view text);

bool is_acceptable_text(std::string_view text);

}  // namespace tallwick::wire::room
