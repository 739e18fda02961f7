// Broken-down calendar time of the C library.
#pragma once

#include <cstdint>

struct vnp_civil_time {
  int year, month, day;  // month 1 to 12, day 1 to 31
  int hour, minute, second;
};

// Seconds since 1970 by the C library's clock.
int64_t vnp_time_seconds();

// Converts seconds since 1970 to local time (utc false) or universal time.
// False when the C library cannot represent it.
bool vnp_civil_from_seconds(int64_t seconds, bool utc, vnp_civil_time* out);
