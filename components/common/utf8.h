// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.h"

namespace tallwick::common::utf8 {

// The number of Unicode scalar values, or nothing when the bytes are not UTF-8.
std::optional<std::size_t> count_scalars(ByteView b);

inline bool valid(ByteView b) { return count_scalars(b).has_value(); }

// One sequence at byte `i`: its code point and length, or nothing where the
// lead byte starts none or the text ends inside it.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// `s` without the white space (any of Unicode's) at either end.
std::string_view trim_white_space(std::string_view s);

}  // namespace tallwick::common::utf8
