// Colour text: which texts need colour glyphs, and the window's colour
// faces that lay them out and draw them.
#include "window/window.h"

namespace {

// Code points that ask for colour glyphs; others in these blocks may have
// them too, but the rule is kept as programs learnt it.
struct span {
  uint32_t first, last;
};
constexpr span kEmoji[] = {
    {0x1F000, 0x1FAFF}, {0x2600, 0x27BF}, {0xFE0F, 0xFE0F}, {0x20E3, 0x20E3}, {0x231A, 0x231B},
    {0x23E9, 0x23EA},   {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
};

bool emoji(uint32_t c) {
  for (const span& s : kEmoji)
    if (c >= s.first && c <= s.last) return true;
  return false;
}

bool emoji_face(const char* face) {
  static constexpr char kName[] = "segoe ui emoji";
  for (size_t i = 0; i < sizeof kName; i++) {
    char c = face[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

bool vn_fb_color_text_needed(const char16_t* text, const char* face) {
  if (face != nullptr && emoji_face(face)) return true;
  for (const char16_t* p = text; *p != 0; p++) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      p++;
    }
    if (emoji(c)) return true;
  }
  return false;
}
