/*
 * Encodes a text with libqrencode and returns it as a square grid of rows, true for a dark module.
 */
#include "apps/wallet/app-core/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tallwick::app_core::qr {

Result<std::vector<std::vector<bool>>, std::string> module_rows(std::string_view text) {
  // Cleared so that a failure below doesn't report an older error; if it is still 0 then, EINVAL
  // stands in.
  errno = 0;
  QRcode* code = nullptr;
  if (text.find('\0') == std::string_view::npos) {
    // A string_view need not end in a NUL, which the C call relies on.
    const std::string z(text);
    code = QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    // The string form stops at a NUL; bytes go as one 8-bit segment.
    code = QRcode_encodeData(static_cast<int>(text.size()),
                             reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  }
  if (!code) return fail(std::string(std::strerror(errno ? errno : EINVAL)));
  std::unique_ptr<QRcode, decltype(&QRcode_free)> owned(code, QRcode_free);
  const int n = code->width;
  std::vector<std::vector<bool>> rows(static_cast<std::size_t>(n),
                                      std::vector<bool>(static_cast<std::size_t>(n)));
  // Modules lie row by row, one byte each; only the lowest bit is the colour.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) rows[y][x] = (code->data[y * n + x] & 1) != 0;
  return rows;
}

}  // namespace tallwick::app_core::qr
