// Clocks and the date text.
#include <cstdio>

#include "core/core.h"
#include "core/text.h"
#include "platform/calendar.h"
#include "platform/clock.h"

constinit std::atomic<vn_wall_clock_fn> vn_wall_clock{vnp_realtime};

namespace {

// Whole units (per_second of them to a second) since 1970.  A clock set
// before 1970 reads as 1970; a count beyond the signed range (nanoseconds
// from 2262 on) stays at its largest value rather than wrap into a wrong one.
int64_t since_1970(int64_t per_second) {
  vnp_wall_time t = vn_wall_clock.load()();
  if (t.seconds < 0) return 0;
  int64_t part = t.nanoseconds / (1000000000 / per_second);
  if (t.seconds > (INT64_MAX - part) / per_second) return INT64_MAX;
  return t.seconds * per_second + part;
}

char* date_text(bool utc) {
  vnp_civil_time t;
  if (!vnp_civil_from_seconds(vnp_time_seconds(), utc, &t)) return vn_text_dup_n("", 0);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
  if (n < 0 || n >= static_cast<int>(sizeof text)) return vn_text_dup_n("", 0);
  return vn_text_dup_n(text, static_cast<size_t>(n));
}

}  // namespace

VN_API int64_t vn_time_monotonic_ns(void) { return vnp_monotonic_ns(); }

VN_API int64_t vn_time_now_ns(void) { return since_1970(1000000000); }

VN_API int64_t vn_time_now_ms(void) { return since_1970(1000); }

VN_API int64_t vn_time_now(void) { return since_1970(1); }

VN_API char* vn_date_now(void) { return date_text(false); }

VN_API char* vn_date_now_utc(void) { return date_text(true); }
