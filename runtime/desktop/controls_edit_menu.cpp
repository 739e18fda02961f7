// The edit's context menu: Undo, Cut, Copy, Paste, Delete and Select All
// from the popup engine, each enabled only where it would do something.  A
// chosen command is sent to the control as its message, so a subclass sees
// it as it sees the keyboard's shortcuts.
#include <cstdlib>

#include "desktop/controls_edit.h"

namespace {

enum : uint32_t { kSeparator = 0 };

// What an entry needs to be enabled.
enum rule : uint32_t {
  kNone = 0,
  kCanUndo = 1,     // the control answers EM_CANUNDO
  kSelection = 2,   // a selection that is not empty
  kWritable = 4,    // not read-only
  kNoPassword = 8,  // a password's text never leaves the control
  kClipboard = 16,  // the clipboard holds text
  kNotAll = 32,     // some text is not selected yet
};

struct entry {
  uint32_t message;  // also the command id; 0 a separator
  const char16_t* label;
  uint32_t needs;
};
constexpr entry kEntries[] = {
    {VNP_WM_UNDO, u"&Undo", kCanUndo | kWritable},
    {kSeparator, nullptr, kNone},
    {VNP_WM_CUT, u"Cu&t", kSelection | kWritable | kNoPassword},
    {VNP_WM_COPY, u"&Copy", kSelection | kNoPassword},
    {VNP_WM_PASTE, u"&Paste", kWritable | kClipboard},
    {VNP_WM_CLEAR, u"&Delete", kSelection | kWritable},
    {kSeparator, nullptr, kNone},
    {VNP_EM_SETSEL, u"Select &All", kNotAll},
};

bool clipboard_has_text() {
  int32_t n = 0;
  char16_t* t = vnp_clipboard_text(&n);
  free(t);
  return t != nullptr && n > 0;
}

// The conditions that hold now.
uint32_t holding(vnp_hwnd h, const vnp_edit_state* e, uint32_t asked) {
  uint32_t r = 0;
  const bool selected = e->anchor != e->caret;
  if ((asked & kCanUndo) && vnp_send(h, VNP_EM_CANUNDO, 0, 0) != 0) r |= kCanUndo;
  if (selected) r |= kSelection;
  if (!e->read_only) r |= kWritable;
  if (!vnp_edit_password(e)) r |= kNoPassword;
  if ((asked & kClipboard) && !e->read_only && clipboard_has_text()) r |= kClipboard;
  if (e->text.length > 0 && vnp_edit_sel_end(e) - vnp_edit_sel_start(e) < e->text.length) r |= kNotAll;
  return r;
}

}  // namespace

vnp_menu* vnp_edit_context_menu(vnp_hwnd h, const vnp_edit_state* e) {
  vnp_menu* m = vnp_menu_create();
  if (m == nullptr) return nullptr;
  uint32_t asked = 0;
  for (const entry& it : kEntries) asked |= it.needs;
  const uint32_t now = holding(h, e, asked);
  for (const entry& it : kEntries) {
    const bool ok =
        it.message == kSeparator ? vnp_menu_append_separator(m) : vnp_menu_append_item(m, it.message, it.label);
    if (!ok) {
      vnp_menu_destroy(m);
      return nullptr;
    }
    if (it.message != kSeparator && (now & it.needs) != it.needs) vnp_menu_set_state(m, it.message, VNP_MF_GRAYED);
  }
  return m;
}

// lParam: the screen point, or -1 from the keyboard (the menu opens at the
// caret then).
void vnp_edit_context(vnp_hwnd h, vnp_edit_state* e, int64_t lparam) {
  vnp_point at{vnp_lparam_x(lparam), vnp_lparam_y(lparam)};
  if (lparam == -1) {
    at = vnp_edit_pos_of(h, e, e->caret);
    at.y += vnp_edit_line_height(h);
    vnp_client_to_screen(h, &at);
  }
  vnp_menu* m = vnp_edit_context_menu(h, e);
  if (m == nullptr) return;
  const int32_t chosen = vnp_menu_track(m, VNP_TPM_RETURNCMD | VNP_TPM_RIGHTBUTTON | VNP_TPM_NONOTIFY, at.x, at.y, h);
  vnp_menu_destroy(m);
  if (chosen == 0 || !vnp_window_valid(h)) return;
  if (chosen == VNP_EM_SETSEL)
    vnp_send(h, VNP_EM_SETSEL, 0, -1);
  else
    vnp_send(h, static_cast<uint32_t>(chosen), 0, 0);
}
