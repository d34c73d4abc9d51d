// Announcement records from the input: reading and verifying never crash,
// and a record that reads gives signed bytes of the documented length.
#include <array>

#include "components/wallet-core/texts/announcement.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView record(data, size);
  const ByteArray<32> key{};
  (void)announcement::verify(record, key, common::Network::Testnet, 1'800'000'000);
  auto w = announcement::read_wire(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!w) return 0;
  if (auto b = announcement::signed_bytes(*w)) {
    const std::size_t mv = w->min_version ? w->min_version->size() : 0;
    check(b->size() == 20 + 1 + w->network.size() + 8 + 1 + 8 + 8 + 1 + mv + 2 + w->text.size());
  }
  (void)announcement::check_fields(*w);
  return 0;
}
