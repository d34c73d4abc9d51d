// swaps.sealed from the input: opening never crashes, whatever the bytes;
// what opens seals again and opens to the same content.
#include <filesystem>
#include <fstream>

#include "components/wallet-core/ledger/swap_notes.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

namespace {

// The static local creates the scratch folder on the first call only, so later inputs in the same
// process reuse it.
const std::filesystem::path& folder() {
  static const fuzz::ScratchDir dir("tw-fuzz-swaps");
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteArray<64> seed{};
  for (std::size_t i = 0; i < 64; ++i) seed[i] = static_cast<uint8_t>(3 * i);
  static const store::KeySet keys(seed, common::Network::Regtest);
  static const FileKey key = ledger::swap_records_key(folder(), keys).value();
  {
    // The inner block closes the stream, which flushes it, before the file is opened by path
    // below; truncation drops whatever the previous input left there.
    std::ofstream out(key.path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto opened = at_rest::open_sealed_file(key);
  if (!opened || !*opened) return 0;
  // Copied out because the next step seals over the same file, and the second opening is compared
  // with these bytes.
  const Bytes content((*opened)->data(), (*opened)->data() + (*opened)->size());
  check(at_rest::seal_to_file(key, content).has_value());
  auto again = at_rest::open_sealed_file(key);
  check(again && *again && fuzz::same_bytes((*again)->view(), content));
  return 0;
}
