// The helper-node commission typed by the user: any text is either refused
// with the one commission text, or read as at most 10 percent, and the value
// written back as "whole.fraction" reads the same again.
#include <string>

#include "components/wallet-core/store/service_key.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick::wallet_core::store;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = helper::parse_commission(text);
  if (!r) {
    check(r.error().text() == helper::commission_error().text());
    return 0;
  }
  check(*r <= 1000);
  const std::string written =
      std::to_string(*r / 100) + "." + std::to_string(*r % 100 / 10) + std::to_string(*r % 10);
  auto again = helper::parse_commission(written);
  check(again.has_value() && *again == *r);
  return 0;
}
