// Plain Unicode text on the clipboard, exchanged as UTF-8 and converted
// strictly both ways.
#include <cstdlib>
#include <cstring>
#include <string>

#include "window/window.h"

namespace {

bool window_ready() {
  const vn_window* w = vn_fb_current_window();
  return w->open && w->native != 0;
}

}  // namespace

VN_API int64_t vn_fb_clipboard_get_text(char* buffer, int64_t size) {
  if (!vn_fb_buffer_valid(buffer, size) || !window_ready()) return -1;
  int32_t n = 0;
  char16_t* u = nullptr;
  const int got = vnp_clipboard_read(&u, &n);
  if (got != VNP_CLIP_OK) return got == VNP_CLIP_NONE ? -4 : -1;
  // The text ends at its first NUL, as a text block on the clipboard does.
  n = static_cast<int32_t>(std::char_traits<char16_t>::length(u));
  const int64_t result = vn_fb_utf16_to_buffer(u, n, buffer, size, true);
  free(u);
  return result;
}

VN_API int64_t vn_fb_clipboard_set_text(const char* text) {
  if (text == nullptr || !window_ready()) return -1;
  char16_t* u = vn_fb_wide_from_utf8(text);
  if (u == nullptr) return -1;
  const bool ok = vnp_clipboard_set_text(vn_fb_current_window()->native, u,
                                         static_cast<int32_t>(std::char_traits<char16_t>::length(u)));
  free(u);
  return ok ? 0 : -1;
}
