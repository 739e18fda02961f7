// The composition of an input method, edited as its draw callbacks say.
#include "desktop/preedit.h"

#include <cstring>

namespace {

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

int32_t units(const uint32_t* text, int32_t n) {
  int32_t u = 0;
  for (int32_t i = 0; i < n; i++) u += text[i] >= 0x10000 ? 2 : 1;
  return u;
}

}  // namespace

void vnp_preedit_change(vnp_preedit* p, int32_t first, int32_t length, const uint32_t* text, int32_t n, int32_t caret) {
  first = clamp(first, 0, p->count);
  length = clamp(length, 0, p->count - first);
  if (text == nullptr || n < 0) n = 0;
  // What follows the replaced piece moves; what does not fit is cut.
  const int32_t tail = p->count - first - length;
  const int32_t room = kVnpPreeditMax - first;
  const int32_t put = n < room ? n : room;
  const int32_t keep = tail < room - put ? tail : room - put;
  memmove(p->text + first + put, p->text + first + length, static_cast<size_t>(keep) * sizeof(uint32_t));
  if (put > 0) memcpy(p->text + first, text, static_cast<size_t>(put) * sizeof(uint32_t));
  p->count = first + put + keep;
  p->caret = clamp(caret, 0, p->count);
}

int32_t vnp_preedit_units(const vnp_preedit* p) { return units(p->text, p->count); }

int32_t vnp_preedit_caret_units(const vnp_preedit* p) { return units(p->text, p->caret); }
