// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>

#include "base/bytes.h"

namespace tallwick::common::utf8 {

// The number of Unicode scalar values, or nothing when the bytes are not UTF-8.
std::optional<std::size_t> count_scalars(ByteView b);

inline bool valid(ByteView b) { return count_scalars(b).has_value(); }

}  // namespace tallwick::common::utf8
