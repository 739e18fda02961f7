// The static label: a child window of the class "STATIC" showing one line
// of text, cut with an ellipsis when it does not fit, in the colours its
// parent answers to WM_CTLCOLORSTATIC.
#include "desktop/controls_static.h"

using namespace vnp_controls;

namespace {

// Keeps a label's text and fonts in a heap state attached to its window. create attaches it on
// VNP_WM_NCCREATE, static_proc looks it up for later messages, and VNP_WM_NCDESTROY frees it.
// set_text serves creation and VNP_WM_SETTEXT: it copies the new text before freeing the old, so a
// failed copy leaves the label as it was.
bool set_text(vnp_hwnd h, vnp_static_state* s, const char16_t* text) {
  int32_t length = 0;
  char16_t* copy = u16_dup(text != nullptr ? text : u"", &length);
  if (copy == nullptr) return false;
  free(s->text);
  s->text = copy;
  s->length = length;
  vnp_invalidate(h, nullptr);
  return true;
}

// The cap counts the terminator: a text of 5 units with a cap of 4 gives k = 3, so three units and
// a zero are written and 3 is returned.
int64_t get_text(const vnp_static_state* s, uint64_t cap, int64_t lparam) {
  auto* out = reinterpret_cast<char16_t*>(lparam);
  if (out == nullptr || cap == 0) return 0;
  const int32_t k = static_cast<uint64_t>(s->length) < cap ? s->length : static_cast<int32_t>(cap - 1);
  memcpy(out, s->text, static_cast<size_t>(k) * sizeof(char16_t));
  out[k] = 0;
  return k;
}

int64_t create(vnp_hwnd h, int64_t lparam) {
  const auto* p = reinterpret_cast<const vnp_create_params*>(lparam);
  auto* s = static_cast<vnp_static_state*>(calloc(1, sizeof(vnp_static_state)));
  if (s == nullptr) return 0;
  s->style = p->style;
  // The state goes on the window once it has a text, so the other messages read s->text without a
  // null check.
  if (!set_text(h, s, p->title)) {
    free(s);
    return 0;
  }
  vnp_window_set_data(h, reinterpret_cast<uintptr_t>(s));
  return 1;
}

int64_t static_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (message == VNP_WM_NCCREATE) return create(h, lparam);
  auto* s = reinterpret_cast<vnp_static_state*>(vnp_window_data(h));
  if (s == nullptr) return vnp_default_proc(h, message, wparam, lparam);
  switch (message) {
    case VNP_WM_NCDESTROY:
      free(s->text);
      // The font from VNP_WM_SETFONT is borrowed and is not closed here.
      if (s->own_font != nullptr) vnp_font_close(s->own_font);
      free(s);
      vnp_window_set_data(h, 0);
      return vnp_default_proc(h, message, wparam, lparam);
    case VNP_WM_PRINTCLIENT:
      if (wparam != 0) vnp_static_paint(h, s, *reinterpret_cast<const vnp_canvas*>(wparam));
      return 0;
    case VNP_WM_ENABLE: vnp_invalidate(h, nullptr); return 0;
    case VNP_WM_SETTEXT: return set_text(h, s, reinterpret_cast<const char16_t*>(lparam)) ? 1 : 0;
    case VNP_WM_GETTEXT: return get_text(s, wparam, lparam);
    case VNP_WM_GETTEXTLENGTH: return s->length;
    case VNP_WM_SETFONT:
      s->font = reinterpret_cast<vnp_font*>(wparam);
      if (lparam != 0) vnp_invalidate(h, nullptr);
      return 0;
    case VNP_WM_GETFONT: return reinterpret_cast<int64_t>(s->font);
    default: return vnp_default_proc(h, message, wparam, lparam);
  }
}

}  // namespace

bool vnp_static_register() { return vnp_class_register("STATIC", 0, static_proc) != VNP_CLASS_FAILED; }
