// The frame clock: microsecond and millisecond time for programs, pacing
// frames to a rate, and waiting for the screen's next frame.
#include "platform/clock.h"
#include "window/window.h"

namespace {

constexpr int64_t kFrequency = 1000000000;  // the monotonic clock counts nanoseconds

}  // namespace

int64_t vn_fb_clock_us() { return vnp_monotonic_ns() / 1000; }

VN_API int64_t vn_fb_time_ms(void) {
  const int64_t ns = vn_time_monotonic_ns();
  return ns < 0 ? ns : ns / 1000000;
}

VN_API int64_t vn_fb_time_us(void) {
  const int64_t ns = vn_time_monotonic_ns();
  return ns < 0 ? ns : ns / 1000;
}

// Sleeps until one frame period has passed since the previous call, to an
// absolute time, so that late wake-ups do not add up over frames.
VN_API int64_t vn_fb_frame_sync(int64_t fps) {
  vn_window* w = vn_fb_current_window();
  if (!w->open) return -1;
  if (fps <= 0) fps = 60;
  if (fps > 1000) fps = 1000;
  const int64_t period = (kFrequency + fps - 1) / fps;
  int64_t now = vnp_monotonic_ns();
  const int64_t previous = w->last_frame_ns != 0 ? w->last_frame_ns : now;
  if (now - previous < period) {
    vnp_sleep_until_ns(previous + period);
    now = vnp_monotonic_ns();
  }
  w->last_frame_ns = now;
  // Whole seconds and the rest apart: elapsed x 1000 alone overflows after
  // a long enough pause.
  const int64_t elapsed = now - previous;
  return elapsed / kFrequency * 1000 + elapsed % kFrequency * 1000 / kFrequency;
}

VN_API int64_t vn_fb_vsync(void) {
  const vn_window* w = vn_fb_current_window();
  if (!w->open) return -1;
  return vnp_window_vsync(w->native) == 0 ? 0 : -1;
}
