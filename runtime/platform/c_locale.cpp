// Number conversions under a "C" numeric locale of the runtime's own.
#include "platform/c_locale.h"

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "platform/sync.h"

namespace {
std::atomic<int32_t> g_state{VNP_ONCE_NONE};
locale_t g_c_numeric = nullptr;

locale_t c_numeric() {
  if (vnp_once_begin(&g_state)) {
    // Only the numeric category matters; the others come from "C" as well.
    g_c_numeric = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    vnp_once_done(&g_state);
  }
  return g_c_numeric;
}
}  // namespace

bool vnp_c_locale_ready() { return c_numeric() != nullptr; }

double vnp_c_strtod(const char* text, char** end) {
  locale_t loc = c_numeric();
  if (!loc) {
    *end = const_cast<char*>(text);
    return 0.0;
  }
  return strtod_l(text, end, loc);
}

int vnp_c_snprintf(char* buffer, size_t size, const char* format, ...) {
  locale_t loc = c_numeric();
  if (!loc) return -1;
  // vsnprintf reads the thread's locale: switch this thread alone, briefly.
  locale_t previous = uselocale(loc);
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  uselocale(previous);
  return n;
}
