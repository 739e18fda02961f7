// Calendar time from the C library's reentrant conversions.
#include "platform/calendar.h"

#include <time.h>

int64_t vnp_time_seconds() { return static_cast<int64_t>(time(nullptr)); }

bool vnp_civil_from_seconds(int64_t seconds, bool utc, vnp_civil_time* out) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  // The reentrant forms keep no shared result, so no lock is needed around them.
  if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) return false;
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  return true;
}
