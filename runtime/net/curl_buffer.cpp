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

size_t vn_http_stream_header_line(vn_growth_buffer* head, int64_t version, int32_t* status, int32_t* complete,
                                  const char* data, size_t size, size_t count) {
  size_t n = 0;
  if (__builtin_mul_overflow(size, count, &n)) {
    head->error = -5;
    return 0;
  }
  if (*complete) return n;  // trailers
  if (n >= 5 && memcmp(data, "HTTP/", 5) == 0) {
    // libcurl writes "HTTP/2 200" and "HTTP/3 200": the digit is the version.
    if (n < 10 || data[5] != static_cast<char>('0' + version) || data[6] != ' ') {
      head->error = -6;
      return 0;
    }
    int32_t code = 0;
    for (int i = 7; i < 10; i++) {
      if (data[i] < '0' || data[i] > '9') {
        head->error = -4;
        return 0;
      }
      code = code * 10 + (data[i] - '0');
    }
    *status = code;
    head->length = 0;  // an interim head is dropped for the next
    if (head->data != nullptr) head->data[0] = '\0';
  }
  if (append(head, data, size, count) != n) return 0;
  // Interim 1xx heads keep collecting.
  if (n == 2 && data[0] == '\r' && data[1] == '\n' && *status >= 200) *complete = 1;
  return n;
}
