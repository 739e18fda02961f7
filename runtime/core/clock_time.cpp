// Clocks and the date text.
#include <cstdio>

#include "core/core.h"
#include "core/text.h"
#include "platform/calendar.h"
#include "platform/clock.h"

VN_API int64_t vn_time_monotonic_ns(void) { return vnp_monotonic_ns(); }

// A clock set before 1970 reads as 1970.
VN_API int64_t vn_time_now_ns(void) {
  int64_t ns = vnp_realtime_ns();
  return ns > 0 ? ns : 0;
}

VN_API int64_t vn_time_now_ms(void) { return vn_time_now_ns() / 1000000; }

VN_API int64_t vn_time_now(void) { return vn_time_now_ns() / 1000000000; }

namespace {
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

VN_API char* vn_date_now(void) { return date_text(false); }

VN_API char* vn_date_now_utc(void) { return date_text(true); }
