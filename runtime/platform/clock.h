// Clocks.  The tick count is the monotonic clock in milliseconds; every
// timeout of the runtime becomes an absolute deadline on it.
#pragma once

#include <cstdint>

int64_t vnp_tick_ms();        // monotonic, milliseconds
int64_t vnp_monotonic_ns();   // monotonic, nanoseconds
int64_t vnp_realtime_ns();    // wall clock since 1970, nanoseconds
void vnp_sleep_ms(int64_t ms);  // plain sleep of the calling thread (0: yield)
