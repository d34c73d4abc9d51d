// The power probe's and the cache topology's readers over arbitrary file
// contents: a battery status, a sensor reading, /proc/meminfo, a cache size
// and a fingerprint text. Nothing may crash; a memory figure is never 0, a
// kept temperature is finite and above 0.
#include <cmath>
#include <string_view>

#include "components/miner/probe.h"
#include "components/miner/tls.h"
#include "components/miner/topology.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)miner::probe::discharging(text);
  if (auto m = miner::probe::mem_available(text)) check(*m > 0);
  const auto reading = miner::probe::millidegrees(text);
  std::vector<miner::TempSensor> sensors{{std::string(text.substr(0, 16)), {}, reading},
                                         {"Core 0", {}, reading}};
  if (auto hot = miner::probe::hottest_cpu(sensors)) check(std::isfinite(*hot) && *hot > 0);
  (void)miner::parse_cache_size(text);
  if (auto f = miner::tls::parse_fingerprint(text)) check(size >= 64);
  return 0;
}
