// The drawing routines' clip rectangle and the outcodes of line clipping.
#include "linkgauge/gauge.h"

gen_fb_clip_rect gen_fb_clip = {0, 0, 0, 0, 0};

GEN_FN int64_t gen_fb_set_clip(const gen_fb_info* info, int64_t x, int64_t y, int64_t width, int64_t height) {
  if (info == nullptr) return -1;
  gen_fb_clip = {1, 0, 0, 0, 0};
  if (width <= 0 || height <= 0) return 0;
  const int64_t x0 = x > 0 ? x : 0, y0 = y > 0 ? y : 0;
  const int64_t x1 = x + width < info->width ? x + width : info->width;
  const int64_t y1 = y + height < info->height ? y + height : info->height;
  // An empty intersection stays on and all zero: it lets nothing through.
  if (x1 > x0 && y1 > y0) gen_fb_clip = {1, x0, y0, x1 - x0, y1 - y0};
  return 0;
}

GEN_FN int64_t gen_clip_outcode(int64_t x, int64_t y, int64_t xmin, int64_t ymin, int64_t xmax, int64_t ymax) {
  int64_t code = 0;
  if (x < xmin) {
    code += 1;
  } else if (x > xmax) {
    code += 2;
  }
  if (y < ymin) {
    code += 4;
  } else if (y > ymax) {
    code += 8;
  }
  return code;
}
