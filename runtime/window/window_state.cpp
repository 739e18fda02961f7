// The thread's window state, the current window, finding windows by id, and
// the conversions every window operation shares.
#include <cstdlib>
#include <cstring>

#include "window/window.h"

namespace {

// What every call sees on a thread whose state could not be made: a record
// that was never opened.  It is shared by such threads, so nothing writes it.
constinit vn_window g_never_opened{};

}  // namespace

constinit std::atomic<vn_fb_alloc_fn> vn_fb_state_alloc{calloc};

vn_window_state* vn_fb_state(bool create) {
  vn_thread_context* ctx = vn_thread_ctx();
  if (ctx->window != nullptr || !create) return ctx->window;
  // Kept for the life of the process, like the thread's windows: nothing of
  // the window layer is released when a thread ends.
  ctx->window =
      static_cast<vn_window_state*>(vn_fb_state_alloc.load(std::memory_order_relaxed)(1, sizeof(vn_window_state)));
  return ctx->window;
}

vn_window* vn_fb_current_window() {
  vn_window_state* s = vn_fb_state(false);
  if (s == nullptr) return &g_never_opened;
  return s->selected != nullptr ? s->selected : &s->default_window;
}

bool vn_fb_writable(const vn_window* w) { return w != &g_never_opened; }

bool vn_fb_window_owned() {
  const vn_window* w = vn_fb_current_window();
  return w->open != 0 && w->overlay == 0 && w->owner_thread == vn_fb_state(false);
}

vn_window* vn_fb_window_find(int64_t id) {
  vn_window_state* s = vn_fb_state(false);
  if (s == nullptr) return id == 0 ? &g_never_opened : nullptr;
  if (id == 0) return &s->default_window;
  for (vn_window* w = s->created; w != nullptr; w = w->next)
    if (w->id == id) return w;
  return nullptr;
}

int32_t vn_fb_utf16_from_utf8(const char* text, size_t length, char16_t* out, size_t cap) {
  // One unit of the room is the terminator's.
  const int64_t n = cap > 0 ? vn_utf16_from_utf8(text, length, out, cap - 1) : -1;
  if (n < 0) return -1;
  out[n] = 0;
  return static_cast<int32_t>(n);
}

char16_t* vn_fb_wide_from_utf8(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = strlen(text);
  // Never more UTF-16 units than bytes.
  auto* out = static_cast<char16_t*>(malloc((n + 1) * sizeof(char16_t)));
  if (out != nullptr && vn_fb_utf16_from_utf8(text, n, out, n + 1) < 0) {
    free(out);
    return nullptr;
  }
  return out;
}

int32_t vn_fb_dpi_scale(int32_t length) {
  int32_t dpi = vn_fb_current_window()->dpi;
  return vnp_mul_div(length, dpi != 0 ? dpi : 96, 96);
}
