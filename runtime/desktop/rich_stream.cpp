// The stream callbacks the rich edit's streaming messages are driven with:
// reading from memory, and writing into a buffer with a bound.
#include <cstdlib>
#include <cstring>

#include "desktop/rich_doc.h"

uint32_t vn_fb_stream_read_memory(uintptr_t cookie, uint8_t* bytes, int32_t count, int32_t* done) {
  auto* s = reinterpret_cast<vn_fb_memory_stream*>(cookie);
  int64_t n = count < 0 ? 0 : count;
  if (n > s->left) n = s->left;
  if (n > 0) memcpy(bytes, s->at, static_cast<size_t>(n));
  s->at += n;
  s->left -= n;
  *done = static_cast<int32_t>(n);
  return 0;
}

uint32_t vn_fb_stream_write_bounded(uintptr_t cookie, uint8_t* bytes, int32_t count, int32_t* done) {
  auto* o = reinterpret_cast<vn_fb_bounded_out*>(cookie);
  *done = 0;
  if (count < 0) return 1;
  int32_t n = count;
  // The terminating NUL of the last chunk is not part of the document.
  if (n > 0 && bytes[n - 1] == 0) n--;
  if (n > o->capacity - o->written) {
    o->overflow = true;
    return 1;
  }
  if (o->buffer != nullptr && n > 0) memcpy(o->buffer + o->written, bytes, static_cast<size_t>(n));
  o->written += n;
  *done = count;
  return 0;
}
