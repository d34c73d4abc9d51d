// safety.json containers from the input: nothing forged opens under a fixed
// key, and a state read from its text and sealed again opens to the same
// state.
#include "components/wallet-core/safety/file.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using namespace tallwick::wallet_core::safety;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SafetyContext ctx =
      SafetyContext::make("/nonexistent", Secret<64>(ByteArray<64>{7}), common::Network::Testnet);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto opened = open_text(ctx, text);
  check(!opened || opened.error().kind == SafetyError::Kind::FileDamaged);
  // The input as a state's text: what reads seals and opens again unchanged.
  auto state = SafetyState::from_json(text);
  if (!state) return 0;
  const std::string sealed = seal_text(ctx, state->to_json()).value();
  auto back = open_text(ctx, sealed);
  check(back.has_value() && *back == *state);
  return 0;
}
