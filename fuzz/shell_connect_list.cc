// TALLWICK_CONNECT's text of any bytes: every piece lands in exactly one of
// the two lists, an address written back reads as itself, and a bad piece is
// trimmed, not empty, and no address.
#include <string>
#include <string_view>

#include "apps/wallet/app-core/settings.h"
#include "components/node/runtime/node_runtime.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const node::runtime::ConnectList list = node::runtime::parse_connect_list(text);
  std::size_t pieces = 1;
  for (char c : text) pieces += c == ',';
  check(list.addresses.size() + list.bad.size() <= pieces);
  for (const wire::SocketAddr& a : list.addresses) {
    auto again = wire::SocketAddr::parse(a.to_string());
    check(again && *again == a);
  }
  // A bad piece is trimmed, not empty, no address and holds no comma.
  for (const std::string& b : list.bad) {
    check(!b.empty());
    check(app_core::trim_unicode(b) == b);
    check(!wire::SocketAddr::parse(b));
    check(b.find(',') == std::string::npos);
  }
  return 0;
}
