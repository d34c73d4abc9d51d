/*
 * Maps a network to its lower-case name and back; the reverse lookup compares against name(), so
 * each spelling is kept in one place.
 */
#include "components/common/network.h"

namespace tallwick::common::network {

std::string_view name(Network n) {
  switch (n) {
    case Network::Mainnet:
      return "mainnet";
    case Network::Testnet:
      return "testnet";
    case Network::Regtest:
      return "regtest";
  }
  return {};  // not one of the three values
}

std::optional<Network> from_name(std::string_view text) {
  // A network left out of this list would not be recognised by name.
  for (auto n : {Network::Mainnet, Network::Testnet, Network::Regtest})
    if (text == name(n)) return n;
  return std::nullopt;
}

}  // namespace tallwick::common::network
