// The QR rows read back by a real decoder: drawn with the 4-module quiet
// zone the page adds, decoded by libzbar.
#include "apps/wallet/app-core/qr.h"

#include <gtest/gtest.h>
#include <zbar.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace tallwick::app_core::qr {
namespace {

std::optional<std::string> decode(const std::vector<std::vector<bool>>& rows) {
  using namespace zbar;
  constexpr int kScale = 4, kQuiet = 4;
  const int n = static_cast<int>(rows.size());
  const int side = (n + 2 * kQuiet) * kScale;
  std::vector<uint8_t> grey(static_cast<std::size_t>(side * side), 255);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (rows[y][x])
        for (int dy = 0; dy < kScale; ++dy)
          for (int dx = 0; dx < kScale; ++dx)
            grey[static_cast<std::size_t>(((y + kQuiet) * kScale + dy) * side + (x + kQuiet) * kScale + dx)] =
                0;
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, side, side);
  zbar_image_set_data(image, grey.data(), grey.size(), nullptr);
  std::optional<std::string> out;
  if (zbar_scan_image(scanner, image) > 0) {
    const zbar_symbol_t* s = zbar_image_first_symbol(image);
    out = std::string(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return out;
}

TEST(QrRows, DecodeBackToTheText) {
  const std::string texts[] = {
      "rtlwk1qyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqsqf0wgz7",
      "tallwick:ttlwk1qyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqs?amount=1.5&message=rent%20June",
      "A",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto rows = module_rows(t);
    ASSERT_TRUE(rows) << rows.error();
    // Square, a QR side (21 + 4 per version), no quiet zone: the corners
    // are the finder patterns' dark modules.
    const std::size_t n = rows->size();
    EXPECT_EQ((n - 21) % 4, 0u);
    for (const auto& r : *rows) EXPECT_EQ(r.size(), n);
    EXPECT_TRUE((*rows)[0][0] && (*rows)[0][n - 1] && (*rows)[n - 1][0]);
    EXPECT_EQ(decode(*rows), t);
  }
  // The smallest version: one letter fits version 1.
  EXPECT_EQ(module_rows("A")->size(), 21u);
}

TEST(QrRows, ATextTooLongForAnyVersionGivesTheEncodersError) {
  auto rows = module_rows(std::string(8'000, 'x'));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), std::strerror(ERANGE));
}

}  // namespace
}  // namespace tallwick::app_core::qr
