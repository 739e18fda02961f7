// The clipboard: the desktop's own where the backend has one, otherwise an
// in-process one shared by every thread of the process; the edit control
// and the clipboard exports use it.
#include <cstdlib>
#include <cstring>

#include "desktop/backend.h"
#include "platform/spinlock.h"

namespace {

// Zero-filled at load: no constructor runs.
struct clipboard_store {
  // Guards the four fields below, which are replaced together, so the text and the RTF a reader
  // finds come from the same set call.
  vnp_spinlock lock;
  char16_t* text;
  // In UTF-16 units, without the NUL that the buffer also holds.
  int32_t length;
  char* rtf;  // offered beside the text, or null
  size_t rtf_size;
};
constinit clipboard_store g_clip{};

// The backend's clipboard for the calling thread, or null for ours.
const vnp_desktop_backend* desktop_clipboard(vnp_desk_thread** t) {
  const vnp_desktop_backend* b = vnp_desk_backend();
  // One pointer stands for the whole group: a backend with clipboard_read must have the write and
  // RTF functions too, as the callers below don't test them.
  if (b == nullptr || b->clipboard_read == nullptr) return nullptr;
  *t = vnp_desk_self(false);
  // A thread without a desktop record uses the in-process store, even when the backend has a
  // clipboard.
  return *t != nullptr ? b : nullptr;
}

}  // namespace

bool vnp_clipboard_set_rtf(vnp_hwnd, const char16_t* text, int32_t length, const char* rtf, size_t size) {
  // At the largest length, 1073741822, the text with its NUL takes 2147483646 bytes, which still
  // fits an int32_t.
  if (text == nullptr || length < 0 || length > INT32_MAX / 2 - 1) return false;
  auto* copy = static_cast<char16_t*>(malloc((static_cast<size_t>(length) + 1) * sizeof(char16_t)));
  char* rtf_copy = rtf != nullptr ? static_cast<char*>(malloc(size + 1)) : nullptr;
  // Nothing has been replaced yet, so running out of memory leaves the clipboard as it was.
  if (copy == nullptr || (rtf != nullptr && rtf_copy == nullptr)) {
    free(copy);
    free(rtf_copy);
    return false;
  }
  memcpy(copy, text, static_cast<size_t>(length) * sizeof(char16_t));
  copy[length] = 0;
  if (rtf_copy != nullptr) {
    memcpy(rtf_copy, rtf, size);
    rtf_copy[size] = 0;
  }
  vnp_desk_thread* t = nullptr;
  if (const vnp_desktop_backend* b = desktop_clipboard(&t)) {
    // The copies are only lent for this call and freed right after it, whether or not it succeeds.
    const bool ok = rtf_copy != nullptr ? b->clipboard_write_rtf(t, copy, length, rtf_copy, size)
                                        : b->clipboard_write(t, copy, length);
    free(copy);
    free(rtf_copy);
    return ok;
  }
  // The lock covers just the pointer swap; the old buffers are freed after it is released.
  vnp_spin_lock(&g_clip.lock);
  char16_t* old = g_clip.text;
  char* old_rtf = g_clip.rtf;
  g_clip.text = copy;
  g_clip.length = length;
  // Null when only text is set, so older RTF never stays beside newer text.
  g_clip.rtf = rtf_copy;
  g_clip.rtf_size = rtf_copy != nullptr ? size : 0;
  vnp_spin_unlock(&g_clip.lock);
  free(old);
  free(old_rtf);
  return true;
}

bool vnp_clipboard_set_text(vnp_hwnd owner, const char16_t* text, int32_t length) {
  return vnp_clipboard_set_rtf(owner, text, length, nullptr, 0);
}

int vnp_clipboard_read_rtf(char** rtf, size_t* size) {
  vnp_desk_thread* t = nullptr;
  if (const vnp_desktop_backend* b = desktop_clipboard(&t)) return b->clipboard_read_rtf(t, rtf, size);
  vnp_spin_lock(&g_clip.lock);
  int result = VNP_CLIP_NONE;
  if (g_clip.rtf != nullptr) {
    // Copied under the lock, because a set on another thread frees the old buffer once it has
    // swapped it out.
    auto* copy = static_cast<char*>(malloc(g_clip.rtf_size + 1));
    result = copy != nullptr ? VNP_CLIP_OK : VNP_CLIP_FAILED;
    if (copy != nullptr) {
      memcpy(copy, g_clip.rtf, g_clip.rtf_size + 1);
      *rtf = copy;
      *size = g_clip.rtf_size;
    }
  }
  vnp_spin_unlock(&g_clip.lock);
  return result;
}

int vnp_clipboard_read(char16_t** text, int32_t* length) {
  vnp_desk_thread* t = nullptr;
  if (const vnp_desktop_backend* b = desktop_clipboard(&t)) return b->clipboard_read(t, text, length);
  vnp_spin_lock(&g_clip.lock);
  int result = VNP_CLIP_NONE;
  if (g_clip.text != nullptr) {
    // Three units take 8 bytes with the NUL. An empty text is still a text: it gives VNP_CLIP_OK
    // and a lone NUL.
    const size_t bytes = (static_cast<size_t>(g_clip.length) + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(malloc(bytes));
    result = copy != nullptr ? VNP_CLIP_OK : VNP_CLIP_FAILED;
    if (copy != nullptr) {
      memcpy(copy, g_clip.text, bytes);
      *text = copy;
      *length = g_clip.length;
    }
  }
  vnp_spin_unlock(&g_clip.lock);
  return result;
}

char16_t* vnp_clipboard_text(int32_t* length) {
  char16_t* text = nullptr;
  // An empty clipboard and a failed read both come back as null; vnp_clipboard_read tells them
  // apart.
  return vnp_clipboard_read(&text, length) == VNP_CLIP_OK ? text : nullptr;
}
