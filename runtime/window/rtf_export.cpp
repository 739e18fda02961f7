// The export's length protocol over the bounded write callback, so that
// measuring and writing take the same path a control's stream out does.
#include <cstdlib>

#include "window/rtf.h"

int64_t vn_rtf_export(const vn_rtf_doc* d, char* buffer, int64_t size) {
  if (size < 0 || size > 2147483647 || (buffer == nullptr) != (size == 0)) return -1;
  if (buffer != nullptr) buffer[0] = 0;
  size_t n = 0;
  char* rtf = vn_rtf_write(d, &n);
  if (rtf == nullptr) return -1;
  vn_fb_bounded_out o{buffer, 0, buffer != nullptr ? size - 1 : 2147483646, false};
  // Handed over in pieces with the NUL last, as a control streams out.
  constexpr size_t kChunk = 4096;
  bool stopped = false;
  for (size_t at = 0; at <= n && !stopped; at += kChunk) {
    size_t len = n + 1 - at < kChunk ? n + 1 - at : kChunk;
    int32_t done = 0;
    stopped = vn_fb_stream_write_bounded(reinterpret_cast<uintptr_t>(&o), reinterpret_cast<uint8_t*>(rtf + at),
                                         static_cast<int32_t>(len), &done) != 0;
  }
  free(rtf);
  if (o.overflow || stopped) {
    if (buffer != nullptr) buffer[0] = 0;
    return o.overflow ? -2 : -1;
  }
  if (buffer != nullptr) buffer[o.written] = 0;
  return o.written;
}
