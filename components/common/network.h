// The three networks and their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tallwick::common {

// The number is also the index of the network's parameter record.
enum class Network : uint8_t { Mainnet = 0, Testnet = 1, Regtest = 2 };

namespace network {

// "mainnet", "testnet" or "regtest".
std::string_view name(Network n);

// Exact, case-sensitive match of one of the three names; nothing else.
std::optional<Network> from_name(std::string_view text);

}  // namespace network
}  // namespace tallwick::common
