// Bech32 text from the input: whatever decodes must encode back to the same
// text in lower case, and a decoded segwit address must re-encode too.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/bitcoin/bech32.h"

using namespace tallwick::platform::bitcoin::bech32;
using tallwick::fuzz::check;

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = decode(text, 1023);
  if (d) {
    auto again = encode(d.value->encoding, d.value->hrp, d.value->data);
    check(again && *again == lower(text));
    check(!decode(text, text.size() - 1));
  }
  for (auto hrp : {"bc", "tb", "ltc"}) {
    auto s = decode_segwit(hrp, text);
    if (!s) continue;
    auto again = encode_segwit(hrp, s->version, s->program);
    check(again && *again == lower(text));
  }
  return 0;
}
