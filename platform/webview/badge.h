// The status badge drawn into the tray icon: a filled disc with a dark ring
// in the lower right corner.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace tallwick::platform::webview {

// Rows of 4-byte RGBA pixels, `width` by `height`. The buffer may be shorter
// than width * height * 4; pixels beyond it are absent.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes pixels;
};

struct BadgeGeometry {
  int64_t radius;
  int64_t ring;
  int64_t centre_x;
  int64_t centre_y;
};

BadgeGeometry badge_geometry(uint32_t width, uint32_t height);

// A copy of `icon` with the badge drawn in.
RgbaImage draw_tray_badge(const RgbaImage& icon);

}  // namespace tallwick::platform::webview
