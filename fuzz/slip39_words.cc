// Recovery-piece words from the input, one piece per line: a piece that
// parses writes back to words that parse to the same share, and combining
// never fails other than with one of its errors.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/bitcoin/slip39.h"

using namespace tallwick::platform::bitcoin::slip39;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t s = 0; s <= text.size();) {
    const auto e = text.find('\n', s);
    lines.push_back(text.substr(s, e == std::string::npos ? std::string::npos : e - s));
    if (e == std::string::npos) break;
    s = e + 1;
  }
  for (const auto& l : lines) {
    auto share = Share::from_words(l);
    if (!share) continue;
    auto again = Share::from_words(share->to_words());
    check(again && again->to_words() == share->to_words());
    check(tallwick::fuzz::same_bytes(again->value, share->value));
  }
  // Family pieces run PBKDF2 only once every check has passed.
  auto r = combine_pieces(lines);
  check(r || !r.error().text().empty());
  return 0;
}
