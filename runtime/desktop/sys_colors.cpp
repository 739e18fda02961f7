// The system colours: one table per appearance, chosen by the desktop's
// settings, read again only after the thread heard of a settings change.
#include "desktop/backend.h"

namespace {

struct sys_color {
  int32_t index;
  uint32_t light, dark, high_contrast;  // 0x00BBGGRR
};

// High contrast follows the classic black scheme: white text on black,
// a cyan selection with black text and green disabled text.
constexpr sys_color kColors[] = {
    {VNP_COLOR_WINDOW, 0xFFFFFF, 0x202020, 0x000000},    {VNP_COLOR_WINDOWTEXT, 0x000000, 0xFFFFFF, 0xFFFFFF},
    {VNP_COLOR_HIGHLIGHT, 0xD77800, 0xC4700A, 0xFFEB1A}, {VNP_COLOR_HIGHLIGHTTEXT, 0xFFFFFF, 0xFFFFFF, 0x000000},
    {VNP_COLOR_BTNFACE, 0xF0F0F0, 0x2B2B2B, 0x000000},   {VNP_COLOR_BTNSHADOW, 0xA0A0A0, 0x5A5A5A, 0xFFFFFF},
    {VNP_COLOR_GRAYTEXT, 0x6D6D6D, 0x9D9D9D, 0x3FF23F},  {VNP_COLOR_BTNTEXT, 0x000000, 0xFFFFFF, 0xFFFFFF},
};

enum : int { LIGHT, DARK, HIGH_CONTRAST };

struct appearance_cache {
  bool known;
  uint32_t serial;
  int appearance;
};
constinit thread_local appearance_cache t_appearance{};

int appearance_now() {
  const vnp_desk_thread* th = vnp_desk_self(false);
  const uint32_t serial = th != nullptr ? th->settings_serial : 0;
  if (!t_appearance.known || t_appearance.serial != serial) {
    vnp_desktop_settings s{};
    vnp_desktop_settings_read(&s);
    t_appearance = {true, serial, s.high_contrast ? HIGH_CONTRAST : s.dark ? DARK : LIGHT};
  }
  return t_appearance.appearance;
}

}  // namespace

uint32_t vnp_sys_color(int32_t index) {
  const int a = appearance_now();
  for (const sys_color& c : kColors)
    if (c.index == index) return a == HIGH_CONTRAST ? c.high_contrast : a == DARK ? c.dark : c.light;
  return 0;
}
