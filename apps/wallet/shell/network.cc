#include "apps/wallet/shell/network.h"

#include <cstdlib>

namespace tallwick::shell {

common::Network network_from_env() {
  const char* v = std::getenv("TALLWICK_NETWORK");
  if (!v) return common::Network::Testnet;
  return common::network::from_name(v).value_or(common::Network::Testnet);
}

}  // namespace tallwick::shell
