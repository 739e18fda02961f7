// The link gauge: an always-on-top overlay that shows the send and receive
// rates of the interface carrying the default route, sampled once a second.
//
// Its own routines (gauge_) and the code generator's drawing routines (gen_fb_)
// follow the support code's rules (support/gen.h): 64-bit words, doubles as
// bit patterns, records zeroed in their owner's frame.  Everything outside
// its arithmetic goes through 28 runtime exports.
#pragma once

#include "support/gen.h"
#include "vnrt.h"

// ---- Module constants -------------------------------------------------------

constexpr int64_t gauge_design_width = 148;  // a design x maps to x * width / 148
constexpr int64_t gauge_design_height = 30;  // divides the height for pen, separator and font
constexpr int64_t gauge_sample_interval_us = 1000000;
constexpr int64_t gauge_present_interval_us = 500000;

constexpr const char* gauge_title = "Link Gauge";
constexpr const char* gauge_open_failed = "Cannot open the link gauge on this desktop.";
constexpr int64_t gauge_name_capacity = 800;

// ---- Records ---------------------------------------------------------------

// The framebuffer as the drawing routines see it.
struct gen_fb_info {
  int64_t addr;  // pixel address
  int64_t width, height;
  int64_t pitch;  // bytes per row
  int64_t bpp;    // bits per pixel
};

// The module-level clip of the drawing routines (pixels); all zero is off.
struct gen_fb_clip_rect {
  int64_t enabled, x, y, width, height;
};
extern gen_fb_clip_rect gen_fb_clip;

// What one sample needs of the last one, and the rates on show.
struct gauge_sampler {
  int64_t identity, received, sent;  // the previous sample, compared as signed words
  char name[gauge_name_capacity];    // filled by the runtime, never read
  int64_t last_us;                   // on the vn_fb_time_us clock
  int64_t have_previous;
  int64_t have_rates;
  int64_t received_rate;  // double bits, megabits per second
  int64_t sent_rate;      // double bits, megabits per second
};

// Colours 0xRRGGBB in this order.
enum : int64_t { GAUGE_BACKGROUND, GAUGE_SEPARATOR, GAUGE_TEXT, GAUGE_UP_ARROW, GAUGE_DOWN_ARROW, GAUGE_PALETTE_SIZE };

// ---- The program -------------------------------------------------------------

// The main function: the process exit code (0 quit or window gone, 1 no
// overlay on this desktop, 2 a runtime call failed).
GEN_FN int64_t gauge_main(void);
// One sample into the sampler; 1 when what the window shows must change.
GEN_FN int64_t gauge_sample_rates(gauge_sampler* sampler, int64_t now_us);
GEN_FN int64_t gen_net_interface_sample(int64_t* stats, char* name, int64_t capacity);
GEN_FN int64_t gen_caps_has(int64_t caps, int64_t mask);
// The tick an interval after `tick_us`; one an interval from now when that
// has passed (or there was none yet).
GEN_FN int64_t gauge_next_tick(int64_t tick_us, int64_t interval_us, int64_t now_us);

// ---- Drawing one frame -------------------------------------------------------

GEN_FN int64_t gauge_draw(const gen_fb_info* info, const gauge_sampler* sampler, int64_t appearance);
GEN_FN int64_t* gauge_palette_for(int64_t* destination, int64_t appearance);
GEN_FN int64_t gauge_draw_arrow(const gen_fb_info* info, int64_t design_x, int64_t up, int64_t colour);
GEN_FN int64_t gauge_draw_rate(const gen_fb_info* info, int64_t design_x, int64_t design_width, int64_t rate_bits,
                               int64_t have_rates, int64_t colour);
GEN_FN int64_t gauge_draw_fitted_text(const gen_fb_info* info, int64_t design_x, int64_t design_width, const char* text,
                                      int64_t colour);

// ---- The code generator's drawing routines ------------------------------------

GEN_FN int64_t gen_fb_info_read(gen_fb_info* info);
GEN_FN int64_t gen_fb_set_clip(const gen_fb_info* info, int64_t x, int64_t y, int64_t width, int64_t height);
GEN_FN int64_t gen_clip_outcode(int64_t x, int64_t y, int64_t xmin, int64_t ymin, int64_t xmax, int64_t ymax);
GEN_FN int64_t gen_fb_line(const gen_fb_info* info, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t colour,
                           int64_t pen);
GEN_FN int64_t gen_fb_fill_rect(const gen_fb_info* info, int64_t x, int64_t y, int64_t width, int64_t height,
                                int64_t colour);
GEN_FN int64_t gen_fb_text(const gen_fb_info* info, int64_t x, int64_t y, const char* text, int64_t colour,
                           int64_t size, int64_t weight, const char* font);
GEN_FN int64_t gen_fb_text_bounds(const char* text, int64_t size, int64_t weight, const char* font, int64_t* bounds);
GEN_FN int64_t gen_fb_present_area(int64_t x, int64_t y, int64_t width, int64_t height);
