// The system colours: one table per appearance, chosen by the desktop's
// settings at each reading, so a settings change shows at the next paint.
#include "platform/desktop.h"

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

}  // namespace

uint32_t vnp_sys_color(int32_t index) {
  vnp_desktop_settings s{};
  vnp_desktop_settings_read(&s);
  for (const sys_color& c : kColors)
    if (c.index == index) return s.high_contrast ? c.high_contrast : s.dark ? c.dark : c.light;
  return 0;
}
