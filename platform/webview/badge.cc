/*
 * Paints a disc and its ring over a copy of an icon. The sizes are worked out first, from the
 * shorter side. Each pixel is then classified by its squared distance from the centre, so the test
 * needs neither square roots nor floating point.
 */
#include "platform/webview/badge.h"

#include <algorithm>

namespace tallwick::platform::webview {

BadgeGeometry badge_geometry(uint32_t width, uint32_t height) {
  const int64_t m = std::min(width, height);
  const int64_t r = m * 22 / 100;
  int64_t t = m / 24;
  if (t < 2) t = 1;
  // The extra 1 turns a size into a last index: width 16 with r = 3 gives centre 12, so the ring
  // ends on column 15.
  return {r, t, int64_t{width} - r - 1, int64_t{height} - r - 1};
}

RgbaImage draw_tray_badge(const RgbaImage& icon) {
  static constexpr uint8_t kFill[4] = {245, 166, 35, 255};
  static constexpr uint8_t kRing[4] = {26, 26, 26, 255};
  RgbaImage out = icon;
  const BadgeGeometry g = badge_geometry(icon.width, icon.height);
  const int64_t inner = (g.radius - g.ring) * (g.radius - g.ring);
  const int64_t outer = g.radius * g.radius;
  for (int64_t y = 0; y < icon.height; ++y) {
    for (int64_t x = 0; x < icon.width; ++x) {
      const int64_t dx = x - g.centre_x, dy = y - g.centre_y;
      const int64_t d2 = dx * dx + dy * dy;
      const uint8_t* colour = d2 <= inner ? kFill : d2 <= outer ? kRing : nullptr;
      if (!colour) continue;
      const uint64_t at = (uint64_t(y) * icon.width + uint64_t(x)) * 4;
      if (at + 4 > out.pixels.size()) continue;
      std::copy(colour, colour + 4, out.pixels.begin() + at);
    }
  }
  return out;
}

}  // namespace tallwick::platform::webview
