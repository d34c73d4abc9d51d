// The network the program runs on, from TALLWICK_NETWORK.
#pragma once

#include <optional>
#include <string>

#include "components/common/network.h"

namespace tallwick::shell {

// The network named by the variable: "mainnet", "testnet" and "regtest"
// exactly; an unset variable is the test network; any other value is none.
std::optional<common::Network> chosen_network();

// The one line a start with an unknown value writes before it ends with
// status 2: a typo must not start another network than the one meant.
inline constexpr char kUnknownNetwork[] =
    "TALLWICK_NETWORK is not a network Tallwick knows: set it to mainnet, testnet or regtest, or leave it "
    "unset for testnet.";

// The chosen network, the test network where the value is unknown (the
// program refused such a start before anything reads this).
common::Network network_from_env();

}  // namespace tallwick::shell
