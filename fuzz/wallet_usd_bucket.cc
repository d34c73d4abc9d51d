// USD buckets from the input: what reads writes back to the same bucket, in
// the JSON layer's compact form.
#include "components/wallet-core/safety/state.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core::safety;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = common::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto bucket = usd_bucket_from_value(*v);
  if (!bucket) return 0;
  const std::string text = usd_bucket_json(*bucket);
  auto again = common::json::parse(text);
  check(again.has_value() && common::json::dump(*again) == text);
  auto back = usd_bucket_from_value(*again);
  check(back.has_value() && *back == *bucket);
  return 0;
}
