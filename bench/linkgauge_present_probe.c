/* Preloaded into linkgauge by its benchmark: reports on standard error the
 * monotonic time at which the program's first present returned, then stays
 * out of the way. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

typedef int64_t(__attribute__((ms_abi)) * present_rect_fn)(int64_t, int64_t, int64_t, int64_t);

__attribute__((visibility("default"), ms_abi)) int64_t vn_fb_present_rect(int64_t x, int64_t y, int64_t w, int64_t h) {
  static present_rect_fn real;
  static int reported;
  if (real == NULL) real = (present_rect_fn)dlsym(RTLD_NEXT, "vn_fb_present_rect");
  const int64_t r = real(x, y, w, h);
  if (!reported) {
    reported = 1;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fprintf(stderr, "first-present %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  }
  return r;
}
