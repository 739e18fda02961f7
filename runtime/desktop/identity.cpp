// How the desktop's peers read us: the program's name, and texts between
// UTF-16 and UTF-8 both ways.
#include <cstdlib>
#include <cstring>

#include "core/utf.h"
#include "desktop/backend.h"
#include "platform/dl.h"

char* vnp_utf8_from_utf16(const char16_t* t) {
  size_t n = 0;
  while (t[n] != 0) n++;
  auto* out = static_cast<char*>(malloc(n * 3 + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    uint32_t c;
    i += static_cast<size_t>(vn_utf16_next(t + i, n - i, &c));
    if (vn_utf16_surrogate(c)) c = 0xFFFD;  // a lone one has no UTF-8 form
    o += static_cast<size_t>(vn_utf8_put(c, out + o));
  }
  out[o] = '\0';
  return out;
}

bool vnp_utf16_from_utf8(const char* s, size_t n, char16_t** out, int32_t* length) {
  if (n > INT32_MAX / 2) return false;
  auto* u = static_cast<char16_t*>(malloc((n + 1) * sizeof(char16_t)));
  if (u == nullptr) return false;
  const int64_t k = vn_utf16_from_utf8(s, n, u, n);
  if (k < 0) {
    free(u);
    return false;
  }
  u[k] = 0;
  *out = u;
  *length = static_cast<int32_t>(k);
  return true;
}

const char* vnp_shell_program_name(char* buf, size_t cap) {
  size_t n = vnp_program_path(buf, cap);
  if (n == 0) return "program";
  const char* slash = strrchr(buf, '/');
  return slash != nullptr ? slash + 1 : buf;
}
