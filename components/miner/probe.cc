/*
 * Reads battery, temperature and memory state from the sysfs and procfs trees under a root path.
 * File helpers return absent when a file or folder cannot be opened, the parsers in the probe
 * namespace turn one text into a value, and SystemPowerProbe joins the two. The temperature
 * sensors are found once, in the constructor, and their list sits behind a lock because a
 * temperature call writes new readings into it. Battery and memory calls keep no state between
 * calls.
 */
#include "components/miner/probe.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

namespace tallwick::miner {

namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A small system file, capped: these files are a line or a page.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // Sysfs and procfs files often report a size that is not their real length, so the text is read
  // into a fixed buffer and cut to the count received. Anything past 64 KiB is dropped.
  std::string s(64 * 1024, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  if (in.bad()) return std::nullopt;
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// A folder that cannot be opened gives absent, while one that opens but has no entries gives an
// empty list; on_battery relies on absent to stop early.
std::optional<std::vector<fs::path>> list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the sensor order the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<TempSensor> find_sensors(const fs::path& root) {
  std::vector<TempSensor> out;
  for (const fs::path& mon : list(root / "sys/class/hwmon").value_or(std::vector<fs::path>{})) {
    // The trimmed view points into a temporary string, so it is copied into chip before that
    // temporary dies.
    const std::string chip(trim(read_text(mon / "name").value_or("")));
    for (const fs::path& f : list(mon).value_or(std::vector<fs::path>{})) {
      const std::string name = f.filename().string();
      if (!name.starts_with("temp") || !name.ends_with("_input")) continue;
      // Dropping the six characters of "_input" turns "temp2_input" into "temp2", which leads to
      // "temp2_label". Without a label file the sensor takes the chip's name.
      const std::string stem = name.substr(0, name.size() - 6);
      auto label = read_text(mon / (stem + "_label"));
      out.push_back({label ? std::string(trim(*label)) : chip, f, std::nullopt});
    }
  }
  // One hwmon temperature file is enough to leave out the thermal zones, even if its label names
  // no processor.
  if (!out.empty()) return out;
  for (const fs::path& zone : list(root / "sys/class/thermal").value_or(std::vector<fs::path>{})) {
    if (!zone.filename().string().starts_with("thermal_zone")) continue;
    auto type = read_text(zone / "type");
    if (type) out.push_back({std::string(trim(*type)), zone / "temp", std::nullopt});
  }
  return out;
}

}  // namespace

namespace probe {

std::optional<bool> discharging(std::string_view status) {
  status = trim(status);
  if (status.empty()) return std::nullopt;
  return status == "Discharging";
}

std::optional<float> millidegrees(std::string_view text) {
  text = trim(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole trimmed text: "78500" gives 78.5, while "78500x" and an empty
  // text give absent.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<float>(static_cast<double>(v) / 1000.0);
}

std::optional<uint64_t> mem_available(std::string_view meminfo) {
  std::size_t at = 0;
  while (at < meminfo.size()) {
    std::size_t nl = meminfo.find('\n', at);
    if (nl == std::string_view::npos) nl = meminfo.size();
    std::string_view line = meminfo.substr(at, nl - at);
    at = nl + 1;
    if (!line.starts_with("MemAvailable:")) continue;
    line = trim(line.substr(13));
    uint64_t kb = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), kb);
    // What follows the digits must be exactly "kB" once trimmed, since the factor of 1024 holds
    // for that unit alone.
    if (ec != std::errc() || trim(std::string_view(end, line.data() + line.size() - end)) != "kB")
      return std::nullopt;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(kb, 1024u, &bytes) || bytes == 0) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

std::optional<float> hottest_cpu(const std::vector<TempSensor>& sensors) {
  std::optional<float> best;
  for (const TempSensor& s : sensors) {
    std::string label = s.label;
    // Labels are matched in lower case by substring, so "Package id 0", "Core 3" and a bare
    // "coretemp" chip name count, while "acpitz" does not.
    std::transform(label.begin(), label.end(), label.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool cpu = label.find("cpu") != std::string::npos || label.find("core") != std::string::npos ||
                     label.find("package") != std::string::npos;
    if (!cpu || !s.reading || !std::isfinite(*s.reading) || *s.reading <= 0) continue;
    if (!best || *s.reading > *best) best = s.reading;
  }
  return best;
}

}  // namespace probe

std::shared_ptr<PowerProbe> PowerProbe::new_(const std::filesystem::path& root) {
  return std::make_shared<SystemPowerProbe>(root);
}

SystemPowerProbe::SystemPowerProbe(const std::filesystem::path& root)
    : root_(root), sensors_("probe sensors", find_sensors(root)) {}

std::optional<bool> SystemPowerProbe::on_battery() {
  const auto supplies = list(root_ / "sys/class/power_supply");
  if (!supplies) return std::nullopt;
  // Stays absent until one battery status is read. A battery that is not discharging sets false,
  // yet the loop goes on, since a later one may still return true.
  std::optional<bool> result;
  for (const fs::path& s : *supplies) {
    if (trim(read_text(s / "type").value_or("")) != "Battery") continue;
    const auto status = read_text(s / "status");
    if (!status) continue;
    const auto d = probe::discharging(*status);
    if (!d) continue;
    if (*d) return true;
    result = false;
  }
  return result;
}

std::optional<float> SystemPowerProbe::cpu_temperature() {
  // The lock is held from the first refresh to the final pick, so concurrent callers cannot mix
  // their readings.
  Guarded<std::vector<TempSensor>>::Lock s(sensors_);
  for (TempSensor& t : *s) {
    const auto text = read_text(t.input);
    // A failed read clears the previous reading, so a vanished sensor cannot keep supplying an old
    // temperature.
    t.reading = text ? probe::millidegrees(*text) : std::nullopt;
  }
  return probe::hottest_cpu(*s);
}

std::optional<uint64_t> SystemPowerProbe::available_memory() {
  const auto text = read_text(root_ / "proc/meminfo");
  return text ? probe::mem_available(*text) : std::nullopt;
}

}  // namespace tallwick::miner
