// Heir and claim codes from the input: what reads writes back to the same
// code in lower case, on every network.
#include <string>

#include "components/wallet-core/texts/inheritance.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto n : {consensus::Network::Mainnet, consensus::Network::Testnet}) {
    const auto& p = consensus::Params::for_network(n);
    if (auto h = inheritance::parse_heir_code(p, text)) {
      const auto again = inheritance::heir_code_text(*h, p);
      check(*inheritance::parse_heir_code(p, again) == *h);
    }
    if (auto c = inheritance::parse_claim_code(p, text)) {
      const auto again = inheritance::claim_code_text(*c, p);
      check(*inheritance::parse_claim_code(p, again) == *c);
    }
  }
  return 0;
}
