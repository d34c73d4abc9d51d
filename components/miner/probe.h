// The battery, heat and memory readings that pause a lane or choose its
// RandomX mode. Readings that cannot be taken are absent, never zero.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"

namespace tallwick::miner {

// Called from the lanes' work loops; each call reads the system afresh.
class PowerProbe {
 public:
  virtual ~PowerProbe() = default;
  // True while a battery discharges; false when batteries were read and
  // none does; absent when none could be read.
  virtual std::optional<bool> on_battery() = 0;
  // The hottest processor sensor, degrees Celsius.
  virtual std::optional<float> cpu_temperature() = 0;
  // Bytes of memory available to programs.
  virtual std::optional<uint64_t> available_memory() = 0;

  // The machine's probe; `root` stands for "/" (tests point it at a tree of
  // their own). The temperature sensors are found now, once.
  static std::shared_ptr<PowerProbe> new_(const std::filesystem::path& root = "/");
};

class NullPowerProbe : public PowerProbe {
 public:
  std::optional<bool> on_battery() override { return std::nullopt; }
  std::optional<float> cpu_temperature() override { return std::nullopt; }
  std::optional<uint64_t> available_memory() override { return std::nullopt; }
};

struct TempSensor {
  std::string label;
  std::filesystem::path input;  // millidegrees Celsius
  std::optional<float> reading;
};

class SystemPowerProbe : public PowerProbe {
 public:
  explicit SystemPowerProbe(const std::filesystem::path& root);
  std::optional<bool> on_battery() override;
  std::optional<float> cpu_temperature() override;
  std::optional<uint64_t> available_memory() override;

 private:
  std::filesystem::path root_;
  Guarded<std::vector<TempSensor>> sensors_{"probe sensors"};
};

namespace probe {

// The readers, over one file's text each.
// A power_supply "status" text: discharging or not; none for an empty text.
std::optional<bool> discharging(std::string_view status);
// A sensor's millidegree text as degrees; none unless a number.
std::optional<float> millidegrees(std::string_view text);
// The "MemAvailable" figure of /proc/meminfo in bytes; none when absent or 0.
std::optional<uint64_t> mem_available(std::string_view meminfo);
// The hottest reading of the sensors whose label names a processor.
std::optional<float> hottest_cpu(const std::vector<TempSensor>& sensors);

}  // namespace probe
}  // namespace tallwick::miner
