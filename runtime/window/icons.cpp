// The generated icons: a window with a title band and a grid (style 0) and
// two arrows (style 1), drawn on a 16 x 16 pattern scaled to the size, and
// the window's own pair of them.
#include <cstdlib>

#include "window/window.h"

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;
constexpr uint32_t kNearWhite = 0xF4F8FF;
constexpr int32_t kBig = 32, kSmall = 16;

int32_t distance(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

// Style 0 at pattern cell (column g, row f): 0 empty, 1 colour a, 2 colour
// b, 3 the title band's near white.
int window_cell(int32_t g, int32_t f) {
  if (g < 2 || g > 13 || f < 1 || f > 14) return 0;
  if (g <= 3 || g >= 12) return 1;
  if (f <= 6) return f >= 3 && f <= 5 ? 3 : 1;
  if (f <= 13) return (f - 7) % 3 == 2 || (g - 4) % 3 == 2 ? 1 : 2;
  return 1;
}

// Style 1: the up arrow in colour a, the down arrow in colour b over it.
int arrows_cell(int32_t g, int32_t f) {
  const int32_t h = distance(g, 4), k = distance(g, 11);
  const bool down = (f >= 3 && f <= 11 && k <= 1) || (f >= 9 && f <= 13 && 11 - f <= k && k <= 13 - f);
  const bool up = (f >= 4 && f <= 12 && h <= 1) || (f >= 2 && f <= 6 && f - 4 <= h && h <= f - 2);
  return down ? 2 : up ? 1 : 0;
}

typedef int (*cell_fn)(int32_t g, int32_t f);
constexpr cell_fn kStyles[] = {window_cell, arrows_cell};

}  // namespace

bool vn_fb_icon_build(vn_image* out, int32_t size, uint32_t color_a, uint32_t color_b, int32_t style) {
  if (size < 1 || size > 256 || style < 0 || style > 1) return false;
  vn_image im{};
  if (!vn_image_ensure(&im, size, size)) return false;
  const uint32_t colors[] = {0, kOpaque | color_a, kOpaque | color_b, kOpaque | kNearWhite};
  for (int32_t j = 0; j < size; j++)
    for (int32_t i = 0; i < size; i++) im.pixels[j * size + i] = colors[kStyles[style](i * 16 / size, j * 16 / size)];
  *out = im;
  return true;
}

VN_API int64_t vn_fb_set_app_icon(const void* pixels, int64_t color_a, int64_t color_b) {
  vn_window* w = vn_fb_current_window();
  if (!w->open || pixels != nullptr) return -1;
  const uint32_t a = static_cast<uint32_t>(color_a) & 0xFFFFFF, b = static_cast<uint32_t>(color_b) & 0xFFFFFF;
  vn_image big{}, small{};
  if (!vn_fb_icon_build(&big, kBig, a, b, 0) || !vn_fb_icon_build(&small, kSmall, a, b, 0)) {
    vn_image_free(&big);
    return -1;
  }
  const vnp_icon_image images[] = {{small.pixels, kSmall}, {big.pixels, kBig}};
  if (!vnp_window_set_icons(w->native, images, 2)) {
    vn_image_free(&big);
    vn_image_free(&small);
    return -1;
  }
  vn_image_free(&w->big_icon);
  vn_image_free(&w->small_icon);
  w->big_icon = big;
  w->small_icon = small;
  return 0;
}
