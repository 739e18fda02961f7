// Drops of files: the paths one drag brought, held until the window layer
// has read them.
#include <cstdlib>
#include <cstring>

#include "desktop/backend.h"

// Turns a dropped URI list or a plain array of UTF-8 paths into an owned list of UTF-16 paths.
// Either builder allocates zeroed arrays and raises the count only after a path has been
// converted, so the first count slots are the ones that readers may index and the release must
// free. Callers read by index and end with vnp_drop_finish, which the builders also use to undo a
// partial result. Switching a window's acceptance of drops goes separately to the desktop backend.
struct vnp_drop {
  int32_t count;
  char16_t** paths;
  int32_t* lengths;
};

namespace {

// Setting bit 0x20 folds A-F onto a-f, so one range test serves both cases; -1 marks a non-digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool same_ascii(const char* a, size_t n, const char* b) {
  if (strlen(b) != n) return false;
  for (size_t i = 0; i < n; i++)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// One URI of the list: its decoded local path into `out` (NUL-terminated),
// or false when it names no local file.
bool file_path(const char* uri, size_t n, const char* host, char* out) {
  if (n < 7 || !same_ascii(uri, 7, "file://")) return false;
  const char* p = uri + 7;
  const char* end = uri + n;
  const char* slash = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(end - p)));
  if (slash == nullptr) return false;
  const size_t host_length = static_cast<size_t>(slash - p);
  if (host_length != 0 && !same_ascii(p, host_length, "localhost") &&
      (host == nullptr || !same_ascii(p, host_length, host)))
    return false;
  size_t k = 0;
  for (const char* c = slash; c < end; c++) {
    char b = *c;
    if (b == '%') {
      // Both digits must lie inside the URI, so one ending in %4 is refused. For %2F, hi is 2 and
      // lo is 15, giving 0x2F, a slash.
      const int hi = c + 2 < end ? hex_value(c[1]) : -1, lo = c + 2 < end ? hex_value(c[2]) : -1;
      if (hi < 0 || lo < 0) return false;
      b = static_cast<char>(hi << 4 | lo);
      c += 2;
    }
    if (b == '\0') return false;  // a path cannot hold one
    out[k++] = b;
  }
  out[k] = '\0';
  return true;
}

}  // namespace

vnp_drop* vnp_drop_from_uri_list(const char* data, size_t size, const char* host) {
  if (data == nullptr || size > size_t{INT32_MAX} / 2) return nullptr;
  auto* d = static_cast<vnp_drop*>(calloc(1, sizeof(vnp_drop)));
  // One buffer serves every line: decoding never lengthens a URI, so size bytes and the NUL are
  // enough.
  char* path = static_cast<char*>(malloc(size + 1));
  size_t lines = 1;
  // Newlines plus one bound the number of paths, comments and blank lines included, so the arrays
  // never need to grow.
  for (size_t i = 0; i < size; i++) lines += data[i] == '\n';
  if (d != nullptr) {
    d->paths = static_cast<char16_t**>(calloc(lines, sizeof(char16_t*)));
    d->lengths = static_cast<int32_t*>(calloc(lines, sizeof(int32_t)));
  }
  if (d == nullptr || path == nullptr || d->paths == nullptr || d->lengths == nullptr) {
    free(path);
    vnp_drop_finish(d);
    return nullptr;
  }
  for (size_t at = 0; at < size;) {
    const char* nl = static_cast<const char*>(memchr(data + at, '\n', size - at));
    size_t n = (nl != nullptr ? static_cast<size_t>(nl - data) : size) - at;
    const char* line = data + at;
    // Advances by the length before the CR is trimmed. A last line without a newline moves past
    // size and ends the loop.
    at += n + 1;
    if (n > 0 && line[n - 1] == '\r') n--;
    if (n == 0 || line[0] == '#' || !file_path(line, n, host, path)) continue;
    // A line that fails to convert leaves the count alone, so the next path takes its slot.
    if (vnp_utf16_from_utf8(path, strlen(path), &d->paths[d->count], &d->lengths[d->count])) d->count++;
  }
  free(path);
  if (d->count == 0) {
    vnp_drop_finish(d);
    return nullptr;
  }
  return d;
}

vnp_drop* vnp_drop_make(const char* const* paths, int32_t n) {
  if (paths == nullptr || n < 0) return nullptr;
  auto* d = static_cast<vnp_drop*>(calloc(1, sizeof(vnp_drop)));
  if (d == nullptr) return nullptr;
  // The extra element keeps the request above zero bytes when n is 0; an empty drop is a valid
  // result here, unlike from a URI list.
  d->paths = static_cast<char16_t**>(calloc(static_cast<size_t>(n) + 1, sizeof(char16_t*)));
  d->lengths = static_cast<int32_t*>(calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
  if (d->paths == nullptr || d->lengths == nullptr) {
    vnp_drop_finish(d);
    return nullptr;
  }
  for (int32_t i = 0; i < n; i++) {
    // One null or unconvertible path fails the whole drop.
    if (paths[i] == nullptr || !vnp_utf16_from_utf8(paths[i], strlen(paths[i]), &d->paths[i], &d->lengths[i])) {
      vnp_drop_finish(d);
      return nullptr;
    }
    d->count = i + 1;
  }
  return d;
}

int32_t vnp_drop_count(const vnp_drop* d) { return d != nullptr ? d->count : 0; }

const char16_t* vnp_drop_path(const vnp_drop* d, int32_t index, int32_t* length) {
  // On a bad index the caller's length is left unwritten.
  if (d == nullptr || index < 0 || index >= d->count) return nullptr;
  *length = d->lengths[index];
  return d->paths[index];
}

bool vnp_drop_accept(vnp_hwnd hwnd, bool on) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return false;
  const vnp_desktop_backend* b = vnp_desk_backend();
  // A child window or a backend without this entry is passed over, yet the call still returns
  // true.
  if (b->drop_accept != nullptr && w->parent == nullptr) b->drop_accept(w, on);
  return true;
}

void vnp_drop_finish(vnp_drop* d) {
  if (d == nullptr) return;
  for (int32_t i = 0; i < d->count; i++) free(d->paths[i]);
  free(d->paths);
  free(d->lengths);
  free(d);
}
