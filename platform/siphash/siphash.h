// SipHash-2-4 with a 128-bit key given as two little-endian words, as the
// compact block filters key it per block.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace tallwick::platform::siphash {

// SipHash-2-4 of data under the key (k0, k1): k0 is key bytes 0..7 and k1
// key bytes 8..15, each read little-endian.
uint64_t siphash24(uint64_t k0, uint64_t k1, ByteView data);

}  // namespace tallwick::platform::siphash
