/*
 * Works out how many threads to mine with, from the processor count and the size of the level 3
 * cache. l3_cache_bytes walks the per-processor folders under a root, reads their small text files
 * and adds up the distinct caches; suggested_threads turns that sum into a count, while
 * default_threads needs just the number of processors. Files that are missing or can't be parsed
 * are skipped, and no usable cache at all gives no suggestion.
 */
#include "components/miner/topology.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tallwick::miner {

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

bool is_cpu_entry(const std::string& name) {
  // Lets "cpu0" and "cpu12" through and keeps out "cpu" itself and neighbours such as "cpufreq".
  if (name.size() <= 3 || !name.starts_with("cpu")) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Directory entries in name order, or none when the folder can't be listed.
std::optional<std::vector<std::filesystem::path>> list(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

uint64_t cpu_count() {
  const unsigned n = std::thread::hardware_concurrency();
  // The standard library returns 0 when it can't tell, and the callers need at least one.
  return n == 0 ? 1 : n;
}

// 12 processors give 6 threads; a single one gives 1 / 2 = 0, raised to 1.
uint64_t threads_for(uint64_t processors) { return std::max<uint64_t>(processors / 2, 1); }

uint64_t default_threads() { return threads_for(cpu_count()); }

std::optional<uint64_t> suggested_threads_for(std::optional<uint64_t> l3_bytes, uint64_t processors) {
  if (!l3_bytes) return std::nullopt;
  // One thread per 2,097,152 bytes (2 MiB), capped by the processors: 32 MiB allows 16, but 12
  // processors limit it to 12. A cache under 2 MiB still gives one thread.
  return std::max<uint64_t>(std::min<uint64_t>(*l3_bytes / 2'097'152, processors), 1);
}

std::optional<uint64_t> suggested_threads() {
  // Being static, the folder walk runs once per process, and a failed result is kept as well.
  static const std::optional<uint64_t> l3 = l3_cache_bytes();
  return suggested_threads_for(l3, cpu_count());
}

std::optional<uint64_t> l3_cache_bytes(const std::filesystem::path& cpu_root) {
  const auto cpus = list(cpu_root);
  if (!cpus) return std::nullopt;
  std::set<std::string> seen;
  std::optional<uint64_t> total;
  for (const auto& cpu : *cpus) {
    if (!is_cpu_entry(cpu.filename().string())) continue;
    const auto caches = list(cpu / "cache");
    if (!caches) continue;
    for (const auto& entry : *caches) {
      const auto level = read_text(entry / "level");
      const auto size = read_text(entry / "size");
      const auto shared = read_text(entry / "shared_cpu_list");
      if (!level || !size || !shared || trim(*level) != "3") continue;
      // A cache shows up under each processor that shares it, so the sharing list serves as its
      // identity. Eight processors with lists "0-3" and "4-7" and 16384K apiece yield eight
      // entries but two sums, 33,554,432 bytes in all.
      if (!seen.insert(std::string(trim(*shared))).second) continue;
      const auto bytes = parse_cache_size(*size);
      if (!bytes) continue;
      uint64_t sum = 0;
      // A sum too large for 64 bits stays at the maximum instead of wrapping round to a small one.
      total = __builtin_add_overflow(total.value_or(0), *bytes, &sum) ? UINT64_MAX : sum;
    }
  }
  return total;
}

std::optional<uint64_t> parse_cache_size(std::string_view text) {
  std::string_view s = trim(text);
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  uint64_t n = 0;
  // A number beyond 64 bits is refused as a whole rather than cut down.
  for (std::size_t i = 0; i < digits; ++i)
    if (__builtin_mul_overflow(n, 10u, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(s[i] - '0'), &n))
      return std::nullopt;
  // Units count in steps of 1024, so "32768K" is 33,554,432 bytes. Trimming again allows a space
  // before the unit; an unknown unit is refused.
  const std::string_view unit = trim(s.substr(digits));
  uint64_t scale = 0;
  if (unit.empty())
    scale = 1;
  else if (unit == "K" || unit == "k" || unit == "KB")
    scale = 1024;
  else if (unit == "M" || unit == "MB")
    scale = 1'048'576;
  else if (unit == "G" || unit == "GB")
    scale = 1'073'741'824;
  else
    return std::nullopt;
  uint64_t out = 0;
  if (__builtin_mul_overflow(n, scale, &out)) return std::nullopt;
  return out;
}

}  // namespace tallwick::miner
