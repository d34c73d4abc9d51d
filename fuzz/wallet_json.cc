// wallet.json from the input: reading never fails without a text, and a
// file whose settings are cheap enough is taken through opening too (a
// wrong password must be refused, never crash).
#include <string_view>

#include "components/common/json.h"
#include "components/wallet-core/keys/keystore.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The JSON layer on its own: what parses writes back and parses again.
  if (auto v = common::json::parse(text)) {
    auto again = common::json::parse(common::json::dump(*v));
    check(again.has_value() && common::json::dump(*again) == common::json::dump(*v));
  }
  auto file = keystore::parse_file(text);
  if (!file) {
    check(!file.error().text().empty());
    return 0;
  }
  // Bound the work an input may ask for; real files are bounded by the
  // reader's own limits.
  if (file->params.memory_kib > 256 || file->params.iterations > 2 || file->params.parallelism > 2) return 0;
  auto opened = keystore::open_file(*file, "fuzzing password", common::Network::Mainnet);
  if (opened)
    check(opened->entropy.size() >= 16 && opened->entropy.size() <= 32);
  else
    check(!opened.error().text().empty());
  return 0;
}
