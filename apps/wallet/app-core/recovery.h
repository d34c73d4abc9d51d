// Picking which recovery words to ask: three distinct positions drawn from
// the operating system's random source, one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tallwick::app_core::recovery {

using RandomByte = std::function<Result<uint8_t, std::string>()>;

// One byte of the operating system's random source, or its failure's text.
Result<uint8_t, std::string> os_random_byte();

// min(n, 3) distinct 0-based positions, ascending: a byte b gives b when
// b < n, else b modulo n; a position drawn again is drawn anew.
Result<std::vector<std::size_t>, std::string> pick_positions(std::size_t n,
                                                             const RandomByte& random = os_random_byte);

}  // namespace tallwick::app_core::recovery
