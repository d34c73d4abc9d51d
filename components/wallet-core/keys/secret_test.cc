#include "components/wallet-core/keys/secret.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace tallwick::wallet_core {
namespace {

// The flags of the mapping that holds `p`, from /proc/self/smaps.
std::string flags_at(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}

// A core dump of the process must not hold the secret, whatever size it
// has grown to; the rest of the heap is still dumped.
TEST(SecretBytes, AreKeptOutOfCoreDumps) {
  for (std::size_t n : {1u, 64u, 4096u, 70000u}) {
    SCOPED_TRACE(n);
    SecretBytes s(n);
    const std::string flags = flags_at(s.data());
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  }
  const auto plain = std::make_unique<std::array<uint8_t, 70000>>();
  EXPECT_EQ(flags_at(plain->data()).find(" dd"), std::string::npos);
}

}  // namespace
}  // namespace tallwick::wallet_core
