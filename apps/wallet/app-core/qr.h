// The one QR encoder of every address, link and invite shown to the user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tallwick::app_core::qr {

// Rows top to bottom, each left to right, true for a dark module; no quiet
// zone. Level M, the smallest version that holds the text, the encoder's
// own modes and mask. A text too long for any version gives the encoder's
// error text.
Result<std::vector<std::vector<bool>>, std::string> module_rows(std::string_view text);

}  // namespace tallwick::app_core::qr
