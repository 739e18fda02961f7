// An edit's text and selection as the program sees them: UTF-8 in and out,
// positions in UTF-16 units.
#include <cstdlib>
#include <cstring>

#include "window/window.h"

namespace {

constexpr int32_t kMaxReadUnits = 33554432;

}  // namespace

int32_t vn_fb_edit_length(const vn_edit* e) {
  return static_cast<int32_t>(vnp_send(e->control, VNP_WM_GETTEXTLENGTH, 0, 0));
}

char16_t* vn_fb_edit_text_copy(const vn_edit* e, int32_t* length) {
  const int32_t n = vn_fb_edit_length(e);
  if (n < 0 || n > kMaxReadUnits) return nullptr;
  auto* u = static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  if (u == nullptr) return nullptr;
  if (vnp_send(e->control, VNP_WM_GETTEXT, static_cast<uint64_t>(n) + 1, reinterpret_cast<int64_t>(u)) != n) {
    free(u);
    return nullptr;
  }
  *length = n;
  return u;
}

// Password text is wiped before its memory goes back.
static void free_copy(const vn_edit* e, char16_t* u, int32_t n) {
  if ((e->flags & VN_EDIT_PASSWORD) != 0) memset(u, 0, static_cast<size_t>(n) * sizeof(char16_t));
  free(u);
}

VN_API int64_t vn_fb_edit_get_text(int64_t id, char* buffer, int64_t size) {
  const vn_edit* e = vn_fb_edit_find(id);
  if (!vn_fb_buffer_valid(buffer, size) || e == nullptr) return -1;
  const int32_t length = vn_fb_edit_length(e);
  if (length < 0 || length > kMaxReadUnits) return -1;
  if (length == 0) return 0;
  int32_t n = 0;
  char16_t* u = vn_fb_edit_text_copy(e, &n);
  if (u == nullptr || n != length) {
    if (u != nullptr) free_copy(e, u, n);
    return -1;
  }
  const int64_t result = vn_fb_utf16_to_buffer(u, n, buffer, size, false);
  free_copy(e, u, n);
  return result;
}

VN_API int64_t vn_fb_edit_set_text(int64_t id, const char* text) {
  vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr || text == nullptr) return -1;
  const size_t bytes = strlen(text);
  if (bytes > size_t{INT32_MAX} / 2) return -2;
  auto* u = static_cast<char16_t*>(malloc((bytes + 1) * sizeof(char16_t)));
  if (u == nullptr) return -1;
  const int32_t n = vn_fb_utf16_from_utf8(text, bytes, u, bytes + 1);
  int64_t result = -1;
  int64_t p = 0, s = 0;  // CR LF pairs, lone CR or LF
  bool breaks = false;
  for (int32_t i = 0; i < n; i++)
    if (u[i] == u'\r' && i + 1 < n && u[i + 1] == u'\n') {
      p++;
      i++;
      breaks = true;
    } else if (u[i] == u'\r' || u[i] == u'\n') {
      s++;
      breaks = true;
    }
  if (n < 0) {
    result = -1;
  } else if (n > int64_t{2} * e->max_length) {
    result = -2;
  } else if (breaks && (e->flags & VN_EDIT_MULTILINE) == 0) {
    result = -1;
  } else if (n + s > e->max_length) {
    result = -2;
  } else {
    // Every line break is stored as CR LF, as the control shows them.
    auto* wide = static_cast<char16_t*>(malloc((static_cast<size_t>(n + s) + 1) * sizeof(char16_t)));
    if (wide != nullptr) {
      int32_t k = 0;
      for (int32_t i = 0; i < n; i++) {
        if (u[i] == u'\r' && i + 1 < n && u[i + 1] == u'\n') {
          wide[k++] = u[i++];
          wide[k++] = u[i];
        } else if (u[i] == u'\r' || u[i] == u'\n') {
          wide[k++] = u'\r';
          wide[k++] = u'\n';
        } else {
          wide[k++] = u[i];
        }
      }
      wide[k] = 0;
      e->changes_muted = 1;
      result = vnp_send(e->control, VNP_WM_SETTEXT, 0, reinterpret_cast<int64_t>(wide)) != 0 ? 0 : -1;
      e->changes_muted = 0;
      free_copy(e, wide, k);
    }
  }
  free_copy(e, u, static_cast<int32_t>(bytes));
  return result;
}

VN_API int64_t vn_fb_edit_select(int64_t id, int64_t start, int64_t end) {
  const vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr || start < 0 || start > 2147483647 || end < -1 || end > 2147483647) return -1;
  if (end == -1) {
    end = vn_fb_edit_length(e);
    if (end < start) return -1;
  }
  vnp_send(e->control, VNP_EM_SETSEL, static_cast<uint64_t>(start), end);
  return 0;
}

VN_API int64_t vn_fb_edit_selection(int64_t id, int64_t* out, int64_t count) {
  const vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr || out == nullptr || count < 2) return -1;
  uint32_t s = 0, t = 0;
  vnp_send(e->control, VNP_EM_GETSEL, reinterpret_cast<uint64_t>(&s), reinterpret_cast<int64_t>(&t));
  out[0] = s;
  out[1] = t;
  return 0;
}
