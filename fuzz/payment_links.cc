// Payment links from the input: a link that reads is made again from its
// values and reads back to the same values.
#include <string>

#include "components/wallet-core/texts/payment_link.h"
#include "components/wallet-core/texts/scam.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)link::is_payment_link(text);
  auto l = link::read_payment_link("tlwk", text);
  if (!l) return 0;
  if (l->note) (void)scam::find_warnings(*l->note);
  auto made = link::make_payment_link("tlwk", l->address, l->amount, l->note);
  check(made.has_value());
  auto again = link::read_payment_link("tlwk", *made);
  check(again && *again == *l);
  return 0;
}
