// The wall clock in Unix seconds, as every store, record and rule reads it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tallwick::common {

// Seconds since 1970, 0 for a clock set before it.
inline uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

inline uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace tallwick::common
