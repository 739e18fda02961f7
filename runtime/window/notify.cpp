// Notifications from the window's tray icon, shown by the desktop's
// notification service; each replaces the window's previous one.
#include "window/window.h"

namespace {

constexpr int32_t kTitleUnits = 63, kTextUnits = 255;

// Cut to `max` units, one fewer where the cut would split a surrogate pair.
void cut(char16_t* text, int32_t max) {
  int32_t n = 0;
  while (text[n] != 0) n++;
  if (n <= max) return;
  const char16_t last = text[max - 1];
  text[last >= 0xD800 && last <= 0xDBFF ? max - 1 : max] = 0;
}

}  // namespace

VN_API int64_t vn_fb_notify(const char* title, const char* text, int64_t value) {
  vn_window* w = vn_fb_current_window();
  if (!w->open || !vn_fb_text_valid(title, false) || !vn_fb_text_valid(text, true) || value < -1 || value > 2147483647)
    return -1;
  if (w->tray_icon.pixels == nullptr) return -3;
  char16_t* head = vn_fb_wide_from_utf8(title);
  char16_t* body = vn_fb_wide_from_utf8(text[0] != '\0' ? text : title);
  int64_t id = -1;
  if (head != nullptr && body != nullptr) {
    cut(head, kTitleUnits);
    cut(body, kTextUnits);
    id = vnp_notify(w->native, head, body, w->notify_id);
  }
  free(head);
  free(body);
  if (id < 0) return -1;
  w->notify_id = static_cast<uint32_t>(id);
  return 0;
}
