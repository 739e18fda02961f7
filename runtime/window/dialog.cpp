// Modal dialogs owned by the current window: the message box, and the
// desktop's file chooser.
#include <cstdlib>

#include "window/window.h"

VN_API int64_t vn_fb_dialog_message(const char* title, const char* text, int64_t kind) {
  if (!vn_fb_window_owned() || title == nullptr || text == nullptr || kind < 0 || kind > 3) return -1;
  char16_t* t = vn_fb_wide_from_utf8(title);
  char16_t* x = vn_fb_wide_from_utf8(text);
  const int64_t result = t != nullptr && x != nullptr
                             ? vnp_message_box(vn_fb_current_window()->native, t, x, static_cast<int32_t>(kind))
                             : -1;
  free(t);
  free(x);
  return result;
}
