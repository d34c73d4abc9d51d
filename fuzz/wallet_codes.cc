// Heir and claim code text from the input on each network: a decoded code
// encodes to a code that decodes to the same fields.
#include <cstdlib>
#include <string>

#include "components/wallet-core/store/key_chain.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core::store;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto net : {common::Network::Mainnet, common::Network::Testnet, common::Network::Regtest}) {
    const auto& params = consensus::Params::for_network(net);
    if (auto h = inheritance::decode_heir_code(text, params)) {
      auto again = inheritance::encode_heir_code(h->public_key, h->index, params);
      check(again.has_value() && inheritance::decode_heir_code(*again, params).value() == *h);
    } else {
      check(h.error().kind == WalletError::Kind::Code);
    }
    if (auto c = inheritance::decode_claim_code(text, params)) {
      auto again = inheritance::encode_claim_code(*c, params);
      check(again.has_value() && inheritance::decode_claim_code(*again, params).value() == *c);
    } else {
      check(c.error().kind == WalletError::Kind::Code);
    }
  }
  return 0;
}
