// Node key file bytes from the input, read as the helper-node control does:
// the encrypted form under a fixed password on each network, and the plain
// form. An opened key is a valid secret that seals and opens again.
#include <cstdlib>

#include "components/wallet-core/store/service_key.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core::store;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > service_key::kMaxFileSize) return 0;  // the reader refuses longer files
  const ByteView bytes(data, size);
  if (service_key::is_sealed(bytes)) {
    for (auto net : {common::Network::Mainnet, common::Network::Regtest}) {
      auto r = service_key::open_sealed(bytes, net, "fuzz password");
      if (!r) {
        check(!r.error().text().empty());
        continue;
      }
      auto again = service_key::seal(*r, "fuzz password", net, {8, 1, 1});
      check(again.has_value() && again->size() == 117);
      check(service_key::open_sealed(*again, net, "fuzz password")->bytes == r->bytes);
    }
  }
  if (auto plain = service_key::parse_plain(bytes)) {
    const std::string text = hex::encode(plain->bytes);
    check(service_key::parse_plain(as_bytes(text))->bytes == plain->bytes);
  }
  return 0;
}
