// Swap notes from the input: an opened note has a flag byte the seal can
// write and seals back to the same 80 bytes.
#include "components/wallet-core/keys/swap_note.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Secret<64> seed;
  for (std::size_t i = 0; i < 64; ++i) seed.data()[i] = static_cast<uint8_t>(i);
  uint32_t counter = size > 80 ? data[80] : 0;
  auto terms = swap_note::open_note(ByteView(data, size), seed, common::Network::Testnet, counter);
  if (!terms) return 0;
  check(size == 80 && terms->kind <= 1 && terms->amount < swap_note::kAmountLimit);
  auto again = swap_note::seal_note(*terms, seed, common::Network::Testnet, counter);
  check(again.has_value() && fuzz::same_bytes(*again, ByteView(data, size)));
  return 0;
}
