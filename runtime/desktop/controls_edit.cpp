// The edit control: a child window of the class "EDIT" holding UTF-16 text,
// a selection, a length limit and one level of undo, answering the classic
// edit's messages and telling its parent about changes, focus and the limit
// through WM_COMMAND.
//
// Typed text and deletions of a selection are sent to the control itself as
// EM_REPLACESEL, so that a subclass sees every edit of the text in one
// place.
#include "core/utf.h"
#include "desktop/controls_edit.h"

#include <cstdlib>
#include <cstring>

#include "desktop/access.h"

namespace {

// Makes room for length units and the terminating zero, doubling from 16: length 20 gives 32. On
// failure the old buffer and capacity stay valid. Success may move the buffer, so pointers into it
// must be taken afterwards.
bool reserve(vnp_edit_text* t, int64_t length) {
  if (length + 1 <= t->capacity) return true;
  // Keeps the doubled capacity at 2^30 or below, which still fits the 32-bit field.
  if (length >= INT32_MAX / 2) return false;
  int64_t cap = t->capacity < 16 ? 16 : t->capacity;
  while (cap < length + 1) cap *= 2;
  auto* grown = static_cast<char16_t*>(realloc(t->units, static_cast<size_t>(cap) * sizeof(char16_t)));
  if (grown == nullptr) return false;
  t->units = grown;
  t->capacity = static_cast<int32_t>(cap);
  return true;
}

// Password text is wiped before its memory goes back.
void release(vnp_edit_text* t) {
  if (t->units != nullptr) memset(t->units, 0, static_cast<size_t>(t->capacity) * sizeof(char16_t));
  free(t->units);
  *t = {};
}

// Leaves the target as it was when memory runs out. The units may be null only when length is
// zero.
bool assign(vnp_edit_text* t, const char16_t* units, int32_t length) {
  if (!reserve(t, length)) return false;
  if (length > 0) memmove(t->units, units, static_cast<size_t>(length) * sizeof(char16_t));
  t->length = length;
  t->units[length] = 0;
  return true;
}

// Stops short of INT32_MAX so that the count can't overflow.
int32_t u16_length(const char16_t* s) {
  int32_t n = 0;
  while (s[n] != 0 && n < INT32_MAX - 1) n++;
  return n;
}


bool key_down(uint32_t vk) { return (vnp_key_state(vk) & 0x8000) != 0; }

// The code goes in the high word of wparam and the control's handle in lparam. The parent's
// handler runs before this returns and may query the control, so call it once the state is
// consistent.
void notify(vnp_hwnd h, uint32_t code) {
  const vnp_hwnd parent = vnp_window_parent(h);
  if (parent != 0) vnp_send(parent, VNP_WM_COMMAND, static_cast<uint64_t>(code) << 16, static_cast<int64_t>(h));
}

// Units [at, at + removed) of the text became `inserted` others.
void changed(vnp_hwnd h, vnp_edit_state* e, int32_t at, int32_t removed, int32_t inserted) {
  vnp_edit_layout_edited(&e->layout, at, removed, inserted);
  vnp_invalidate(h, nullptr);
  notify(h, VNP_EN_CHANGE);
}

// Replaces the selection with `units`, cut to what the limit leaves (never
// between the halves of a surrogate pair) and, in a single-line edit, at the
// first line break.  The limit stopping any of it is EN_MAXTEXT.
int64_t replace_selection(vnp_hwnd h, vnp_edit_state* e, const char16_t* units, int32_t n, bool undoable) {
  // Setting n to the break's index also ends the loop.
  if (!vnp_edit_multiline(e))
    for (int32_t i = 0; i < n; i++)
      if (units[i] == u'\r' || units[i] == u'\n') n = i;
  const int32_t s = vnp_edit_sel_start(e), t = vnp_edit_sel_end(e);
  // Counts the selection as already gone: limit 10, length 9 and 2 selected leave room for 3, so 5
  // units are cut to 3 and refused is set. The room is negative when the text already exceeds the
  // limit, since set_text doesn't apply it; nothing is inserted then, but the selection still
  // goes.
  const int64_t room = static_cast<int64_t>(e->limit) - (e->text.length - (t - s));
  bool refused = false;
  if (n > room) {
    refused = true;
    n = room < 0 ? 0 : static_cast<int32_t>(room);
    if (n > 0 && vn_utf16_high(units[n - 1])) n--;
  }
  if (n > 0 || t > s) {
    // Both allocations come before the first change, so running out of memory leaves text and
    // selection as they were.
    if (!reserve(&e->text, int64_t{e->text.length} - (t - s) + n)) return 0;
    if (undoable) {
      if (!assign(&e->undo, e->text.units, e->text.length)) return 0;
      e->undo_anchor = e->anchor;
      e->undo_caret = e->caret;
      e->can_undo = 1;
    } else {
      // The saved text no longer leads to the present one, so it must not be offered.
      e->can_undo = 0;
    }
    // Told before the units move, while s and t still index the old text; the insertion is told
    // afterwards, when its range exists.
    if (t > s) vnp_access_text(h, VNP_ACCESS_TEXT_DELETING, s, t);
    // Fetched only now, because reserve may have moved the buffer.
    char16_t* u = e->text.units;
    memmove(u + s + n, u + t, static_cast<size_t>(e->text.length - t) * sizeof(char16_t));
    if (n > 0) memcpy(u + s, units, static_cast<size_t>(n) * sizeof(char16_t));
    e->text.length += n - (t - s);
    u[e->text.length] = 0;
    if (n > 0) vnp_access_text(h, VNP_ACCESS_TEXT_INSERTED, s, s + n);
    vnp_edit_select(h, e, s + n, s + n);
    changed(h, e, s, t - s, n);
  }
  // Sent even when nothing could be inserted and the text is unchanged.
  if (refused) notify(h, VNP_EN_MAXTEXT);
  return 0;
}

// One level of undo, as the classic edit: undoing twice redoes.
int64_t undo(vnp_hwnd h, vnp_edit_state* e) {
  if (!e->can_undo) return 0;
  if (!reserve(&e->undo, e->undo.length)) return 0;
  vnp_access_text(h, VNP_ACCESS_TEXT_DELETING, 0, e->text.length);
  // Only the structs change places; the buffers are not copied, so `before` and e->undo share one
  // from here on.
  vnp_edit_text before = e->text;
  e->text = e->undo;
  e->undo = before;
  e->text.units[e->text.length] = 0;
  vnp_access_text(h, VNP_ACCESS_TEXT_INSERTED, 0, e->text.length);
  // Taken before vnp_edit_select overwrites them, for the next undo to restore.
  const int32_t a = e->anchor, c = e->caret;
  vnp_edit_select(h, e, e->undo_anchor > e->text.length ? e->text.length : e->undo_anchor,
                  e->undo_caret > e->text.length ? e->text.length : e->undo_caret);
  e->undo_anchor = a;
  e->undo_caret = c;
  // What differs between the two texts, found from both ends.
  const vnp_edit_text& now = e->text;
  // The layout is told just the differing middle. Going from "abcd" to "abxd" gives head 2 and
  // tail 1, so one unit replaced at 2.
  int32_t head = 0, tail = 0;
  while (head < now.length && head < before.length && now.units[head] == before.units[head]) head++;
  // The tail may not run into the head: from "aa" to "aaa" the head takes 2, the tail must stay 0,
  // and one unit counts as inserted.
  while (tail < now.length - head && tail < before.length - head &&
         now.units[now.length - 1 - tail] == before.units[before.length - 1 - tail])
    tail++;
  changed(h, e, head, before.length - head - tail, now.length - head - tail);
  return 1;
}

// Password text never reaches the clipboard from here, and an empty selection leaves the
// clipboard's content alone.
int64_t copy(const vnp_edit_state* e) {
  if (vnp_edit_password(e) || vnp_edit_sel_end(e) == vnp_edit_sel_start(e)) return 0;
  vnp_clipboard_set_text(0, e->text.units + vnp_edit_sel_start(e), vnp_edit_sel_end(e) - vnp_edit_sel_start(e));
  return 0;
}

// Goes through the control's own message with undo on, not straight to replace_selection, so the
// state may have changed in any way a subclass likes when it returns.
int64_t remove_selection(vnp_hwnd h, const vnp_edit_state* e) {
  if (vnp_edit_sel_end(e) > vnp_edit_sel_start(e)) vnp_send(h, VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(u""));
  return 0;
}

// The clipboard text belongs to this function and is freed once the message has been handled.
// Length limit and line breaks are left to replace_selection.
int64_t paste(vnp_hwnd h, const vnp_edit_state* e) {
  if (e->read_only) return 0;
  int32_t n = 0;
  char16_t* clip = vnp_clipboard_text(&n);
  if (clip == nullptr) return 0;
  vnp_send(h, VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(clip));
  free(clip);
  return 0;
}

// One caret position back or forward, never stopping inside a surrogate pair or a CR LF. In
// "a\r\nb" it goes from 3 back to 1 and from 1 on to 3. At either end of the text it returns that
// end.
int32_t step(const vnp_edit_state* e, int32_t at, int32_t dir) {
  const char16_t* u = e->text.units;
  if (dir < 0) {
    if (at <= 0) return 0;
    at--;
    if (at > 0 && vn_utf16_low(u[at]) && vn_utf16_high(u[at - 1])) at--;
    if (at > 0 && u[at] == u'\n' && u[at - 1] == u'\r') at--;
    return at;
  }
  if (at >= e->text.length) return e->text.length;
  if (vn_utf16_high(u[at]) && at + 1 < e->text.length && vn_utf16_low(u[at + 1])) return at + 2;
  if (u[at] == u'\r' && at + 1 < e->text.length && u[at + 1] == u'\n') return at + 2;
  return at + 1;
}

// Backward it skips separators, then the word, and lands on the word's start; forward it skips the
// word, then the separators. In "one two" it goes from 0 to 4 and from 7 to 4.
int32_t word_step(const vnp_edit_state* e, int32_t at, int32_t dir) {
  const char16_t* u = e->text.units;
  if (dir < 0) {
    while (at > 0 && !vnp_edit_word_unit(u[at - 1])) at--;
    while (at > 0 && vnp_edit_word_unit(u[at - 1])) at--;
    return at;
  }
  while (at < e->text.length && vnp_edit_word_unit(u[at])) at++;
  while (at < e->text.length && !vnp_edit_word_unit(u[at])) at++;
  return at;
}

// Works on the breaks in the text itself, not on wrapped lines.
int32_t line_start(const vnp_edit_state* e, int32_t at) {
  while (at > 0 && e->text.units[at - 1] != u'\n' && e->text.units[at - 1] != u'\r') at--;
  return at;
}

// Gives the position before the break, or the text's length on the last line.
int32_t line_end(const vnp_edit_state* e, int32_t at) {
  while (at < e->text.length && e->text.units[at] != u'\r' && e->text.units[at] != u'\n') at++;
  return at;
}

// The same column on the line above (dir -1) or below (1).
int32_t line_step(const vnp_edit_state* e, int32_t at, int32_t dir) {
  const int32_t column = at - line_start(e, at);
  int32_t start;
  if (dir < 0) {
    start = line_start(e, at);
    if (start == 0) return 0;
    // Stepping back once crosses the whole break and lands at the end of the line above.
    start = line_start(e, step(e, start, -1));
  } else {
    const int32_t end = line_end(e, at);
    if (end == e->text.length) return end;
    start = step(e, end, 1);
  }
  const int32_t end = line_end(e, start);
  return start + column < end ? start + column : end;
}

// The start or end of the line the caret is on as the screen shows it.
int32_t shown_line_edge(vnp_hwnd h, vnp_edit_state* e, int32_t at, bool end) {
  if (!vnp_edit_layout_update(h, e)) return end ? line_end(e, at) : line_start(e, at);
  const int32_t line = vnp_edit_line_of(e, at);
  return end ? vnp_edit_line_last(e, line) : e->layout.line_starts[line];
}

// Caret movement by the navigation keys; Shift keeps the anchor.
bool navigate(vnp_hwnd h, vnp_edit_state* e, uint32_t vk) {
  const bool ctrl = key_down(VNP_VK_CONTROL), shift = key_down(VNP_VK_SHIFT);
  int32_t to = e->caret;
  // Without Shift, Left and Right first collapse a selection to its edge instead of moving; with
  // Ctrl they move by word from the caret all the same.
  const bool collapse_only = !shift && e->anchor != e->caret;
  switch (vk) {
    case VNP_VK_LEFT:
      to = collapse_only && !ctrl ? vnp_edit_sel_start(e) : ctrl ? word_step(e, to, -1) : step(e, to, -1);
      break;
    case VNP_VK_RIGHT:
      to = collapse_only && !ctrl ? vnp_edit_sel_end(e) : ctrl ? word_step(e, to, 1) : step(e, to, 1);
      break;
    case VNP_VK_HOME: to = ctrl || !vnp_edit_multiline(e) ? 0 : shown_line_edge(h, e, to, false); break;
    case VNP_VK_END: to = ctrl || !vnp_edit_multiline(e) ? e->text.length : shown_line_edge(h, e, to, true); break;
    case VNP_VK_UP:
    case VNP_VK_DOWN: {
      // A single-line edit has no line to go to, so the caret and selection stay untouched.
      if (!vnp_edit_multiline(e)) return false;
      // Lines as wrapped on the screen; by the text's own breaks without a layout.
      const int32_t dir = vk == VNP_VK_UP ? -1 : 1, shown = vnp_edit_line_step(h, e, to, dir);
      to = shown >= 0 ? shown : line_step(e, to, dir);
      break;
    }
    default: return false;
  }
  // Passing the new position for both ends drops the selection.
  vnp_edit_select(h, e, shift ? e->anchor : to, to);
  return true;
}

// Deletes the selection, else one character (a surrogate pair or a CR LF
// break whole) before or after the caret.
void delete_char(vnp_hwnd h, vnp_edit_state* e, int32_t dir) {
  if (e->read_only) return;
  if (e->anchor == e->caret) {
    // At the start or end of the text there is nothing to delete, and no message is sent.
    const int32_t other = step(e, e->caret, dir);
    if (other == e->caret) return;
    // The character becomes the selection, so that it leaves by the same EM_REPLACESEL path as
    // selected text.
    e->anchor = other;
  }
  remove_selection(h, e);
}

// Both modifiers must match exactly: Ctrl+Shift+C is not a copy.
struct shortcut {
  uint32_t vk;
  bool ctrl, shift;
  uint32_t message;
};
// Editing shortcuts, sent as messages so that a subclass sees them.
constexpr shortcut kShortcuts[] = {
    {'C', true, false, VNP_WM_COPY},           {'X', true, false, VNP_WM_CUT},
    {'V', true, false, VNP_WM_PASTE},          {'Z', true, false, VNP_WM_UNDO},
    {VNP_VK_INSERT, true, false, VNP_WM_COPY}, {VNP_VK_INSERT, false, true, VNP_WM_PASTE},
    {VNP_VK_DELETE, false, true, VNP_WM_CUT},
};

int64_t on_key(vnp_hwnd h, vnp_edit_state* e, uint32_t vk) {
  const bool ctrl = key_down(VNP_VK_CONTROL), shift = key_down(VNP_VK_SHIFT);
  // With Alt held no key edits or moves the caret here.
  if (key_down(VNP_VK_MENU)) return 0;
  for (const shortcut& s : kShortcuts)
    if (s.vk == vk && s.ctrl == ctrl && s.shift == shift) {
      vnp_send(h, s.message, 0, 0);
      return 0;
    }
  // The context menu from the keyboard opens at the caret.
  if (vk == VNP_VK_APPS || (vk == VNP_VK_F10 && shift && !ctrl)) {
    vnp_send(h, VNP_WM_CONTEXTMENU, h, -1);
    return 0;
  }
  // Shift+Delete was already taken as cut above; Ctrl+Delete falls through to navigate, which
  // ignores it.
  if (vk == VNP_VK_DELETE && !ctrl && !shift) {
    delete_char(h, e, 1);
    return 0;
  }
  navigate(h, e, vk);
  return 0;
}

// Characters: printable ones are typed; Backspace deletes; Enter and Tab
// insert only in a multi-line edit; other control characters do nothing.
int64_t on_char(vnp_hwnd h, vnp_edit_state* e, uint32_t c) {
  // Handled before the read-only test, so that everything can still be selected in a read-only
  // edit.
  if (c == 1) {  // Ctrl+A
    vnp_edit_select(h, e, 0, e->text.length);
    return 0;
  }
  if (e->read_only) return 0;
  if (c == 8) {
    delete_char(h, e, -1);
    return 0;
  }
  // One unit, or CR LF for Enter, with a zero always left at the end for EM_REPLACESEL to find.
  // Characters beyond 16 bits don't fit and are dropped below.
  char16_t typed[3] = {static_cast<char16_t>(c), 0, 0};
  if (c == 13) {
    if (!vnp_edit_multiline(e) || (e->style & VNP_ES_WANTRETURN) == 0) return 0;
    typed[1] = u'\n';
  } else if (c == 9) {
    if (!vnp_edit_multiline(e)) return 0;
  } else if (c < 0x20 || c == 0x7F || c > 0xFFFF) {
    return 0;
  }
  vnp_send(h, VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(typed));
  return 0;
}

// The input method's composition is drawn at the caret until it ends.
void composition(vnp_hwnd h, vnp_edit_state* e, bool on) {
  // The first call asks only for the length; a negative answer counts as no composition.
  int32_t n = on ? vnp_ime_string(h, VNP_GCS_COMPSTR, nullptr, 0) : 0;
  if (n < 0) n = 0;
  auto* text = n > 0 ? static_cast<char16_t*>(malloc(sizeof(char16_t) * static_cast<size_t>(n))) : nullptr;
  if (text != nullptr) vnp_ime_string(h, VNP_GCS_COMPSTR, text, n);
  int32_t caret = 0, length = 0;
  if (text != nullptr) vnp_ime_composition(h, &caret, &length);
  // The old string is replaced in every case, so calling with `on` false, or failing to allocate,
  // clears the composition. The edit's text is not touched and no EN_CHANGE is sent.
  free(e->preedit);
  e->preedit = text;
  e->preedit_length = text != nullptr ? n : 0;
  // Kept within the string, whatever position the input method reports.
  e->preedit_caret = caret < 0 ? 0 : caret > e->preedit_length ? e->preedit_length : caret;
  e->follow_caret = true;
  vnp_invalidate(h, nullptr);
}

// The capacity includes the terminating zero: 5 for a text of 10 units copies 4 and returns 4.
int64_t get_text(const vnp_edit_state* e, uint64_t cap, int64_t buf) {
  auto* out = reinterpret_cast<char16_t*>(buf);
  if (out == nullptr || cap == 0) return 0;
  const int32_t n = cap - 1 < static_cast<uint64_t>(e->text.length) ? static_cast<int32_t>(cap - 1) : e->text.length;
  if (n > 0) memcpy(out, e->text.units, static_cast<size_t>(n) * sizeof(char16_t));
  out[n] = 0;
  return n;
}

// Replaces everything without applying the limit or cutting at line breaks, and gives up the undo.
// A null pointer empties the text.
int64_t set_text(vnp_hwnd h, vnp_edit_state* e, int64_t lparam) {
  const auto* units = reinterpret_cast<const char16_t*>(lparam);
  const int32_t n = units != nullptr ? u16_length(units) : 0;
  // Reserved before the deletion is announced, so the assign that follows can't fail and leave the
  // announcement untrue.
  if (!reserve(&e->text, n)) return 0;
  vnp_access_text(h, VNP_ACCESS_TEXT_DELETING, 0, e->text.length);
  assign(&e->text, units != nullptr ? units : u"", n);
  vnp_access_text(h, VNP_ACCESS_TEXT_INSERTED, 0, n);
  e->can_undo = 0;
  vnp_edit_select(h, e, 0, 0);
  // The whole layout is dropped, as no part of the old lines can be kept.
  e->layout.valid = false;
  e->layout.edited = false;
  changed(h, e, 0, 0, e->text.length);
  return 1;
}

int64_t set_selection(vnp_hwnd h, vnp_edit_state* e, int64_t start, int64_t end) {
  const int32_t len = e->text.length;
  if (start == -1) {  // removes the selection, keeping the caret
    vnp_edit_select(h, e, e->caret, e->caret);
    return 0;
  }
  // Negative or too large means the text's end, so 0 and -1 select everything. A start beyond the
  // end is kept in that order, leaving the caret at the lower position.
  auto clamp = [len](int64_t v) { return v < 0 || v > len ? len : static_cast<int32_t>(v); };
  vnp_edit_select(h, e, clamp(start), clamp(end));
  return 0;
}

// The pointers, where given, receive full 32-bit positions. The returned value packs both into 16
// bits each, capped at 0xFFFF: a selection from 3 to 7 returns 0x00070003.
int64_t get_selection(const vnp_edit_state* e, uint64_t wparam, int64_t lparam) {
  if (wparam != 0) *reinterpret_cast<uint32_t*>(wparam) = static_cast<uint32_t>(vnp_edit_sel_start(e));
  if (lparam != 0) *reinterpret_cast<uint32_t*>(lparam) = static_cast<uint32_t>(vnp_edit_sel_end(e));
  const uint32_t s = vnp_edit_sel_start(e) > 0xFFFF ? 0xFFFF : vnp_edit_sel_start(e),
                 t = vnp_edit_sel_end(e) > 0xFFFF ? 0xFFFF : vnp_edit_sel_end(e);
  return static_cast<int64_t>(s | t << 16);
}

int64_t create(vnp_hwnd h, int64_t lparam) {
  const auto* p = reinterpret_cast<const vnp_create_params*>(lparam);
  auto* e = static_cast<vnp_edit_state*>(calloc(1, sizeof(vnp_edit_state)));
  // If the reserve fails there is no text buffer yet, so freeing the state alone is enough.
  if (e == nullptr || !reserve(&e->text, 0)) {
    free(e);
    return 0;
  }
  e->text.units[0] = 0;
  e->style = p->style;
  e->read_only = (p->style & VNP_ES_READONLY) != 0;
  e->limit = kVnpEditDefaultLimit;
  // Attached before the title is set, because set_text notifies the parent, which may send
  // messages back that need the state.
  vnp_window_set_data(h, reinterpret_cast<uintptr_t>(e));
  if (p->title != nullptr && p->title[0] != 0) set_text(h, e, reinterpret_cast<int64_t>(p->title));
  return 1;
}

void destroy(vnp_hwnd h, vnp_edit_state* e) {
  // The blinking ends first, while the state it works on still exists.
  vnp_edit_blink_stop(h, e);
  vnp_edit_layout_free(&e->layout);
  release(&e->text);
  release(&e->undo);
  free(e->preedit);
  free(e);
  // Later messages find no state and go to the default procedure.
  vnp_window_set_data(h, 0);
}

int64_t edit_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  // The state doesn't exist before this message, so it comes ahead of the lookup.
  if (message == VNP_WM_NCCREATE) return create(h, lparam);
  vnp_edit_state* e = vnp_edit_of(h);
  if (e == nullptr) return vnp_default_proc(h, message, wparam, lparam);
  // Offered every message first; what it takes never reaches the switch.
  if (vnp_edit_mouse(h, e, message, wparam, lparam)) return 0;
  switch (message) {
    case VNP_WM_NCDESTROY: destroy(h, e); return vnp_default_proc(h, message, wparam, lparam);
    case VNP_WM_SETTEXT: return set_text(h, e, lparam);
    case VNP_WM_GETTEXT: return get_text(e, wparam, lparam);
    case VNP_WM_GETTEXTLENGTH: return e->text.length;
    case VNP_WM_SETFOCUS:
      vnp_edit_blink_start(h, e);
      vnp_access_text(h, VNP_ACCESS_TEXT_FOCUS, 0, 0);
      notify(h, VNP_EN_SETFOCUS);
      return 0;
    case VNP_WM_KILLFOCUS:
      vnp_edit_blink_stop(h, e);
      vnp_access_text(h, VNP_ACCESS_TEXT_BLUR, 0, 0);
      notify(h, VNP_EN_KILLFOCUS);
      return 0;
    case VNP_WM_TIMER:
      if (wparam == kVnpEditBlinkTimer) vnp_edit_blink_tick(h, e);
      return 0;
    case VNP_WM_PRINTCLIENT:
      if (wparam != 0) vnp_edit_paint(h, e, *reinterpret_cast<const vnp_canvas*>(wparam));
      return 0;
    case VNP_WM_SIZE:
      // Line wrapping depends on the size, so the lines must be worked out again.
      e->layout.valid = false;
      e->follow_caret = true;
      return 0;
    case VNP_WM_PAINT: return vnp_default_proc(h, message, wparam, lparam);
    case VNP_WM_CONTEXTMENU: vnp_edit_context(h, e, lparam); return 0;
    case VNP_WM_IME_STARTCOMPOSITION:
    case VNP_WM_IME_COMPOSITION:
    case VNP_WM_IME_ENDCOMPOSITION:
      // A result alone leaves no composition to show.
      composition(h, e, message == VNP_WM_IME_COMPOSITION && (static_cast<uint64_t>(lparam) & VNP_GCS_COMPSTR));
      return vnp_default_proc(h, message, wparam, lparam);
    case VNP_EM_SETWORDBREAKPROC: e->word_break = reinterpret_cast<vnp_word_break_proc>(lparam); return 0;
    case VNP_WM_KEYDOWN: return on_key(h, e, static_cast<uint32_t>(wparam));
    case VNP_WM_CHAR: return on_char(h, e, static_cast<uint32_t>(wparam));
    case VNP_WM_CUT:
      // Tested here and not left to copy, which would refuse a password's text but still let it be
      // deleted.
      if (vnp_edit_password(e) || e->read_only) return 0;
      copy(e);
      return remove_selection(h, e);
    case VNP_WM_COPY: return copy(e);
    case VNP_WM_PASTE: return paste(h, e);
    case VNP_WM_CLEAR: return e->read_only ? 0 : remove_selection(h, e);
    case VNP_WM_UNDO:
    case VNP_EM_UNDO: return vnp_edit_password(e) ? 0 : undo(h, e);
    case VNP_EM_CANUNDO: return e->can_undo;
    case VNP_EM_EMPTYUNDOBUFFER: e->can_undo = 0; return 0;
    case VNP_EM_GETSEL: return get_selection(e, wparam, lparam);
    // Narrowed to 32 bits with sign, so that a wparam of 0xFFFFFFFF arrives as the -1 that
    // set_selection tests for.
    case VNP_EM_SETSEL: return set_selection(h, e, static_cast<int32_t>(wparam), static_cast<int32_t>(lparam));
    case VNP_EM_REPLACESEL: {
      const auto* units = reinterpret_cast<const char16_t*>(lparam);
      if (units == nullptr) return 0;
      // Read-only isn't tested here: it stops typing, deleting, cutting and pasting before they
      // send this message, while a program may still replace text with it.
      return replace_selection(h, e, units, u16_length(units), wparam != 0);
    }
    case VNP_EM_LIMITTEXT:
      // Zero asks for the largest limit. Text already longer than a new limit is not cut.
      e->limit = wparam == 0 || wparam > kVnpEditMaxLimit ? kVnpEditMaxLimit : static_cast<uint32_t>(wparam);
      return 0;
    case VNP_EM_GETLIMITTEXT: return e->limit;
    case VNP_EM_SETREADONLY:
      e->read_only = wparam != 0;
      vnp_invalidate(h, nullptr);
      return 1;
    default: return vnp_default_proc(h, message, wparam, lparam);
  }
}

}  // namespace

// Gives code outside this unit the procedure that the class is registered with.
int64_t vnp_edit_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  return edit_proc(h, message, wparam, lparam);
}

// Every change of the selection shows the caret at once and keeps it in view.
void vnp_edit_select(vnp_hwnd h, vnp_edit_state* e, int32_t anchor, int32_t caret) {
  const int32_t was_start = vnp_edit_sel_start(e), was_end = vnp_edit_sel_end(e), was_caret = e->caret;
  e->anchor = anchor;
  e->caret = caret;
  // An empty selection that stays empty is no selection change.
  if ((was_start != vnp_edit_sel_start(e) || was_end != vnp_edit_sel_end(e)) &&
      (was_start != was_end || anchor != caret))
    vnp_access_text(h, VNP_ACCESS_TEXT_SELECTION, vnp_edit_sel_start(e), vnp_edit_sel_end(e));
  if (was_caret != caret) vnp_access_text(h, VNP_ACCESS_TEXT_CARET, caret, caret);
  e->follow_caret = true;
  // Started again on each move only while focused, so an edit without focus shows no blinking
  // caret from a selection set by a program.
  if (e->focused) vnp_edit_blink_start(h, e);
  vnp_invalidate(h, nullptr);
}

bool vnp_edit_register() { return vnp_class_register("EDIT", 0, edit_proc) != VNP_CLASS_FAILED; }
