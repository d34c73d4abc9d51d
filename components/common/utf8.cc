#include "components/common/utf8.h"

namespace tallwick::common::utf8 {

std::optional<std::size_t> count_scalars(ByteView b) {
  std::size_t n = 0, i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    std::size_t len;
    uint32_t cp, min;
    if (c < 0x80) {
      ++i;
      ++n;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (b.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b[i + k] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    i += len;
    ++n;
  }
  return n;
}

}  // namespace tallwick::common::utf8
