// One frame of the gauge: background, separator, an up arrow with the send
// rate and a down arrow with the receive rate, each rate fitted into its
// box.  Layout is in design units of a 148 x 30 window, scaled to the
// framebuffer on every frame.
#include "linkgauge/gauge.h"

namespace {

// Design units: arrows at these x, rate boxes from these x, 47 wide.
constexpr int64_t kUpArrowX = 14, kSendBoxX = 22, kDownArrowX = 84, kReceiveBoxX = 92, kBoxWidth = 47;
constexpr int64_t kTextWeight = 600;
constexpr const char* kFont = "Segoe UI";
constexpr int64_t kMaxTextSize = 512;

int64_t design_to_pixels(const gen_fb_info* info, int64_t x) { return x * info->width / gauge_design_width; }

// Frees the texts of a rate, null ones included.
void free_texts(char* a, char* b, char* c, char* d) {
  gen_free(a);
  gen_free(b);
  gen_free(c);
  gen_free(d);
}

}  // namespace

GEN_FN int64_t gauge_draw(const gen_fb_info* info, const gauge_sampler* sampler, int64_t appearance) {
  int64_t palette[GAUGE_PALETTE_SIZE] = {};
  gauge_palette_for(palette, appearance);
  const int64_t w = info->width, h = info->height;
  if (vn_fb_fill(palette[GAUGE_BACKGROUND]) != 0) return -1;
  // Below 30 pixels of height the separator is 0 wide and not drawn.
  vn_fb_fill_rect(w / 2, h / 4, h / gauge_design_height, h / 2, palette[GAUGE_SEPARATOR]);
  gauge_draw_arrow(info, kUpArrowX, 1, palette[GAUGE_UP_ARROW]);
  if (gauge_draw_rate(info, kSendBoxX, kBoxWidth, sampler->sent_rate, sampler->have_rates, palette[GAUGE_TEXT]) != 0)
    return -1;
  gauge_draw_arrow(info, kDownArrowX, 0, palette[GAUGE_DOWN_ARROW]);
  if (gauge_draw_rate(info, kReceiveBoxX, kBoxWidth, sampler->received_rate, sampler->have_rates,
                      palette[GAUGE_TEXT]) != 0)
    return -1;
  return gen_fb_present_area(0, 0, w, h);
}

GEN_FN int64_t gauge_draw_arrow(const gen_fb_info* info, int64_t design_x, int64_t up, int64_t colour) {
  const int64_t cx = design_to_pixels(info, design_x);
  const int64_t mid = info->height / 2, half = info->height / 6;
  int64_t pen = info->height / gauge_design_height;
  if (pen < 1) pen = 1;
  const int64_t tip = up != 0 ? mid - half : mid + half;
  // The head's width comes from the height: stretched sideways, the arrow
  // keeps its shape.
  gen_fb_line(info, cx, mid - half, cx, mid + half, colour, pen);
  gen_fb_line(info, cx - half, mid, cx, tip, colour, pen);
  gen_fb_line(info, cx + half, mid, cx, tip, colour, pen);
  return 0;
}

GEN_FN int64_t gauge_draw_rate(const gen_fb_info* info, int64_t design_x, int64_t design_width, int64_t rate_bits,
                               int64_t have_rates, int64_t colour) {
  if (have_rates == 0) return gauge_draw_fitted_text(info, design_x, design_width, "-", colour);
  double value = gen_double(rate_bits);
  const char* suffix = " M/s";
  if (value < 0.99995) {
    value *= 1000;
    suffix = " K/s";
  } else if (value >= 999.95) {
    value /= 1000;
    suffix = " G/s";
  }
  if (value > 1e9) value = 1e9;
  // One decimal, rounded half up.
  const int64_t tenths = gen_f64_to_i64(gen_bits(value * 10 + 0.5));
  char* whole = gen_int_to_str(tenths / 10);
  char* fraction = whole != nullptr ? gen_int_to_str(tenths % 10) : nullptr;
  char* number = fraction != nullptr ? gen_str_concat3(whole, ".", fraction) : nullptr;
  char* text = number != nullptr ? gen_str_concat2(number, suffix) : nullptr;
  if (text == nullptr) {
    free_texts(whole, fraction, number, text);
    return -1;
  }
  const int64_t r = gauge_draw_fitted_text(info, design_x, design_width, text, colour);
  free_texts(whole, fraction, number, text);
  return r;
}

GEN_FN int64_t gauge_draw_fitted_text(const gen_fb_info* info, int64_t design_x, int64_t design_width, const char* text,
                                      int64_t colour) {
  const int64_t h = info->height;
  const int64_t left = design_to_pixels(info, design_x);
  const int64_t box = design_to_pixels(info, design_x + design_width) - left;
  int64_t size = h * 14 / gauge_design_height;
  if (size < 1 || box < 1) return 0;
  if (size > kMaxTextSize) size = kMaxTextSize;
  int64_t bounds[4] = {};  // left, top, right, bottom of the ink
  if (gen_fb_text_bounds(text, size, kTextWeight, kFont, bounds) < 0) return -1;
  const int64_t inked = bounds[2] - bounds[0];
  // One proportional step down, not a search: the clip takes any rest.
  if (inked > box) {
    size = size * box / inked;
    if (size < 1) size = 1;
    if (gen_fb_text_bounds(text, size, kTextWeight, kFont, bounds) < 0) return -1;
  }
  const int64_t y = (h - (bounds[3] - bounds[1])) / 2 - bounds[1];
  gen_fb_set_clip(info, left, 0, box, h);
  const int64_t r = gen_fb_text(info, left - bounds[0], y, text, colour, size, kTextWeight, kFont);
  gen_fb_clip = {0, 0, 0, 0, 0};
  return r;
}
