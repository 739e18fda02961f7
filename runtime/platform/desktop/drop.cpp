// Drops of files: the paths one drag brought, held until the window layer
// has read them.
#include <cstdlib>
#include <cstring>

#include "platform/desktop.h"

// Turns the UTF-8 paths of one drag into NUL-terminated UTF-16 copies, held in one heap record.
// vnp_drop_make sends each path through utf16_of and takes all or none: a single null or malformed
// path discards the whole drop. Readers take the count, then paths by index; those pointers belong
// to the record and die in vnp_drop_finish, which also cleans up a half-built one.
struct vnp_drop {
  int32_t count;
  char16_t** paths;
  int32_t* lengths;
};

namespace {

// Strict UTF-8 to UTF-16: false for anything malformed, overlong, a
// surrogate or beyond U+10FFFF.
bool utf16_of(const char* s, char16_t** out, int32_t* length) {
  const size_t n = strlen(s);
  if (n > INT32_MAX / 2) return false;
  // No byte yields more than one unit (four bytes make two), so n + 1 units hold any text and its
  // terminator.
  auto* u = static_cast<char16_t*>(malloc((n + 1) * sizeof(char16_t)));
  if (u == nullptr) return false;
  int32_t k = 0;
  for (size_t i = 0; i < n;) {
    const auto b = static_cast<uint8_t>(s[i]);
    const int extra = b < 0x80                ? 0
                      : b >= 0xC2 && b < 0xE0 ? 1
                      : b >= 0xE0 && b < 0xF0 ? 2
                      : b >= 0xF0 && b < 0xF5 ? 3
                                              : -1;
    // The lead byte gives the top bits and each continuation byte six more: E2 82 AC goes 0x2,
    // 0x82, 0x20AC.
    uint32_t c = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < n + (extra == 0 ? 1 : 0);
    for (int j = 1; ok && j <= extra; j++) {
      const auto t = static_cast<uint8_t>(s[i + j]);
      ok = (t & 0xC0) == 0x80;
      c = c << 6 | (t & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // ok must be tested first: extra is -1 after a bad lead byte and would index before kMin.
    if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      free(u);
      return false;
    }
    if (c >= 0x10000) {
      u[k++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      u[k++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      u[k++] = static_cast<char16_t>(c);
    }
    i += static_cast<size_t>(extra) + 1;
  }
  u[k] = 0;
  *out = u;
  *length = k;
  return true;
}

}  // namespace

vnp_drop* vnp_drop_make(const char* const* paths, int32_t n) {
  if (paths == nullptr || n < 0) return nullptr;
  auto* d = static_cast<vnp_drop*>(calloc(1, sizeof(vnp_drop)));
  if (d == nullptr) return nullptr;
  d->paths = static_cast<char16_t**>(calloc(static_cast<size_t>(n) + 1, sizeof(char16_t*)));
  d->lengths = static_cast<int32_t*>(calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
  if (d->paths == nullptr || d->lengths == nullptr) {
    vnp_drop_finish(d);
    return nullptr;
  }
  for (int32_t i = 0; i < n; i++) {
    if (paths[i] == nullptr || !utf16_of(paths[i], &d->paths[i], &d->lengths[i])) {
      vnp_drop_finish(d);
      return nullptr;
    }
    // Counted only once converted, so a failure at path i makes vnp_drop_finish free just the i
    // strings before it.
    d->count = i + 1;
  }
  return d;
}

int32_t vnp_drop_count(const vnp_drop* d) { return d != nullptr ? d->count : 0; }

const char16_t* vnp_drop_path(const vnp_drop* d, int32_t index, int32_t* length) {
  if (d == nullptr || index < 0 || index >= d->count) return nullptr;
  *length = d->lengths[index];
  return d->paths[index];
}

void vnp_drop_finish(vnp_drop* d) {
  if (d == nullptr) return;
  for (int32_t i = 0; i < d->count; i++) free(d->paths[i]);
  free(d->paths);
  free(d->lengths);
  free(d);
}
