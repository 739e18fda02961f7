// What menus look like, the popups and the bar strip alike: the colours by
// the desktop's appearance, the thread's menu font, and labels drawn with
// their mnemonic underlined.
#include "desktop/backend.h"
#include "desktop/menu.h"

namespace {

// Sizes at 96 DPI.
constexpr int32_t kFontSize = 13;
constexpr int32_t kItemExtra = 8;  // an item is this much taller than its text

// Colours by appearance: light, dark, high contrast.
constexpr vnp_menu_scheme kSchemes[] = {
    {0xF2F2F2, 0x000000, 0x8C8C8C, 0x91C9F7, 0x000000, 0xD0D0D0, 0x999999},
    {0x2B2B2B, 0xFFFFFF, 0x7A7A7A, 0x41698C, 0xFFFFFF, 0x505050, 0x606060},
    {0x000000, 0xFFFFFF, 0x3FF23F, 0x1AEBFF, 0x000000, 0xFFFFFF, 0xFFFFFF},
};

// What the thread's menus look like, kept from one menu to the next:
// finding a face and asking the desktop for its settings cost more than
// showing the menu.  The colours are asked again once the settings change.
struct menu_look {
  vnp_font* font;
  int32_t size;
  bool known;
  uint32_t serial;  // of the settings the scheme was chosen by
  int scheme;
};
constinit thread_local menu_look t_look{};

vnp_font* menu_font(int32_t size) {
  if (t_look.font != nullptr && t_look.size == size) return t_look.font;
  if (!vnp_text_libraries_load()) return nullptr;
  vnp_font* f = vnp_font_open("sans-serif", size, 400);
  if (f == nullptr) return nullptr;
  if (t_look.font != nullptr) vnp_font_close(t_look.font);
  t_look.font = f;
  t_look.size = size;
  return f;
}

int32_t width_of(vnp_font* f, const char16_t* s, int32_t n) {
  int32_t w = 0;
  return f != nullptr && n > 0 && vnp_text_measure(f, s, n, &w) ? w : 0;
}

}  // namespace

const vnp_menu_scheme& vnp_menu_colors() {
  const vnp_desk_thread* th = vnp_desk_self(false);
  const uint32_t serial = th != nullptr ? th->settings_serial : 0;
  if (!t_look.known || t_look.serial != serial) {
    vnp_desktop_settings s{};
    vnp_desktop_settings_read(&s);
    t_look.scheme = s.high_contrast ? 2 : s.dark ? 1 : 0;
    t_look.serial = serial;
    t_look.known = true;
  }
  return kSchemes[t_look.scheme];
}

vnp_font* vnp_menu_font(int32_t dpi) { return menu_font(vnp_mul_div(kFontSize, dpi, 96)); }

int32_t vnp_menu_text_height(int32_t dpi) {
  const vnp_font* f = vnp_menu_font(dpi);
  return f != nullptr ? vnp_font_height(f) : vnp_mul_div(kFontSize, dpi, 96);
}

int32_t vnp_menu_item_height(int32_t dpi) { return vnp_menu_text_height(dpi) + vnp_mul_div(kItemExtra, dpi, 96); }

int32_t vnp_menu_text_width(vnp_font* f, const char16_t* label) {
  char16_t text[kVnpMenuLabelMax];
  int32_t mnemonic = -1;
  return width_of(f, text, vnp_menu_label(label, text, &mnemonic));
}

void vnp_menu_fill(const vnp_text_target& t, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color) {
  x0 = x0 > 0 ? x0 : 0;
  y0 = y0 > 0 ? y0 : 0;
  x1 = x1 < t.width ? x1 : t.width;
  y1 = y1 < t.height ? y1 : t.height;
  for (int32_t y = y0; y < y1; y++) {
    auto* row = reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(t.pixels) + y * t.pitch);
    for (int32_t x = x0; x < x1; x++) row[x] = 0xFF000000u | color;
  }
}

void vnp_menu_label_draw(vnp_font* f, const vnp_text_target& target, const char16_t* label, int32_t x, int32_t y,
                         int32_t bottom, uint32_t ink) {
  if (f == nullptr) return;
  char16_t text[kVnpMenuLabelMax];
  int32_t mnemonic = -1;
  const int32_t n = vnp_menu_label(label, text, &mnemonic);
  vnp_text_draw(f, text, n, target, x, y, ink, nullptr);
  if (mnemonic < 0) return;
  const int32_t x0 = x + width_of(f, text, mnemonic), x1 = x + width_of(f, text, mnemonic + 1);
  const int32_t line = y + vnp_font_ascent(f) + 1;
  if (line < bottom) vnp_menu_fill(target, x0, line, x1, line + 1, ink);
}
