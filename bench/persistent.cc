// Persistent map and vector: the cost of a per-block copy with one change,
// bulk rates at three sizes, and finding what changed between two versions.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/persistent/map.h"
#include "platform/persistent/vector.h"

namespace {

using tallwick::platform::persistent::changed_chunks;
using tallwick::platform::persistent::diff;
using tallwick::platform::persistent::PersistentMap;
using tallwick::platform::persistent::PersistentVector;

using IntMap = PersistentMap<uint64_t, uint64_t>;

// Shaped like a stake record keyed by an outpoint: 36-byte key, ~150-byte value.
using OutKey = std::array<uint8_t, 36>;
// Every member has a zero default, so the records built in stake_map differ only in amount, and a
// status of 2 or 5 set later is a real change.
struct StakeLike {
  std::array<uint8_t, 48> key{};
  std::array<uint8_t, 32> txid{};
  uint64_t amount = 0, a = 0, b = 0, c = 0;
  uint32_t created = 0, unstake = 0;
  uint8_t status = 0;
  bool operator==(const StakeLike&) const = default;
};
using StakeMap = PersistentMap<OutKey, StakeLike>;

// Scatters consecutive numbers over the 64-bit range. Each step can be inverted, so different
// inputs give different keys, and inserting mix(0) to mix(n - 1) gives exactly n entries. Zero
// maps to zero.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Puts mix(i) into the first eight bytes, lowest byte first, and the low byte of i at position 32;
// the rest stays zero. The first eight bytes alone already make keys distinct. For i = 258, byte
// 32 is 2.
OutKey out_key(uint64_t i) {
  OutKey k{};
  uint64_t h = mix(i);
  for (int j = 0; j < 8; ++j) k[static_cast<size_t>(j)] = static_cast<uint8_t>(h >> (8 * j));
  k[32] = static_cast<uint8_t>(i);
  return k;
}

// Builds the map of mix(i) to i once per size and keeps it for later benchmarks. The reference
// points into a vector that may move its elements when another size is added, so don't hold one
// across a call with a new size. Callers fetch it before their timed loop, which keeps the build
// out of the result.
const IntMap& int_map(size_t n) {
  static std::vector<std::pair<size_t, IntMap>> cache;
  for (auto& [size, m] : cache)
    if (size == n) return m;
  IntMap m;
  for (uint64_t i = 0; i < n; ++i) m.set(mix(i), i);
  cache.emplace_back(n, std::move(m));
  return cache.back().second;
}

// Built on first use and then shared, so callers change only copies of it. Amount equals the index
// from which the key was made.
const StakeMap& stake_map() {
  static const StakeMap m = [] {
    StakeMap s;
    for (uint64_t i = 0; i < 1000000; ++i) {
      StakeLike v;
      v.amount = i;
      s.set(out_key(i), v);
    }
    return s;
  }();
  return m;
}

// The copy is also destroyed inside the loop, so the time covers both.
void BM_MapCopy(benchmark::State& state) {
  const IntMap& m = int_map(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    IntMap c = m;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_MapCopy)->Arg(1000000);

// Copy, change one value, drop the copy: what applying a block pays per map.
void BM_MapCopyAndChangeOne(benchmark::State& state) {
  const IntMap& m = int_map(static_cast<size_t>(state.range(0)));
  uint64_t i = 0;
  for (auto _ : state) {
    IntMap c = m;
    // The index wraps at the map's size, so the key is always present and the call replaces a
    // value instead of growing the map.
    c.set(mix(i++ % static_cast<uint64_t>(state.range(0))), 7);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_MapCopyAndChangeOne)->Arg(1000000);

void BM_StakeMapCopyAndChangeOne(benchmark::State& state) {
  const StakeMap& m = stake_map();
  uint64_t i = 0;
  for (auto _ : state) {
    StakeMap c = m;
    // Each iteration starts from a fresh copy whose status is 0, so the write to 2 is a change
    // every time, even after the index wraps.
    c.update(out_key(i++ % 1000000), [](StakeLike& s) { s.status = 2; });
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_StakeMapCopyAndChangeOne);

// Building from empty and destroying the finished map are both timed. Items are iterations times
// n, which makes the rate one per insert.
void BM_MapInsert(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    IntMap m;
    for (uint64_t i = 0; i < n; ++i) m.set(mix(i), i);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapInsert)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Inserting into a version that another holder keeps: every path is copied.
void BM_MapInsertIntoShared(benchmark::State& state) {
  const IntMap& base = int_map(static_cast<size_t>(state.range(0)));
  uint64_t i = 0;
  IntMap m = base;
  for (auto _ : state) {
    IntMap next = m;  // the previous version stays alive, as a handed-out state does
    // Flipping the lowest bit gives a key that is almost surely not in base, so this inserts
    // instead of replacing. For i = 0 the key is 1.
    next.set(mix(i) ^ 1, i);
    ++i;
    m = std::move(next);
    // Going back to base after every 1,024 inserts keeps the size close to the one named by the
    // argument, however many iterations run. The counter i carries on, so the keys stay new.
    if ((i & 1023) == 0) m = base;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapInsertIntoShared)->Arg(10000)->Arg(100000)->Arg(1000000);

void BM_MapLookup(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const IntMap& m = int_map(n);
  uint64_t i = 0, hits = 0;
  for (auto _ : state) {
    // Every key looked up was inserted by int_map, so this measures hits only. Counting them keeps
    // the compiler from dropping the lookups.
    hits += m.find(mix(i++ % n)) != nullptr;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapLookup)->Arg(10000)->Arg(100000)->Arg(1000000);

void BM_MapIterate(benchmark::State& state) {
  const IntMap& m = int_map(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t sum = 0;
    // Adding up the values forces each entry to be read, not just stepped over.
    for (const auto& e : m) sum += e.second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapIterate)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Two versions of a 1,000,000-entry map that differ in 100 keys (value
// changes, inserts and removals).
void BM_MapDiff100(benchmark::State& state) {
  const IntMap& a = int_map(1000000);
  IntMap b = a;
  for (uint64_t i = 0; i < 100; ++i) {
    // The inner mix picks an index below 1,000,000 and the outer one turns it into a key that the
    // map holds. Over the 100 rounds the branches make 34 value writes, 33 removals and 33 writes
    // under a key altered by the XOR.
    uint64_t k = mix(mix(i) % 1000000);
    if (i % 3 == 0)
      b.set(k, 0);
    else if (i % 3 == 1)
      b.erase(k);
    else
      b.set(k ^ 0x5555, 1);
  }
  size_t found = 0;
  for (auto _ : state) {
    // Reset in every iteration, so the counter reports the result of one diff and not a sum over
    // all of them.
    found = 0;
    diff(a, b, [&](uint64_t, const uint64_t*, const uint64_t*) { ++found; });
    benchmark::DoNotOptimize(found);
  }
  state.counters["keys"] = static_cast<double>(found);
}
BENCHMARK(BM_MapDiff100)->Unit(benchmark::kMicrosecond);

// The same 100 value changes, as chunks of 1,024 to rehash.
void BM_StakeMapChangedChunks100(benchmark::State& state) {
  const StakeMap& a = stake_map();
  StakeMap b = a;
  // Done before the timed loop, and on keys already present, so the two versions hold the same
  // keys and differ only in values.
  for (uint64_t i = 0; i < 100; ++i) b.update(out_key(mix(i) % 1000000), [](StakeLike& s) { s.status = 5; });
  size_t chunks = 0;
  for (auto _ : state) {
    chunks = changed_chunks(a, b, 1024).size();
    benchmark::DoNotOptimize(chunks);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_StakeMapChangedChunks100)->Unit(benchmark::kMicrosecond);

using IntVec = PersistentVector<uint64_t>;

// Works like int_map, including the rule on holding the reference; element i holds the value i.
const IntVec& int_vec(size_t n) {
  static std::vector<std::pair<size_t, IntVec>> cache;
  for (auto& [size, v] : cache)
    if (size == n) return v;
  IntVec v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(i);
  cache.emplace_back(n, std::move(v));
  return cache.back().second;
}

void BM_VectorCopyAndChangeOne(benchmark::State& state) {
  const IntVec& v = int_vec(1000000);
  uint64_t i = 0;
  for (auto _ : state) {
    IntVec c = v;
    // The remainder keeps the index inside the vector, and mixing first spreads the writes over it
    // instead of walking from the front.
    c.set(mix(i++) % 1000000, 7);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_VectorCopyAndChangeOne);

void BM_VectorPushBack(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    IntVec v;
    for (uint64_t i = 0; i < n; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VectorPushBack)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_VectorIndex(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const IntVec& v = int_vec(n);
  uint64_t i = 0, sum = 0;
  // Mixed indexes make the reads jump about the vector, in contrast to BM_VectorIterate. The cost
  // of mix and the remainder is part of the time.
  for (auto _ : state) sum += v[mix(i++) % n];
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorIndex)->Arg(10000)->Arg(100000)->Arg(1000000);

void BM_VectorIterate(benchmark::State& state) {
  const IntVec& v = int_vec(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t x : v) sum += x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VectorIterate)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_VectorDiff100(benchmark::State& state) {
  const IntVec& a = int_vec(1000000);
  IntVec b = a;
  // Only the copy is written; the cached vector must stay as built, because other benchmarks read
  // it.
  for (uint64_t i = 0; i < 100; ++i) b.set(mix(i) % 1000000, 0);
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    diff(a, b, [&](size_t, const uint64_t*, const uint64_t*) { ++found; });
    benchmark::DoNotOptimize(found);
  }
  state.counters["positions"] = static_cast<double>(found);
}
BENCHMARK(BM_VectorDiff100)->Unit(benchmark::kMicrosecond);

}  // namespace
