// The resource database's Xft.dpi and the XSETTINGS block's strings.
#include "desktop/settings_parse.h"

#include <cstring>

namespace {

// Turns raw settings bytes into one number or one string without reading past the given length.
// The text side walks line by line, matches the name before the colon and hands the rest to a
// strict number reader. The binary side moves one offset over records of varying size, checking
// the room left before each read, and ends at the first match or malformed record. Nothing is kept
// between calls.
bool blank(char c) { return c == ' ' || c == '\t'; }

// A decimal number with an optional fraction, rounded half up; -1 when the
// text is not one (or is out of range).
int32_t rounded_number(const char* p, const char* end) {
  int64_t whole = 0;
  int digits = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++, digits++) {
    whole = whole * 10 + (*p - '0');
    // Stopping here keeps whole far from overflow, however many digits follow.
    if (whole > 9999) return -1;
  }
  bool up = false;
  if (p < end && *p == '.') {
    p++;
    // Only the first fraction digit decides: 96.49 gives 96, 96.5 gives 97 and 0.5 gives 1, while
    // 9999.5 becomes 10000 and is refused below.
    if (p < end && *p >= '0' && *p <= '9') up = *p >= '5';
    for (; p < end && *p >= '0' && *p <= '9'; p++) digits++;
  }
  while (p < end && blank(*p)) p++;
  if (digits == 0 || p != end) return -1;
  whole += up ? 1 : 0;
  return whole >= 1 && whole <= 9999 ? static_cast<int32_t>(whole) : -1;
}

uint32_t card32(const uint8_t* p, bool msb) {
  return msb ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
             : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

uint32_t card16(const uint8_t* p, bool msb) {
  return msb ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
}

// Rounds up to a multiple of four, the block's alignment: 5 gives 8, and 8 stays 8.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

int32_t vnp_xft_dpi_parse(const char* text, size_t length) {
  static const char kName[] = "Xft.dpi";
  int32_t dpi = 0;
  const char* p = text;
  const char* end = text + length;
  while (p != nullptr && p < end) {
    const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = eol != nullptr ? eol : end;
    const char* q = p;
    while (q < line_end && blank(*q)) q++;
    const char* colon = static_cast<const char*>(memchr(q, ':', static_cast<size_t>(line_end - q)));
    if (colon != nullptr) {
      const char* name_end = colon;
      while (name_end > q && blank(name_end[-1])) name_end--;
      if (static_cast<size_t>(name_end - q) == sizeof kName - 1 && memcmp(q, kName, sizeof kName - 1) == 0) {
        const char* v = colon + 1;
        while (v < line_end && blank(*v)) v++;
        const char* v_end = line_end;
        if (v_end > v && v_end[-1] == '\r') v_end--;
        int32_t n = rounded_number(v, v_end);
        // An unreadable value also replaces an earlier good one: 96 and then a line with a word
        // gives 0.
        dpi = n > 0 ? n : 0;
      }
    }
    p = eol != nullptr ? eol + 1 : nullptr;
  }
  return dpi;
}

bool vnp_xsettings_string(const uint8_t* data, size_t length, const char* name, char* out, size_t cap) {
  if (data == nullptr || length < 12 || cap == 0) return false;
  const bool msb = data[0] == 1;
  if (data[0] > 1) return false;
  const uint32_t count = card32(data + 8, msb);
  const size_t want = strlen(name);
  size_t at = 12;
  for (uint32_t i = 0; i < count; i++) {
    // at never passes length, so this subtraction cannot wrap; every later step keeps that true.
    if (length - at < 4) return false;
    const uint8_t type = data[at];
    const size_t name_len = card16(data + at + 2, msb);
    at += 4;
    if (length - at < padded(name_len) + 4) return false;
    const uint8_t* setting_name = data + at;
    at += padded(name_len) + 4;  // the name and the serial of its last change
    size_t value_len = 0;
    const uint8_t* value = nullptr;
    switch (type) {
      case 0: value_len = 4; break;  // integer
      case 2: value_len = 8; break;  // colour
      case 1:
        if (length - at < 4) return false;
        value_len = card32(data + at, msb);
        at += 4;
        value = data + at;
        if (value_len > length - at) return false;
        // The last string may lack its padding, so the padded size counts only where it fits.
        value_len = padded(value_len) <= length - at ? padded(value_len) : value_len;
        break;
      default: return false;
    }
    if (value_len > length - at) return false;
    if (type == 1 && name_len == want && memcmp(setting_name, name, want) == 0) {
      // value_len may include padding by now, so the true length is read again from the four bytes
      // before the text.
      size_t n = card32(value - 4, msb);
      if (n > cap - 1) n = cap - 1;
      memcpy(out, value, n);
      out[n] = '\0';
      return true;
    }
    at += value_len;
  }
  return false;
}
