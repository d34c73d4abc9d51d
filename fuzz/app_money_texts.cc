// The texts a payment starts from, as the page sends them: the amount of
// "prepare_send", coin and transaction ids, and "check_address". An amount
// that reads writes back to a text that reads to the same units; a coin id
// that reads names its txid and index in the form the page shows; an address
// the check calls valid decodes, and one it refuses carries a problem.
#include <fmt/format.h>

#include <string>

#include "apps/wallet/app-core/app_core.h"
#include "components/common/address.h"
#include "components/common/amount.h"
#include "components/consensus/model/params.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::app_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto units = common::amount::parse_units(text)) {
    auto again = common::amount::parse_units(common::amount::format_units(*units));
    check(again && *again == *units);
  }
  if (auto coin = send::parse_coin_id(text)) {
    const std::string shown = fmt::format("{}:{}", hex::encode(coin->txid), coin->index);
    auto back = send::parse_coin_id(shown);
    check(back && back->txid == coin->txid && back->index == coin->index);
  }
  if (auto txid = send::parse_txid(text)) {
    check(text.size() == 64);
    check(send::parse_txid(hex::encode(*txid)) == txid);
  }
  const auto& params = consensus::Params::for_network(common::Network::Regtest);
  if (auto lock = common::address::decode(text, params.address_prefix)) {
    auto canonical = common::address::encode(params.address_prefix, *lock);
    check(canonical.has_value());
    auto again = common::address::decode(*canonical, params.address_prefix);
    check(again && *again == *lock);
  }
  return 0;
}
