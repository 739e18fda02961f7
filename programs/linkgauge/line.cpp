// A thick line: clipped to the drawing window widened by half the pen
// (Cohen-Sutherland), then stepped with Bresenham, stamping a pen-sized
// square at every point.
#include "linkgauge/gauge.h"

namespace {

// The outcode bits.
enum : int64_t { LEFT = 1, RIGHT = 2, ABOVE = 4, BELOW = 8 };
// A line that has not settled after this many moves is reported, not drawn.
constexpr int64_t kClipSteps = 16;

int64_t step_towards(int64_t from, int64_t to) { return from < to ? 1 : -1; }
int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

}  // namespace

GEN_FN int64_t gen_fb_line(const gen_fb_info* info, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t colour,
                           int64_t pen) {
  if (info == nullptr || info->addr == 0) return -1;
  if (pen < 1) pen = 1;
  if (pen > 32) pen = 32;
  int64_t xmin = 0, ymin = 0, xmax = info->width - 1, ymax = info->height - 1;
  if (gen_fb_clip.enabled != 0) {
    xmin = gen_fb_clip.x;
    ymin = gen_fb_clip.y;
    xmax = gen_fb_clip.x + gen_fb_clip.width - 1;
    ymax = gen_fb_clip.y + gen_fb_clip.height - 1;
  }
  if (xmax < xmin || ymax < ymin) return 0;
  // The pen reaches half its width beyond the points it is stamped at.
  xmin -= pen / 2;
  ymin -= pen / 2;
  xmax += pen / 2;
  ymax += pen / 2;

  for (int64_t steps = 0;; steps++) {
    const int64_t c0 = gen_clip_outcode(x0, y0, xmin, ymin, xmax, ymax);
    const int64_t c1 = gen_clip_outcode(x1, y1, xmin, ymin, xmax, ymax);
    if ((c0 | c1) == 0) break;
    if ((c0 & c1) != 0) return 0;  // wholly on the outside of one edge
    if (steps == kClipSteps) return -2;
    const int64_t c = c0 != 0 ? c0 : c1;
    int64_t x, y;
    if ((c & (ABOVE | BELOW)) != 0) {
      y = (c & ABOVE) != 0 ? ymin : ymax;
      if (y1 == y0) return 0;
      x = x0 + (x1 - x0) * (y - y0) / (y1 - y0);
    } else {
      x = (c & RIGHT) != 0 ? xmax : xmin;
      if (x1 == x0) return 0;
      y = y0 + (y1 - y0) * (x - x0) / (x1 - x0);
    }
    if (c0 != 0) {
      x0 = x;
      y0 = y;
    } else {
      x1 = x;
      y1 = y;
    }
  }

  const int64_t dx = magnitude(x1 - x0), dy = -magnitude(y1 - y0);
  const int64_t sx = step_towards(x0, x1), sy = step_towards(y0, y1);
  int64_t error = dx + dy;
  for (int64_t i = 0; i < info->width + info->height + 2; i++) {
    gen_fb_fill_rect(info, x0 - pen / 2, y0 - pen / 2, pen, pen, colour);
    if (x0 == x1 && y0 == y1) break;
    const int64_t e2 = 2 * error;
    if (e2 >= dy) {
      error += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      error += dx;
      y0 += sy;
    }
  }
  return 0;
}
