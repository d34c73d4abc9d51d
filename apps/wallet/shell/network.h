// The network the program runs on, from TALLWICK_NETWORK.
#pragma once

#include "components/common/network.h"

namespace tallwick::shell {

// "mainnet", "testnet" and "regtest" exactly select that network; anything
// else, and an unset variable, the test network.
common::Network network_from_env();

}  // namespace tallwick::shell
