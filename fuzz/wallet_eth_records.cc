// Ethereum payment records from the input (the first byte picks sent or
// pending): what reads writes back to the same record, 128-bit amounts
// included, and the queries stay within the record.
#include "components/wallet-core/safety/state.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core::safety;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto v = common::json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!v) return 0;
  if (data[0] & 1) {
    auto p = eth_pending_from_value(*v);
    if (!p) return 0;
    auto back = eth_pending_from_value(common::json::parse(eth_pending_json(*p)).value());
    check(back.has_value() && *back == *p);
    const auto hashes = p->replaced_hashes();
    check(hashes.size() == p->replaced.size() + 1 && hashes[0] == p->hash);
  } else {
    auto s = eth_sent_from_value(*v);
    if (!s) return 0;
    auto back = eth_sent_from_value(common::json::parse(eth_sent_json(*s)).value());
    check(back.has_value() && *back == *s);
    if (const auto* version = s->find_version()) check(s->mined && version->hash == s->mined->hash);
    for (const auto& ver : s->versions) check(s->has_version(ver.hash));
  }
  return 0;
}
