// The settings text of the stand-alone command-line miner, filled in with
// this wallet's payout address, network and thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::miner {

struct MinerFileSettings {
  std::optional<uint64_t> threads;
  std::string network;  // "mainnet", "testnet" or "regtest"
  std::optional<std::string> address;
  float max_temperature = 85.0f;
  bool pause_on_battery = true;
};

std::string miner_settings_text(const MinerFileSettings& s);
// The text as a quoted basic string: quotes and backslashes escaped,
// control characters as \uXXXX.
std::string toml_quote(std::string_view text);

}  // namespace tallwick::miner
