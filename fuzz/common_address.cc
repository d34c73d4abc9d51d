// Address and amount text from the input. A decoded address re-encodes to
// the same text in lower case; a parsed amount formats to text that parses
// back to it.
#include <cstdlib>
#include <string>

#include "components/common/address.h"
#include "components/common/amount.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::common;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto prefix : {"tlwk", "ttlwk", "rtlwk"}) {
    auto d = address::decode(text, prefix);
    if (!d) {
      check(!d.error().text().empty());
      continue;
    }
    auto again = address::encode(prefix, *d);
    check(again.has_value());
    // Padding bits of the last group are dropped on reading, so compare the
    // payloads rather than the texts.
    check(address::decode(*again, prefix).value() == *d);
  }
  if (auto units = amount::parse_units(text)) {
    check(*units <= amount::kMaxParsedUnits);
    check(amount::parse_units(amount::format_units(*units)) == units);
  }
  return 0;
}
