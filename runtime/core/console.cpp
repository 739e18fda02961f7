// Console builtins: the say family, reading numbers and lines, the standard
// streams.
//
// Each say call writes its items and line end through the C library's
// standard output stream while holding the stream's own lock, so a line from
// one thread is never split by another's.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "platform/process.h"

namespace {

// The escape sequences around each coloured item.
constexpr char kColorInt[] = "\033[38;5;76m";
constexpr char kColorDouble[] = "\033[38;5;81m";
constexpr char kColorText[] = "\033[38;5;213m";
constexpr char kColorNull[] = "\033[38;5;203m";
constexpr char kColorReset[] = "\033[0m";

// Decisions made once, at the first say call that needs them; the environment
// is read exactly once.
std::atomic<int32_t> g_color_state{VNP_ONCE_NONE};
bool g_color_on;
std::atomic<int32_t> g_flush_state{VNP_ONCE_NONE};
bool g_flush_on;

bool env_first_char_in(const char* name, const char* set, char* first) {
  const char* v = std::getenv(name);
  if (!v || !v[0]) return false;
  *first = v[0];
  return std::strchr(set, v[0]) != nullptr;
}

void put(const char* s, size_t n) { fwrite_unlocked(s, 1, n, stdout); }
void put(const char* s) { put(s, std::strlen(s)); }

void put_colored(const char* color, const char* s, size_t n) {
  bool on = vn_console_color_enabled() != 0;
  if (on) put(color);
  put(s, n);
  if (on) put(kColorReset);
}

// Decimal digits of the magnitude, computed unsigned so that the most
// negative value prints correctly.
size_t format_i64(int64_t value, char* out /* >= 21 bytes */) {
  char tmp[24];
  size_t n = 0;
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    tmp[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag);
  size_t k = 0;
  if (value < 0) out[k++] = '-';
  while (n) out[k++] = tmp[--n];
  return k;
}

void say_text(const char* text) {
  if (!text) {
    put_colored(kColorNull, "(null)", 6);
  } else {
    put_colored(kColorText, text, std::strlen(text));
  }
}

void say_bool(int64_t v) {
  if (v) put_colored(kColorText, "true", 4);
  else put_colored(kColorText, "false", 5);
}

struct StdoutLock {
  StdoutLock() { flockfile(stdout); }
  ~StdoutLock() { funlockfile(stdout); }
};

}  // namespace

int64_t vn_console_color_enabled() {
  if (vnp_once_begin(&g_color_state)) {
    char c = 0;
    if (env_first_char_in("VN_COLOR", "0FNOfno", &c)) g_color_on = false;
    else if (c && std::strchr("1TYty", c)) g_color_on = true;
    else g_color_on = vnp_stdout_is_terminal();
    vnp_once_done(&g_color_state);
  }
  return g_color_on;
}

int64_t vn_say_newline() {
  if (vnp_once_begin(&g_flush_state)) {
    char c = 0;
    g_flush_on = env_first_char_in("VN_STDOUT_FLUSH", "1TtYy", &c);
    vnp_once_done(&g_flush_state);
  }
  putc_unlocked('\n', stdout);
  if (g_flush_on) return fflush_unlocked(stdout);
  return 0;
}

void vn_say_i64(int64_t value) {
  char buf[24];
  size_t n = format_i64(value, buf);
  put_colored(kColorInt, buf, n);
}

void vn_say_f64(double value) {
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%g", value);
  if (n < 0) n = 0;
  if (n > 95) n = 95;
  put_colored(kColorDouble, buf, static_cast<size_t>(n));
}

VN_API int64_t say(int64_t value) {
  StdoutLock lock;
  vn_say_i64(value);
  return vn_say_newline();
}

VN_API int64_t say_f(double value) {
  StdoutLock lock;
  vn_say_f64(value);
  return vn_say_newline();
}

VN_API int64_t say_str(const char* text) {
  StdoutLock lock;
  say_text(text);
  return vn_say_newline();
}

VN_API int64_t say_multi(const int64_t* values, const int64_t* kinds, int64_t count) {
  StdoutLock lock;
  if (values && kinds) {
    for (int64_t i = 0; i < count; i++) {
      if (i) put(" ", 1);
      int64_t v = values[i];
      switch (kinds[i]) {
        case 1: {
          double d;
          std::memcpy(&d, &v, sizeof d);
          vn_say_f64(d);
          break;
        }
        case 2: say_text(reinterpret_cast<const char*>(v)); break;
        case 3: say_bool(v); break;
        default: vn_say_i64(v); break;
      }
    }
  }
  vn_say_newline();
  return 0;
}

VN_API int64_t input_i64() {
  char line[256];
  if (!std::fgets(line, sizeof line, stdin)) return 0;
  const char* p = line;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (*p < '0' || *p > '9') return 0;
  // Accumulate the magnitude; the limit is one more for negative numbers.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t mag = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned d = static_cast<unsigned>(*p - '0');
    if (mag > (limit - d) / 10) return 0;
    mag = mag * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// Lines end at LF, CR or CRLF, as for every other stream.
VN_API char* input_line() { return vn_read_line(stdin); }

VN_API int64_t len(const char* text) { return text ? static_cast<int64_t>(std::strlen(text)) : 0; }

VN_API int64_t vn_color_is_tty_stdout() { return vnp_stdout_is_terminal() ? 1 : 0; }

VN_API void* vn_stdin() { return stdin; }
VN_API void* vn_stdout() { return stdout; }
VN_API void* vn_stderr() { return stderr; }
