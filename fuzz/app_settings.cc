// The settings documents from the input, read as connection.json,
// preferences.json and updates.json: a document that reads is written again
// and reads back to the same record, and a connection record that passes the
// check passes it again unchanged.
#include <string>

#include "apps/wallet/app-core/settings.h"
#include "apps/wallet/app-core/updates.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick::app_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = connection::parse(text)) {
    auto again = connection::parse(connection::document(*c));
    check(again && *again == *c);
    if (auto checked = connection::check_settings(*c)) {
      auto twice = connection::check_settings(*checked);
      check(twice && *twice == *checked);
      check(checked->nodes.size() <= kMaxNodes);
    }
  }
  if (auto p = preferences::parse(text)) {
    auto again = preferences::parse(preferences::document(*p));
    check(again && *again == *p);
  }
  (void)updates::parse_file(text);
  return 0;
}
