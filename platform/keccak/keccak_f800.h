// Keccak-f[800]: the 32-bit-lane Keccak permutation with the 22 rounds that
// ProgPoW and KawPow run (the standard has 22 rounds for this width too).
#pragma once

#include <array>
#include <cstdint>

namespace tallwick::platform::keccak {

void keccak_f800(std::array<uint32_t, 25>& state);

}  // namespace tallwick::platform::keccak
