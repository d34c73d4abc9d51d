/*
 * Permutes a state of 25 32-bit lanes in place by handing it, with 22 round constants, to the
 * permutation template shared with the 64-bit version; the round count must match the table's
 * length.
 */
#include "platform/keccak/keccak_f800.h"

#include "platform/keccak/permutation.h"

namespace tallwick::platform::keccak {
namespace {

// The low halves of the first 22 Keccak-f[1600] round constants.
constexpr uint32_t kRoundConstants[22] = {
    0x00000001, 0x00008082, 0x0000808a, 0x80008000, 0x0000808b, 0x80000001, 0x80008081, 0x00008009,
    0x0000008a, 0x00000088, 0x80008009, 0x8000000a, 0x8000808b, 0x0000008b, 0x00008089, 0x00008003,
    0x00008002, 0x00000080, 0x0000800a, 0x8000000a, 0x80008081, 0x00008080,
};

}  // namespace

void keccak_f800(std::array<uint32_t, 25>& state) { detail::permute(state.data(), kRoundConstants, 22); }

}  // namespace tallwick::platform::keccak
