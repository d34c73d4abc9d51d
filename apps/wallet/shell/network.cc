/*
 * Reads the environment anew at each call, keeping an unset variable (Testnet) apart from an
 * unknown name (none).
 */
#include "apps/wallet/shell/network.h"

#include <cstdlib>

namespace tallwick::shell {

std::optional<common::Network> chosen_network() {
  const char* v = std::getenv("TALLWICK_NETWORK");
  if (!v) return common::Network::Testnet;
  return common::network::from_name(v);
}

common::Network network_from_env() { return chosen_network().value_or(common::Network::Testnet); }

}  // namespace tallwick::shell
