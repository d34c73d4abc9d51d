/*
 * Draws bytes from the kernel's random source and turns them into a few distinct, sorted
 * positions, passing a failed draw on to the caller.
 */
#include "apps/wallet/app-core/recovery.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace tallwick::app_core::recovery {

Result<uint8_t, std::string> os_random_byte() {
  uint8_t b = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&b, 1, 0);
    if (n == 1) return b;
    // A signal can interrupt the call before a byte arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    return fail(std::string("the operating system's random number generator failed"));
  }
}

Result<std::vector<std::size_t>, std::string> pick_positions(std::size_t n, const RandomByte& random) {
  std::vector<std::size_t> picked;
  const std::size_t want = std::min<std::size_t>(n, 3);
  // With n = 0 nothing is wanted, so the modulo by n is not reached.
  while (picked.size() < want) {
    const uint8_t b = TW_TRY(random());
    const std::size_t candidate = b < n ? b : b % n;
    if (std::find(picked.begin(), picked.end(), candidate) == picked.end()) picked.push_back(candidate);
  }
  std::sort(picked.begin(), picked.end());
  return picked;
}

}  // namespace tallwick::app_core::recovery
