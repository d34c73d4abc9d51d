// Keccak-f[1600] and the Keccak-256/512 hashes with the original Keccak
// padding (0x01 ... 0x80), as Ethereum, Monero and KawPow use them; this is
// not SHA-3, whose padding byte is 0x06.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace tallwick::platform::keccak {

// The permutation on 25 lanes of 64 bits (24 rounds).
void keccak_f1600(std::array<uint64_t, 25>& state);

Hash32 keccak256(ByteView data);
ByteArray<64> keccak512(ByteView data);

}  // namespace tallwick::platform::keccak
