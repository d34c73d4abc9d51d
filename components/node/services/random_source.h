// The node's draws from the operating system's random source, behind a
// function so that tests can give fixed bytes or a failing source.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace tallwick::node {

// Fills the span; false when the source fails (the caller then draws nothing).
using RandomSource = std::function<bool(std::span<uint8_t>)>;
bool os_random(std::span<uint8_t> out);

// A u64 from the source; nullopt when it fails.
std::optional<uint64_t> random_u64(const RandomSource& random);

}  // namespace tallwick::node
