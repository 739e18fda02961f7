// The buffers a transfer collects its response into, and libcurl's write
// and header callbacks that fill them.
#include <cstdlib>
#include <cstring>

#include "net/net.h"

namespace {

// Appends size x count bytes: the count, or 0 with the error set (libcurl
// then ends the transfer with a write error, reported as this error).
size_t append(vn_growth_buffer* b, const char* data, size_t size, size_t count) {
  size_t n = 0;
  if (__builtin_mul_overflow(size, count, &n) || n > static_cast<uint64_t>(INT64_MAX)) {
    b->error = -5;
    return 0;
  }
  if (n == 0) return 0;
  const auto len = static_cast<int64_t>(n);
  if (b->limit - b->length < len) {
    b->error = -5;
    return 0;
  }
  const int64_t need = b->length + len + 1;
  if (b->capacity < need) {
    int64_t cap = b->capacity > 0 ? b->capacity * 2 : 256;
    if (cap < need) cap = need;
    if (cap > b->limit + 1) cap = b->limit + 1;
    auto* grown = static_cast<char*>(realloc(b->data, static_cast<size_t>(cap)));
    if (grown == nullptr) {
      b->error = -1;
      return 0;
    }
    b->data = grown;
    b->capacity = cap;
  }
  memcpy(b->data + b->length, data, n);
  b->length += len;
  b->data[b->length] = '\0';
  return n;
}

}  // namespace

size_t vn_http_body_callback(char* data, size_t size, size_t count, void* buffer) {
  return append(static_cast<vn_growth_buffer*>(buffer), data, size, count);
}

size_t vn_http_header_callback(char* data, size_t size, size_t count, void* buffer) {
  auto* b = static_cast<vn_growth_buffer*>(buffer);
  // Each status line starts a head: interim 1xx heads are dropped.
  size_t n = 0;
  if (!__builtin_mul_overflow(size, count, &n) && n >= 5 && memcmp(data, "HTTP/", 5) == 0) {
    b->length = 0;
    if (b->data != nullptr) b->data[0] = '\0';
  }
  return append(b, data, size, count);
}
