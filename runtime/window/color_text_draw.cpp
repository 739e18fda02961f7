// Placeholder until the colour faces land.
#include "window/window.h"

vnp_color_layout* vn_fb_color_text_layout(const char16_t*, int32_t, const char*, int32_t, int32_t, int32_t*, int32_t*) {
  return nullptr;
}
void vn_fb_color_text_layout_release(vnp_color_layout*) {}
bool vn_fb_color_text_render(const char16_t*, int32_t, const char*, int32_t, int32_t, const vnp_text_rect&, int64_t,
                             int64_t, uint32_t) {
  return false;
}
bool vn_fb_text_composite(vnp_color_layout*, const int32_t*, int64_t, int64_t, uint32_t, const vnp_text_rect*) {
  return false;
}
void vn_fb_color_text_context_free(vn_window*) {}
