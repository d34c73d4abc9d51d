// A node's day statistics of the peers it meets: HyperLogLog sketches of
// distinct peers, overall, per country and per software version.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "components/common/fs.h"

namespace tallwick::node {

namespace netstats {
constexpr std::size_t kRegisters = 4096;
constexpr uint8_t kIndexBits = 12;
constexpr std::size_t kMaxCountries = 300;
constexpr std::size_t kMaxVersions = 64;
using Sketch = std::array<uint8_t, kRegisters>;
using Key = ByteArray<16>;

void hll_add(Sketch& sketch, const Key& key);
// The register and rank a key's hash selects.
struct HllSlot {
  std::size_t index;
  uint8_t rank;
};
HllSlot hll_slot(const Hash32& h);
std::string country_label(std::optional<std::string_view> code);
std::string version_label(ByteView version);
}  // namespace netstats

struct NetStats {
  std::optional<uint64_t> counter;
  netstats::Sketch sketch0{};
  netstats::Sketch sketch3{};
  netstats::Sketch sketch4{};
  uint64_t day = 0;
  std::map<std::string, netstats::Sketch> countries;
  std::map<std::string, netstats::Sketch> versions;

  static NetStats new_(uint64_t day);

  void observe_located(const netstats::Key& key, const std::string& country, const std::string& version);
  void observe(const netstats::Key& key, const std::string& version);
  void observe_other(const netstats::Key& key);
  void add_to_version(const netstats::Key& key, const std::string& version);

  Bytes encode() const;

 private:
  void count();
};

namespace netstats {
// "day-{}.counts" in `dir`, written through a fresh temporary beside it and
// renamed over it.
std::filesystem::path day_file(const std::filesystem::path& dir, uint64_t day);
common::fs::FsResult<void> write_day_file(const std::filesystem::path& dir, const NetStats& stats);
// The day of a name "day-{}.counts": decimal digits after an optional "+",
// within 64 bits; nothing for any other name.
std::optional<uint64_t> day_of_file_name(std::string_view name);
// Deletes the day files of days up to current_day - 2; other names stay.
// Best effort: no error reaches the caller.
void prune_day_files(const std::filesystem::path& dir, uint64_t current_day);
}  // namespace netstats

}  // namespace tallwick::node
