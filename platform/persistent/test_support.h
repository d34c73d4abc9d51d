// Shared helpers of the persistent container tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tallwick::platform::persistent::testing {

// Counts live objects so that tests see leaks and double frees without a
// sanitizer. Pad makes entries large, which shrinks leaves and deepens trees.
inline std::atomic<long> g_live{0};

template <size_t Pad>
struct Counted {
  int64_t v = 0;
  unsigned char pad[Pad] = {};
  Counted() { g_live.fetch_add(1, std::memory_order_relaxed); }
  explicit Counted(int64_t x) : v(x) { g_live.fetch_add(1, std::memory_order_relaxed); }
  Counted(const Counted& o) : v(o.v) { g_live.fetch_add(1, std::memory_order_relaxed); }
  Counted(Counted&& o) noexcept : v(o.v) { g_live.fetch_add(1, std::memory_order_relaxed); }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { g_live.fetch_sub(1, std::memory_order_relaxed); }
  bool operator==(const Counted& o) const { return v == o.v; }
  bool operator<(const Counted& o) const { return v < o.v; }
};

// Small deterministic generator (tests must replay exactly).
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

// Positions-based chunk comparison on plain sequences: the reference for changed_chunks.
template <class T>
std::vector<size_t> model_changed_chunks(const std::vector<T>& before, const std::vector<T>& after,
                                         size_t chunk) {
  std::vector<size_t> out;
  for (size_t c = 0; c * chunk < after.size(); ++c) {
    size_t lo = c * chunk;
    size_t hi_after = std::min(after.size(), lo + chunk);
    size_t hi_before = std::min(before.size(), lo + chunk);
    bool differs = hi_before < lo || hi_before - lo != hi_after - lo;
    for (size_t i = lo; !differs && i < hi_after; ++i) differs = !(before[i] == after[i]);
    if (differs) out.push_back(c);
  }
  return out;
}

}  // namespace tallwick::platform::persistent::testing
