// The software arrow cursor.
#include "window/window.h"

namespace {

// The arrow's width on each of its 20 rows; the first 11 rows are outlined on
// both sides, the tail only on the left.
const uint8_t kArrowWidths[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 7, 7, 5, 5, 3, 3, 1, 1, 0};
constexpr int kOutlinedRows = 11;
constexpr uint32_t kBlack = 0xFF000000u;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

}  // namespace

VN_API int64_t vn_fb_soft_cursor(int64_t x, int64_t y, int64_t color) {
  const vn_window* w = vn_fb_current_window();
  if (!w->open) return -1;
  if (x < -10 || y < -19 || x >= w->width || y >= w->height) return 0;
  const uint32_t fill = color == 0 ? kWhite : kBlack | (static_cast<uint32_t>(color) & 0xFFFFFF);
  const auto put = [w](int64_t px, int64_t py, uint32_t v) {
    if (px >= 0 && py >= 0 && px < w->width && py < w->height) w->pixels[py * w->width + px] = v;
  };
  for (int i = 0; i < 20; i++) {
    const int64_t k = kArrowWidths[i], row = y + i;
    if (k == 0) continue;
    put(x, row, kBlack);
    if (i < kOutlinedRows) put(x + k - 1, row, kBlack);
    for (int64_t c = x + 1; c <= x + k - 2; c++) put(c, row, fill);
  }
  return 0;
}
