// The program's main function: open the overlay, then sample once a second,
// redraw when something shown changed, present the translucent glass twice
// a second, and sleep until the next deadline or input.  Samples and
// presents keep to ticks a whole interval apart, so that a steady state
// wakes once a second (twice with the glass).
#include "linkgauge/gauge.h"

namespace {

// The overlay's notification-area icon: a middle-button release quits.  Its
// context-menu request never reaches the program: the runtime shows the
// overlay's menu instead, whose Exit closes the window.
constexpr int64_t kTrayEvent = 16, kTrayMiddleRelease = 2;
// The two low bits of the capability word: 1 for this window layer.
constexpr int64_t kCapsKindMask = 3, kCapsHostWindowing = 1, kCapsTray = 0x800;

int64_t fail(int64_t code) {
  vn_fb_close();
  return code;
}

}  // namespace

GEN_FN int64_t gauge_next_tick(int64_t tick_us, int64_t interval_us, int64_t now_us) {
  const int64_t next = tick_us + interval_us;
  return tick_us <= 0 || next <= now_us ? now_us + interval_us : next;
}

GEN_FN int64_t gen_caps_has(int64_t caps, int64_t mask) {
  return mask > 0 && (mask & kCapsKindMask) == 0 && (caps & mask) == mask ? 1 : 0;
}

GEN_FN int64_t gauge_main(void) {
  gen_module_init();
  if (vn_fb_init_overlay(gauge_title, gauge_design_width, gauge_design_height) != 0) {
    gen_print_str_line(gauge_open_failed);
    return 1;
  }
  const int64_t caps = vn_fb_desktop_caps();
  // Another window layer may need the icon asked for; this one gives the
  // overlay its own.
  if ((caps & kCapsKindMask) != kCapsHostWindowing && gen_caps_has(caps, kCapsTray) != 0) vn_fb_tray(gauge_title, 1);

  gen_fb_info info = {0, 0, 0, 0, 0};
  gen_fb_info_read(&info);
  gauge_sampler sampler = {};
  int64_t next_sample_us = 0, next_present_us = 0, dirty = 1, appearance = -1;
  int64_t event[7];

  for (;;) {
    if (vn_fb_is_open() == 0) return fail(0);
    vn_fb_pump_events();
    if (vn_fb_is_open() == 0) return fail(0);
    memset(event, 0, sizeof event);
    while (vn_fb_poll_event(event, 7) == 1)
      if (event[0] == kTrayEvent && event[1] == kTrayMiddleRelease) return fail(0);

    const int64_t resized = vn_fb_sync_resize();
    if (resized < 0) return fail(2);
    if (resized > 0) {
      gen_fb_info_read(&info);
      dirty = 1;
    }

    const int64_t now = vn_fb_time_us();
    if (now < 0) return fail(2);
    if (now >= next_sample_us) {
      const int64_t a = vn_fb_overlay_appearance();
      if (a < 0) return fail(2);
      if (a != appearance) {
        appearance = a;
        dirty = 1;
      }
      if (gauge_sample_rates(&sampler, now) != 0) dirty = 1;
      next_sample_us = gauge_next_tick(next_sample_us, gauge_sample_interval_us, now);
    }
    if (dirty != 0) {
      if (gauge_draw(&info, &sampler, appearance) != 0) return fail(2);
      dirty = 0;
      // Half an interval after the sample's tick, so that every other
      // present of the glass shares a sample's wake.
      next_present_us = gauge_next_tick(next_sample_us - gauge_sample_interval_us, gauge_present_interval_us, now);
    }

    int64_t wake_us = next_sample_us;
    // The translucent glass follows what lies below it; opaque and high
    // contrast frames change only when redrawn.
    if (appearance == 0 || appearance == 1) {
      if (now >= next_present_us) {
        if (gen_fb_present_area(0, 0, info.width, info.height) != 0) return fail(2);
        next_present_us = gauge_next_tick(next_present_us, gauge_present_interval_us, now);
      }
      if (next_present_us < wake_us) wake_us = next_present_us;
    }

    const int64_t now2 = vn_fb_time_us();
    if (now2 < 0) return fail(2);
    if (now2 < wake_us && vn_fb_wait_events_ms((wake_us - now2 + 999) / 1000) < 0) return fail(2);
  }
}
