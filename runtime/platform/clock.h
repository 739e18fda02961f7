// Clocks.  The tick count is the monotonic clock in milliseconds; every
// timeout of the runtime becomes an absolute deadline on it.
#pragma once

#include <cstdint>

int64_t vnp_tick_ms();       // monotonic, milliseconds
int64_t vnp_monotonic_ns();  // monotonic, nanoseconds
// The wall clock since 1970 as whole seconds (negative before 1970) and the
// nanoseconds into that second (0 to 999,999,999): kept apart, since one
// signed nanosecond count runs out in 2262.
struct vnp_wall_time {
  int64_t seconds;
  int64_t nanoseconds;
};
vnp_wall_time vnp_realtime();
void vnp_sleep_ms(int64_t ms);  // plain sleep of the calling thread (0: yield)
// Sleeps the calling thread until the monotonic clock reads `ns`, signals
// notwithstanding (an absolute wake-up time does not drift over frames).
void vnp_sleep_until_ns(int64_t ns);
