// The error of the proof-of-work hashers.
#pragma once

#include <cstdint>
#include <string>

namespace tallwick::pow_algos {

// Keeps item counts within signed 32 bits: the dataset bound here is (32639 + 128) * 65536 =
// 2147418112.
inline constexpr uint64_t kKawpowLastEpoch = 32639;

// The kind decides which other fields mean anything; the factories leave the rest empty or zero.
struct PowError {
  enum class Kind : uint8_t {
    RandomX,
    KawpowHeightTooHigh,
    KawpowEpochAllocation,
    KawpowEpochTooHigh,
    KawpowWrongEpoch,
  };
  Kind kind;
  std::string message;  // RandomX: the reason
  uint64_t height = 0;
  uint64_t epoch = 0;

  // The initialisers are positional: kind, message, height, epoch.
  static PowError randomx(std::string reason) { return {Kind::RandomX, std::move(reason), 0, 0}; }
  static PowError height_too_high(uint64_t h) { return {Kind::KawpowHeightTooHigh, {}, h, 0}; }
  static PowError epoch_allocation(uint64_t e) { return {Kind::KawpowEpochAllocation, {}, 0, e}; }
  static PowError epoch_too_high(uint64_t e) { return {Kind::KawpowEpochTooHigh, {}, 0, e}; }
  // Carries the height asked for and the context's own epoch.
  static PowError wrong_epoch(uint64_t h, uint64_t e) { return {Kind::KawpowWrongEpoch, {}, h, e}; }

  std::string text() const;
};

}  // namespace tallwick::pow_algos
