/*
 * Moves RTF through stream callbacks: one hands out a memory block piece by piece, the other
 * collects pieces into a bounded buffer or only counts them. The export renders the whole document
 * first and then feeds it through the second callback, so measuring and writing count alike.
 */
#include <cstdlib>
#include <cstring>

#include "window/rtf.h"

uint32_t vn_fb_stream_read_memory(uintptr_t cookie, uint8_t* bytes, int32_t count, int32_t* done) {
  auto* s = reinterpret_cast<vn_fb_memory_stream*>(cookie);
  int64_t n = count < 0 ? 0 : count;
  // Once nothing is left this reports 0 bytes with success, which a stream reader takes as the
  // end.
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
  // A chunk that does not fit is refused whole, so written never passes capacity and the
  // subtraction cannot go negative.
  if (n > o->capacity - o->written) {
    o->overflow = true;
    return 1;
  }
  if (o->buffer != nullptr && n > 0) memcpy(o->buffer + o->written, bytes, static_cast<size_t>(n));
  o->written += n;
  *done = count;
  return 0;
}

int64_t vn_rtf_export(const vn_rtf_doc* d, char* buffer, int64_t size) {
  if (size < 0 || size > 2147483647 || (buffer == nullptr) != (size == 0)) return -1;
  if (buffer != nullptr) buffer[0] = 0;
  size_t n = 0;
  char* rtf = vn_rtf_write(d, &n);
  if (rtf == nullptr) return -1;
  // One byte is kept for the NUL: size 10 takes 9 bytes of RTF, and 10 bytes give -2.
  vn_fb_bounded_out o{buffer, 0, buffer != nullptr ? size - 1 : 2147483646, false};
  // Handed over in pieces with the NUL last, as a control streams out.
  constexpr size_t kChunk = 4096;
  bool stopped = false;
  // Runs to n inclusive to send the NUL: with n = 4096 the second chunk is the NUL alone and adds
  // nothing.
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
