// Rollback records from the input: a record that checks out is within its
// limits and writes back to a text that reads as the same record.
#include <string_view>

#include "components/wallet-core/keys/rollback_pin.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PinContext ctx;
  ctx.entry = "wallet-mainnet-00000000000000000000000000000000";
  ctx.network = "mainnet";
  ctx.install = "0123456789abcdef0123456789abcdef";
  auto r = rollback_pin::from_json(ctx, std::string_view(reinterpret_cast<const char*>(data), size));
  // Every structural check runs before the MAC, so the fuzzer reaches them
  // all; only a record with the right MAC gets past.
  if (!r) return 0;
  check(r->generations.size() <= 8 && rollback_pin::is_folder_id(r->install));
  for (const auto& [id, tag] : r->tags) check(r->generations.count(id) == 1 && tag.size() == 16);
  auto again = rollback_pin::from_json(ctx, rollback_pin::to_json(ctx, *r));
  check(again.has_value() && *again == *r);
  return 0;
}
