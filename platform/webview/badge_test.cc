#include "platform/webview/badge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallwick::platform::webview {
namespace {

constexpr uint8_t kBase[4] = {1, 2, 3, 4};

RgbaImage plain(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, {}};
  for (uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), kBase, kBase + 4);
  return img;
}

// 'F' fill, 'R' ring, '.' unchanged.
char cell(const RgbaImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 4];
  if (p[0] == 245 && p[1] == 166 && p[2] == 35 && p[3] == 255) return 'F';
  if (p[0] == 26 && p[1] == 26 && p[2] == 26 && p[3] == 255) return 'R';
  if (std::equal(p, p + 4, kBase)) return '.';
  return '?';
}

std::vector<std::string> picture(const RgbaImage& img) {
  std::vector<std::string> rows;
  for (uint32_t y = 0; y < img.height; ++y) {
    std::string row;
    for (uint32_t x = 0; x < img.width; ++x) row += cell(img, x, y);
    rows.push_back(row);
  }
  return rows;
}

// Worked out by hand. 16 px: r = 3, t = 1, centre (12, 12): fill d² <= 4,
// ring 4 < d² <= 9. 22 px: r = 4, t = 1, centre (17, 17): fill d² <= 9,
// ring 9 < d² <= 16. Only the lower right corner is drawn.
TEST(TrayBadge, MatchesTheHandDrawnTables) {
  const std::vector<std::string> want16 = {
      "................", "................", "................", "................",
      "................", "................", "................", "................",
      "................", "............R...", "..........RRFRR.", "..........RFFFR.",
      ".........RFFFFFR", "..........RFFFR.", "..........RRFRR.", "............R...",
  };
  EXPECT_EQ(picture(draw_tray_badge(plain(16, 16))), want16);

  std::vector<std::string> want22(22, std::string(22, '.'));
  want22[13] = ".................R....";
  want22[14] = "...............RRFRR..";
  want22[15] = "..............RFFFFFR.";
  want22[16] = "..............RFFFFFR.";
  want22[17] = ".............RFFFFFFFR";
  want22[18] = "..............RFFFFFR.";
  want22[19] = "..............RFFFFFR.";
  want22[20] = "...............RRFRR..";
  want22[21] = ".................R....";
  EXPECT_EQ(picture(draw_tray_badge(plain(22, 22))), want22);
}

// For every size: the geometry by hand, and every pixel placed by its squared
// distance from the centre.
TEST(TrayBadge, EverySizeFollowsTheDistanceRule) {
  struct Case {
    uint32_t size;
    BadgeGeometry want;
  };
  const Case cases[] = {
      {16, {3, 1, 12, 12}}, {22, {4, 1, 17, 17}},  {24, {5, 1, 18, 18}},
      {32, {7, 1, 24, 24}}, {64, {14, 2, 49, 49}},
  };
  for (const Case& c : cases) {
    const BadgeGeometry g = badge_geometry(c.size, c.size);
    EXPECT_EQ(g.radius, c.want.radius) << c.size;
    EXPECT_EQ(g.ring, c.want.ring) << c.size;
    EXPECT_EQ(g.centre_x, c.want.centre_x) << c.size;
    EXPECT_EQ(g.centre_y, c.want.centre_y) << c.size;
    const RgbaImage out = draw_tray_badge(plain(c.size, c.size));
    const int64_t inner = (g.radius - g.ring) * (g.radius - g.ring), outer = g.radius * g.radius;
    for (uint32_t y = 0; y < c.size; ++y) {
      for (uint32_t x = 0; x < c.size; ++x) {
        const int64_t dx = int64_t(x) - g.centre_x, dy = int64_t(y) - g.centre_y, d2 = dx * dx + dy * dy;
        const char want = d2 <= inner ? 'F' : d2 <= outer ? 'R' : '.';
        ASSERT_EQ(cell(out, x, y), want) << c.size << " px at " << x << "," << y;
      }
    }
  }
}

TEST(TrayBadge, NonSquareIconsAndShortBuffers) {
  // 64 by 32: m = 32, so r = 7 and the centre sits 8 pixels in from each
  // edge, at column 56 and row 24.
  const BadgeGeometry g = badge_geometry(64, 32);
  EXPECT_EQ(g.radius, 7);
  EXPECT_EQ(g.centre_x, 56);
  EXPECT_EQ(g.centre_y, 24);

  // Pixels beyond a buffer that is shorter than the size says are skipped.
  RgbaImage img = plain(16, 16);
  img.pixels.resize(13 * 16 * 4);
  const RgbaImage out = draw_tray_badge(img);
  ASSERT_EQ(out.pixels.size(), img.pixels.size());
  EXPECT_EQ(cell(out, 12, 12), 'F');
  EXPECT_EQ(cell(out, 12, 9), 'R');
  EXPECT_EQ(img.pixels[0], kBase[0]);  // the original is left alone
}

}  // namespace
}  // namespace tallwick::platform::webview
