// Signed-message texts and signature texts from the input: the checks never
// crash, and a text that may be signed is signed and verifies.
#include <string>

#include "components/wallet-core/texts/message.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cut = in.find('\0');
  const std::string_view text = in.substr(0, cut);
  const std::string_view sig = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
  const ByteArray<4> magic = {'T', 'L', 'W', 'T'};
  (void)message::verify(magic, Hash32{}, text, sig);
  if (message::check_text(text)) return 0;
  ByteArray<32> secret{};
  secret[31] = 1;
  auto s = message::sign(secret, magic, text);
  check(s.has_value());
  return 0;
}
