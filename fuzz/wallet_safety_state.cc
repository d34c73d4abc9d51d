// The safety state's text from the input: what reads writes a text that
// reads back to the same state and writes the same text again.
#include "components/wallet-core/safety/state.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core::safety;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = SafetyState::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  const std::string text = state->to_json();
  auto back = SafetyState::from_json(text);
  check(back.has_value() && *back == *state);
  check(back->to_json() == text);
  check(common::json::dump(common::json::parse(text).value()) == text);
  return 0;
}
