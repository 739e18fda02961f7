// The clipboard: an in-process one, shared by every thread of the process,
// that the edit control and the clipboard exports use.
#include <cstdlib>
#include <cstring>

#include "platform/desktop.h"
#include "platform/spinlock.h"

namespace {

// Zero-filled at load: no constructor runs.
struct clipboard_store {
  vnp_spinlock lock;
  char16_t* text;
  int32_t length;
};
constinit clipboard_store g_clip{};

}  // namespace

bool vnp_clipboard_set_text(vnp_hwnd, const char16_t* text, int32_t length) {
  if (text == nullptr || length < 0 || length > INT32_MAX / 2 - 1) return false;
  auto* copy = static_cast<char16_t*>(malloc((static_cast<size_t>(length) + 1) * sizeof(char16_t)));
  if (copy == nullptr) return false;
  memcpy(copy, text, static_cast<size_t>(length) * sizeof(char16_t));
  copy[length] = 0;
  vnp_spin_lock(&g_clip.lock);
  char16_t* old = g_clip.text;
  g_clip.text = copy;
  g_clip.length = length;
  vnp_spin_unlock(&g_clip.lock);
  free(old);
  return true;
}

char16_t* vnp_clipboard_text(int32_t* length) {
  vnp_spin_lock(&g_clip.lock);
  char16_t* copy = nullptr;
  if (g_clip.text != nullptr) {
    copy = static_cast<char16_t*>(malloc((static_cast<size_t>(g_clip.length) + 1) * sizeof(char16_t)));
    if (copy != nullptr) {
      memcpy(copy, g_clip.text, (static_cast<size_t>(g_clip.length) + 1) * sizeof(char16_t));
      *length = g_clip.length;
    }
  }
  vnp_spin_unlock(&g_clip.lock);
  return copy;
}
