// Modal dialogs owned by the current window: the message box, and the
// desktop's file chooser.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "window/window.h"

// Runs two modal dialogs over the current window: a message box, and a chooser that hands a path
// back in the caller's buffer. The chooser checks its arguments, converts the texts once only to
// prove them valid, runs the platform dialog, may append a default extension, then turns the
// UTF-16 path into UTF-8. Both entry points answer -1 when they refuse their arguments.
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

namespace {

// Every text given converts strictly; null ones are not given.
bool texts_valid(std::initializer_list<const char*> texts) {
  for (const char* t : texts) {
    if (t == nullptr) continue;
    char16_t* u = vn_fb_wide_from_utf8(t);
    if (u == nullptr) return false;
    free(u);
  }
  return true;
}

// A saved name without an extension gets the default one.
char16_t* with_extension(char16_t* path, int32_t* n, const char* extension) {
  // The search for a dot starts after the last slash, so "my.dir/notes" still gets the extension.
  int32_t name = *n;
  while (name > 0 && path[name - 1] != u'/') name--;
  for (int32_t i = name; i < *n; i++)
    if (path[i] == u'.') return path;
  if (extension[0] == '.') extension++;
  char16_t* ext = vn_fb_wide_from_utf8(extension);
  const int32_t e = ext != nullptr ? static_cast<int32_t>(std::char_traits<char16_t>::length(ext)) : 0;
  // Room for the dot, the extension and a final zero: "a/b" with "txt" takes 3 + 3 + 2 = 8 units,
  // and n becomes 7. If the conversion or realloc fails, the old block is still valid and is
  // returned unchanged.
  auto* longer =
      e > 0 ? static_cast<char16_t*>(realloc(path, (static_cast<size_t>(*n) + e + 2) * sizeof(char16_t))) : nullptr;
  if (longer != nullptr) {
    longer[*n] = u'.';
    memcpy(longer + *n + 1, ext, static_cast<size_t>(e) * sizeof(char16_t));
    *n += e + 1;
    longer[*n] = 0;
    path = longer;
  }
  free(ext);
  return path;
}

}  // namespace

VN_API int64_t vn_fb_dialog_path(int64_t mode, const char* title, const char* label, const char* pattern,
                                 const char* extension, char* buffer, int64_t size) {
  if (buffer == nullptr || size < 1 || size > INT32_MAX) return -1;
  // Emptied before the other checks, so a refusal or a dialog without a choice leaves a terminated
  // string.
  buffer[0] = '\0';
  if (!vn_fb_window_owned() || mode < 1 || mode > 3 || (label != nullptr && pattern == nullptr) ||
      (mode == 3 && pattern != nullptr) || (extension != nullptr && mode != 2) ||
      (pattern != nullptr && pattern[0] == '\0') || !texts_valid({title, label, pattern, extension}))
    return -1;
  char16_t* path = nullptr;
  int32_t n = 0;
  const int32_t chosen =
      vnp_file_dialog(vn_fb_current_window()->native, static_cast<int32_t>(mode), title, label, pattern, &path, &n);
  if (chosen != 1) return chosen == 0 ? 0 : -1;
  if (extension != nullptr && extension[0] != '\0') path = with_extension(path, &n, extension);
  const int64_t result = n > 0 ? vn_fb_utf16_to_buffer(path, n, buffer, size, true) : -1;
  free(path);
  if (result < 1) buffer[0] = '\0';
  return result;
}
