/*
 * Runs the system probe against small sysfs and procfs trees written under a temporary root, so
 * results do not depend on the machine's own hardware. The helpers supply and sensor write the
 * files, where a null argument leaves a file out to stand for something unreadable. Table cases
 * build a new tree and probe per row. The heat tests keep one probe across changes to the tree,
 * because what it remembers from construction is part of what they check.
 */
#include "components/miner/probe.h"

#include <gtest/gtest.h>

#include "components/miner/testing.h"

namespace tallwick::miner {
namespace {

using testing::TempTree;
using testing::write_file;

// A null status writes no status file, which on_battery skips as an unreadable battery.
void supply(const TempTree& t, const std::string& name, const std::string& type, const char* status) {
  const auto dir = t.root / "sys/class/power_supply" / name;
  write_file(dir / "type", type + "\n");
  if (status) write_file(dir / "status", std::string(status) + "\n");
}

TEST(PowerProbeBattery, DischargingAnywhereMeansOnBattery) {
  const struct {
    const char* name;
    std::vector<std::tuple<std::string, std::string, const char*>> supplies;
    std::optional<bool> want;
  } cases[] = {
      {"a desktop: mains only", {{"AC", "Mains", nullptr}}, std::nullopt},
      {"no power_supply folder", {}, std::nullopt},
      {"one full, one discharging", {{"BAT0", "Battery", "Full"}, {"BAT1", "Battery", "Discharging"}}, true},
      {"charging", {{"AC", "Mains", nullptr}, {"BAT0", "Battery", "Charging"}}, false},
      {"unreadable and not charging",
       {{"BAT0", "Battery", nullptr}, {"BAT1", "Battery", "Not charging"}},
       false},
      {"only unreadable batteries", {{"BAT0", "Battery", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempTree t;
    for (const auto& [name, type, status] : c.supplies) supply(t, name, type, status);
    EXPECT_EQ(SystemPowerProbe(t.root).on_battery(), c.want) << c.name;
  }
}

void sensor(const TempTree& t, const std::string& mon, int n, const char* label, const char* input) {
  const auto dir = t.root / "sys/class/hwmon" / mon;
  if (label) write_file(dir / ("temp" + std::to_string(n) + "_label"), std::string(label) + "\n");
  if (input) write_file(dir / ("temp" + std::to_string(n) + "_input"), std::string(input) + "\n");
}

TEST(PowerProbeHeat, TheHottestProcessorSensorCounts) {
  TempTree t;
  write_file(t.root / "sys/class/hwmon/hwmon0/name", "coretemp\n");
  sensor(t, "hwmon0", 1, "Package id 0", "71000");
  sensor(t, "hwmon0", 2, "Core 3", "78500");
  write_file(t.root / "sys/class/hwmon/hwmon1/name", "acpitz\n");
  sensor(t, "hwmon1", 1, nullptr, "90000");
  SystemPowerProbe probe(t.root);
  // The 90000 reading belongs to a sensor without a label, which falls back to "acpitz" and does
  // not count as a processor. That leaves 71.0 and 78.5.
  EXPECT_EQ(probe.cpu_temperature(), 78.5f);
  // Readings are refreshed; the sensor list is the one found at the start.
  write_file(t.root / "sys/class/hwmon/hwmon0/temp1_input", "86000\n");
  // This file appears after the probe was built, so its 99000 is never read and the refreshed
  // 86000 wins over 78500.
  sensor(t, "hwmon0", 3, "Core 4", "99000");
  EXPECT_EQ(probe.cpu_temperature(), 86.0f);
}

// "0" and "-5000" parse but fail the above-zero test; "hot" and the empty text do not parse at
// all.
TEST(PowerProbeHeat, ZeroMissingAndNonsenseReadingsAreSkipped) {
  TempTree t;
  sensor(t, "hwmon0", 1, "CPU", "0");
  sensor(t, "hwmon0", 2, "Core 0", "-5000");
  sensor(t, "hwmon0", 3, "Core 1", "hot");
  sensor(t, "hwmon0", 4, "Package", "");
  SystemPowerProbe probe(t.root);
  EXPECT_EQ(probe.cpu_temperature(), std::nullopt);
  // The path stays in the sensor list after the file is gone, so this covers a read that fails to
  // open.
  std::filesystem::remove(t.root / "sys/class/hwmon/hwmon0/temp3_input");
  EXPECT_EQ(probe.cpu_temperature(), std::nullopt);
}

TEST(PowerProbeHeat, ThermalZonesServeWhenThereIsNoHardwareMonitor) {
  TempTree t;
  write_file(t.root / "sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
  write_file(t.root / "sys/class/thermal/thermal_zone0/temp", "64000\n");
  write_file(t.root / "sys/class/thermal/thermal_zone1/type", "cpu-thermal\n");
  write_file(t.root / "sys/class/thermal/thermal_zone1/temp", "55000\n");
  // Zone 0 is hotter at 64, but "x86_pkg_temp" contains none of "cpu", "core" or "package", so the
  // 55 of "cpu-thermal" is the answer.
  EXPECT_EQ(SystemPowerProbe(t.root).cpu_temperature(), 55.0f);
}

TEST(PowerProbeMemory, TheAvailableFigureInBytesAndAbsentOtherwise) {
  const struct {
    const char* meminfo;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    2000000 kB\n", 2'048'000'000},
      {"MemTotal: 16000000 kB\n", std::nullopt},
      {"MemAvailable: 0 kB\n", std::nullopt},
      {"MemAvailable: lots kB\n", std::nullopt},
      {"MemAvailable: 18014398509481984 kB\n", std::nullopt},
  };
  // The good row is 2,000,000 * 1024 = 2,048,000,000. The last row is 2^54 kB, which times 1024 is
  // 2^64, one more than 64 bits can hold, so it must come back absent and not wrapped to a small
  // figure.
  for (const auto& c : cases) {
    TempTree t;
    write_file(t.root / "proc/meminfo", c.meminfo);
    EXPECT_EQ(SystemPowerProbe(t.root).available_memory(), c.bytes) << c.meminfo;
  }
  // With no proc/meminfo in the tree, the read itself fails, unlike the rows above where the text
  // is at fault.
  TempTree empty;
  EXPECT_EQ(SystemPowerProbe(empty.root).available_memory(), std::nullopt);
}

TEST(PowerProbeNull, EveryReadingIsAbsent) {
  NullPowerProbe p;
  EXPECT_EQ(p.on_battery(), std::nullopt);
  EXPECT_EQ(p.cpu_temperature(), std::nullopt);
  EXPECT_EQ(p.available_memory(), std::nullopt);
}

}  // namespace
}  // namespace tallwick::miner
