// Another program's answer to a selection request, as it arrives: the
// values of our property appended in order (one, or the pieces of an INCR
// answer after the value that announced them), and the text it gives.  No
// call to the server happens here, so the intake can be tried on any bytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "desktop/x11.h"

namespace {

// The most room an INCR announcement reserves at once: the owner's claim is
// only a hint, and the pieces grow the answer as they really come.
constexpr size_t kAnnouncedRoomMax = size_t{1} << 20;

}  // namespace

bool vnp_x11_answer_add(vnp_x11_answer* a, const unsigned char* items, unsigned long count, int format) {
  // Xlib hands 32-bit items as longs and 16-bit items as shorts.
  const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  size_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(count), unit, &bytes) || bytes > kClipAnswerMax - a->size)
    return false;
  if (a->size + bytes + 1 > a->cap) {
    size_t cap = a->cap != 0 ? a->cap : 4096;
    while (cap < a->size + bytes + 1) cap *= 2;
    auto* grown = static_cast<char*>(realloc(a->data, cap));
    if (grown == nullptr) return false;
    a->data = grown;
    a->cap = cap;
  }
  if (bytes > 0) memcpy(a->data + a->size, items, bytes);
  a->size += bytes;
  return true;
}

void vnp_x11_answer_await_pieces(vnp_x11_answer* a) {
  // The value is a lower bound of the size: room for it at once, up to a
  // bound.
  long announced = 0;
  if (a->size >= sizeof(long)) memcpy(&announced, a->data, sizeof(long));
  const size_t want = announced > 0 ? std::min(static_cast<size_t>(announced), kAnnouncedRoomMax) + 1 : 0;
  if (want > a->cap) {
    auto* room = static_cast<char*>(realloc(a->data, want));
    if (room != nullptr) a->data = room, a->cap = want;
  }
  a->size = 0;
}

int vnp_x11_answer_text(const char* data, size_t size, bool latin1, char16_t** text, int32_t* length) {
  const char* nul = size != 0 ? static_cast<const char*>(memchr(data, 0, size)) : nullptr;
  if (nul != nullptr) size = static_cast<size_t>(nul - data);
  if (!latin1) return vnp_utf16_from_utf8(data, size, text, length) ? VNP_CLIP_OK : VNP_CLIP_FAILED;
  if (size > INT32_MAX / 2) return VNP_CLIP_FAILED;
  auto* u = static_cast<char16_t*>(malloc((size + 1) * sizeof(char16_t)));
  if (u == nullptr) return VNP_CLIP_FAILED;
  for (size_t i = 0; i < size; i++) u[i] = static_cast<uint8_t>(data[i]);
  u[size] = 0;
  *text = u;
  *length = static_cast<int32_t>(size);
  return VNP_CLIP_OK;
}
