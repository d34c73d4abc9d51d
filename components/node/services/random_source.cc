/*
 * Fills buffers from the kernel's getrandom and builds a u64 from whichever source it is given.
 */
#include "components/node/services/random_source.h"

#include <sys/random.h>

#include <cerrno>
#include <optional>

namespace tallwick::node {

bool os_random(std::span<uint8_t> out) {
  std::size_t done = 0;
  // A call may fill only part of the rest or be interrupted by a signal, so it is repeated until
  // the span is full.
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<uint64_t> random_u64(const RandomSource& random) {
  uint8_t b[8];
  if (!random(b)) return std::nullopt;
  uint64_t v = 0;
  // Little-endian: b[0] ends up as the lowest byte.
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

}  // namespace tallwick::node
