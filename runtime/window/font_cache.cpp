// The window's fonts: sixteen slots filled in turn and then replaced oldest
// first, each with the measured widths of its short texts.
#include <cstdlib>
#include <cstring>

#include "window/window.h"

namespace {

constexpr char kDefaultFace[] = "Segoe UI";

void slot_free(vn_font_slot* s) {
  vnp_font_close(s->font);
  free(s->face);
  free(s->measures);
  *s = {};
}

}  // namespace

vn_font_slot* vn_fb_font_cache_get(const char* face, int64_t size, int64_t weight) {
  vn_window* w = vn_fb_current_window();
  if (!vn_fb_writable(w)) return nullptr;
  if (face == nullptr || face[0] == '\0') face = kDefaultFace;
  vn_font_cache& c = w->fonts;
  for (vn_font_slot& s : c.slots)
    if (s.font != nullptr && s.size == size && s.weight == weight && strcmp(s.face, face) == 0) return &s;
  const size_t n = strlen(face);
  if (!vn_utf8_valid(face, n)) return nullptr;
  vnp_font* font = vnp_font_open(face, static_cast<int32_t>(size), static_cast<int32_t>(weight));
  if (font == nullptr) return nullptr;
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) {
    vnp_font_close(font);
    return nullptr;
  }
  memcpy(copy, face, n + 1);
  // The next slot in turn, whether or not others are empty.
  vn_font_slot& s = c.slots[c.next];
  c.next = (c.next + 1) % kVnFontSlots;
  slot_free(&s);
  s = {font, copy, static_cast<int32_t>(size), static_cast<int32_t>(weight), 0, nullptr};
  return &s;
}

void vn_fb_font_cache_free(vn_window* w) {
  for (vn_font_slot& s : w->fonts.slots) slot_free(&s);
  w->fonts.next = 0;
}
