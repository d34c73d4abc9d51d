// The processor count and the RandomX thread hint from the level-3 caches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tallwick::miner {

// The processors available to the process; 1 when the system cannot tell.
uint64_t cpu_count();
// Half of a processor count, at least 1.
uint64_t threads_for(uint64_t processors);
uint64_t default_threads();
// One thread per 2 MiB of level-3 cache, at most the processor count; none
// when the cache size is unknown. The caches are read once per process.
std::optional<uint64_t> suggested_threads();
std::optional<uint64_t> suggested_threads_for(std::optional<uint64_t> l3_bytes, uint64_t processors);
// The total of the distinct level-3 caches listed under `cpu_root`.
std::optional<uint64_t> l3_cache_bytes(const std::filesystem::path& cpu_root = "/sys/devices/system/cpu");
// "32K", "8M\n", "1 GB", "12": the size in bytes.
std::optional<uint64_t> parse_cache_size(std::string_view text);

}  // namespace tallwick::miner
