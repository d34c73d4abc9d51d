/*
 * Checks how cache sizes are parsed, how level-3 caches are summed and how many threads follow
 * from them. The cache tests build small fake processor trees in temporary folders, read the total
 * back and pass it on with a chosen processor count, so their results do not depend on the
 * machine. The last test also asks the running system, but only for a lower bound and for
 * agreement between two functions.
 */
#include "components/miner/topology.h"

#include <gtest/gtest.h>

#include <fstream>

#include "components/miner/testing.h"

namespace tallwick::miner {
namespace {

TEST(CacheSize, ReadsTheSystemsUnits) {
  const struct {
    const char* text;
    // Empty where the text must be refused: lower-case units fail, and so does a size past 64
    // bits, as 17179869184G is 2^34 times 2^30, or 2^64.
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"32K", 32'768},
      {"8M\n", 8'388'608},
      {"1 GB", 1'073'741'824},
      {"12", 12},
      {"  64KB ", 65'536},
      {"2MB", 2'097'152},
      {"3G", 3'221'225'472},
      {"8m", std::nullopt},
      {"K", std::nullopt},
      {"4kB", std::nullopt},
      {"1T", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cache_size(c.text), c.bytes) << '"' << c.text << '"';
}

// One cache entry of a processor in a fake /sys/devices/system/cpu.
void cache(const std::filesystem::path& root, int cpu, int index, const char* level, const char* size,
           const char* shared) {
  const auto dir = root / ("cpu" + std::to_string(cpu)) / "cache" / ("index" + std::to_string(index));
  std::filesystem::create_directories(dir);
  // A null level leaves the file out, which stands for a cache whose level cannot be read.
  if (level) testing::write_file(dir / "level", level);
  testing::write_file(dir / "size", size);
  testing::write_file(dir / "shared_cpu_list", shared);
}

TEST(CacheTopology, CountsEachSharedLevel3CacheOnceAndSuggestsThreads) {
  testing::TempTree t;
  // Eight processors sharing one 16 MiB cache, with their own level 1 and 2.
  for (int c = 0; c < 8; ++c) {
    cache(t.root, c, 0, "1\n", "32K\n", std::to_string(c).c_str());
    cache(t.root, c, 2, "2\n", "1M\n", std::to_string(c).c_str());
    cache(t.root, c, 3, "3\n", "16384K\n", "0-7\n");
  }
  // The name starts with "cpu" but carries no number; the total must stay at 16 MiB.
  std::filesystem::create_directories(t.root / "cpufreq" / "cache" / "index3");
  EXPECT_EQ(l3_cache_bytes(t.root), 16'777'216u);
  EXPECT_EQ(suggested_threads_for(l3_cache_bytes(t.root), 8), 8u);

  testing::TempTree two;
  for (int c = 0; c < 16; ++c) cache(two.root, c, 3, "3", "32M", c < 8 ? "0-7" : "8-15");
  EXPECT_EQ(l3_cache_bytes(two.root), 67'108'864u);
  // 64 MiB would do for 32 threads, so here the 16 processors set the limit.
  EXPECT_EQ(suggested_threads_for(l3_cache_bytes(two.root), 16), 16u);

  testing::TempTree small;
  cache(small.root, 0, 3, "3", "1024K", "0");
  // 1 MiB is less than one thread's share, yet a known cache still gives 1.
  EXPECT_EQ(suggested_threads_for(l3_cache_bytes(small.root), 4), 1u);
}

TEST(CacheTopology, NoLevel3OrNoReadableLevelGivesNoHint) {
  testing::TempTree none;
  cache(none.root, 0, 0, nullptr, "32K", "0");
  cache(none.root, 1, 2, "2", "1M", "1");
  EXPECT_EQ(l3_cache_bytes(none.root), std::nullopt);
  EXPECT_EQ(suggested_threads_for(l3_cache_bytes(none.root), 4), std::nullopt);
  EXPECT_EQ(l3_cache_bytes(none.root / "missing"), std::nullopt);
}

TEST(ProcessorCount, HalfTheProcessorsAtLeastOne) {
  // Halves round down, so 9 gives 4, and 1 is raised from 0 to 1.
  const std::pair<uint64_t, uint64_t> cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {9, 4}, {16, 8}};
  for (auto [p, t] : cases) EXPECT_EQ(threads_for(p), t) << p;
  EXPECT_GE(cpu_count(), 1u);
  EXPECT_EQ(default_threads(), threads_for(cpu_count()));
}

}  // namespace
}  // namespace tallwick::miner
