// What the edit control's files share: its record, its text, and the layout
// that drawing and the pointer read.
#pragma once

#include <cstdint>

#include "desktop/controls.h"

struct vnp_font;
struct vnp_rich_state;

struct vnp_edit_text {
  char16_t* units;
  int32_t length, capacity;
};

// Where the text lies in the control: lines (wrapped in a multi-line edit)
// and the pen position of every unit inside its line.  Made again after the
// text, the width or the font changed.
struct vnp_edit_layout {
  bool valid;
  int32_t* line_starts;  // unit offsets, then the text's length
  int32_t line_count, line_cap;
  int32_t* x;  // per unit and one past the end: the pen inside its line
  int32_t x_cap;
  int32_t width;  // the width it was wrapped to
  int32_t dpi;
  // Edits since the last layout, merged into one: units [edit_from,
  // edit_old_end) of the text laid out became [edit_from, edit_new_end).
  // Only the paragraphs they touch are laid out again.
  bool edited;
  int32_t edit_from, edit_old_end, edit_new_end;
};

struct vnp_edit_state {
  vnp_edit_text text;
  vnp_edit_text undo;  // the text before the last undoable change
  int32_t undo_anchor, undo_caret;
  int32_t can_undo;
  int32_t anchor, caret;  // the selection: from anchor to caret
  uint32_t limit;
  int32_t read_only;
  uint32_t style;
  // Drawing: the layout, what is scrolled away, and the caret's blink.
  vnp_edit_layout layout;
  int32_t scroll_x;   // single-line: pixels scrolled to the left
  int32_t top_line;   // multi-line: the first line shown
  bool follow_caret;  // scroll the caret into view at the next paint
  bool caret_on;      // in the blink's visible phase
  bool focused;
  // The pointer: dragging a selection, and the last click for doubles.
  bool dragging;
  int64_t last_click_ms;
  vnp_point last_click_at;
  vnp_word_break_proc word_break;  // null: letters and digits make words
  // The input method's composition, drawn at the caret.
  char16_t* preedit;
  int32_t preedit_length, preedit_caret;
  // A rich edit's document and history; null in a plain edit.  The text
  // above is then the document's own, which only the rich edit changes.
  vnp_rich_state* rich;
};

inline int32_t vnp_edit_sel_start(const vnp_edit_state* e) { return e->anchor < e->caret ? e->anchor : e->caret; }
inline int32_t vnp_edit_sel_end(const vnp_edit_state* e) { return e->anchor < e->caret ? e->caret : e->anchor; }
inline bool vnp_edit_multiline(const vnp_edit_state* e) { return (e->style & VNP_ES_MULTILINE) != 0; }
inline bool vnp_edit_password(const vnp_edit_state* e) {
  return (e->style & VNP_ES_PASSWORD) != 0 && !vnp_edit_multiline(e);
}
inline vnp_edit_state* vnp_edit_of(vnp_hwnd h) { return reinterpret_cast<vnp_edit_state*>(vnp_window_data(h)); }

// Whether a unit belongs to a word by the control's own rule.
inline bool vnp_edit_word_unit(char16_t u) {
  return u == u'_' || u >= 0x80 || (u >= u'0' && u <= u'9') || ((u | 0x20) >= u'a' && (u | 0x20) <= u'z');
}

// Sets the selection and shows the caret there.
void vnp_edit_select(vnp_hwnd h, vnp_edit_state* e, int32_t anchor, int32_t caret);
// The edit's procedure, which the rich edit passes on to for what it shares.
int64_t vnp_edit_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam);

// ---- Layout (controls_edit_layout.cpp) ----

// The control's font at its DPI, the thread's; null without a text engine.
vnp_font* vnp_edit_font(int32_t dpi);
// The text area inside the edge, the margins and the scroll bar.
vnp_rect vnp_edit_text_area(vnp_hwnd h, const vnp_edit_state* e);
// Lays the text out again when it changed; false when it cannot be.
bool vnp_edit_layout_update(vnp_hwnd h, vnp_edit_state* e);
void vnp_edit_layout_free(vnp_edit_layout* l);
// Units [at, at + removed) of the text became `inserted` others: the layout
// is out of date until the next update, which redoes only that part.
void vnp_edit_layout_edited(vnp_edit_layout* l, int32_t at, int32_t removed, int32_t inserted);
// The line holding a unit offset (the later line at a wrap).
int32_t vnp_edit_line_of(const vnp_edit_state* e, int32_t at);
// The end of a line's text, before its break.
int32_t vnp_edit_line_end(const vnp_edit_state* e, int32_t line);
// The last caret position that shows on a line: its end, or before the
// last character of a wrapped line.
int32_t vnp_edit_line_last(const vnp_edit_state* e, int32_t line);
// The line height in pixels.
int32_t vnp_edit_line_height(vnp_hwnd h);
// Where a unit offset's caret stands, in client pixels (the cell's top).
vnp_point vnp_edit_pos_of(vnp_hwnd h, const vnp_edit_state* e, int32_t at);
// The line under a client y (clamped to the lines there are).
int32_t vnp_edit_line_at(vnp_hwnd h, const vnp_edit_state* e, int32_t y);
// The caret offset nearest to a pen position in a line, or with `under`
// the start of the character under it.
int32_t vnp_edit_offset_in_line(const vnp_edit_state* e, int32_t line, int32_t want, bool under);
// The same for a client point.
int32_t vnp_edit_offset_at(vnp_hwnd h, vnp_edit_state* e, vnp_point p, bool under);
// The offset on the line above (-1) or below (1) nearest the same pen
// position; -1 without a layout.
int32_t vnp_edit_line_step(vnp_hwnd h, vnp_edit_state* e, int32_t at, int32_t direction);
// Scrolls so that the caret shows.
void vnp_edit_scroll_to_caret(vnp_hwnd h, vnp_edit_state* e);
// Lines that fit in the text area.
int32_t vnp_edit_visible_lines(vnp_hwnd h, const vnp_edit_state* e);

// ---- Drawing (controls_edit_draw.cpp) ----

// WM_PRINTCLIENT: draws the control into its parent's image.
void vnp_edit_paint(vnp_hwnd h, vnp_edit_state* e, const vnp_canvas& cv);
// Fills a client rectangle of the control in the image, inside the clip.
void vnp_edit_fill(const vnp_canvas& cv, const vnp_rect& r, const vnp_rect& clip, uint32_t color);
// The caret's blink: started with the focus, each timer tick a phase.
void vnp_edit_blink_start(vnp_hwnd h, vnp_edit_state* e);
void vnp_edit_blink_stop(vnp_hwnd h, vnp_edit_state* e);
void vnp_edit_blink_tick(vnp_hwnd h, vnp_edit_state* e);
constexpr uintptr_t kVnpEditBlinkTimer = 1;
constexpr uint32_t kVnpEditBlinkMs = 530;

// ---- The pointer (controls_edit_mouse.cpp) ----

// Button, move, wheel and capture messages; false for any other message.
bool vnp_edit_mouse(vnp_hwnd h, vnp_edit_state* e, uint32_t message, uint64_t wparam, int64_t lparam);

// ---- The context menu (controls_edit_menu.cpp) ----

// The menu as it would open now, its entries greyed where they would do
// nothing; the caller destroys it.  Null when memory runs out.
vnp_menu* vnp_edit_context_menu(vnp_hwnd h, const vnp_edit_state* e);
// WM_CONTEXTMENU: shows the menu and sends the chosen command to the control.
void vnp_edit_context(vnp_hwnd h, vnp_edit_state* e, int64_t lparam);

// ---- Rich text (controls_rich_draw.cpp) ----

// The pen position before each of units [from, to) from the first, each
// run measured in its own font, and the width at out[to - from].
bool vnp_rich_advances(const vnp_edit_state* e, int32_t dpi, int32_t from, int32_t to, int32_t* out);
// The line height that holds the tallest run, and its ascent.
int32_t vnp_rich_line_height(const vnp_edit_state* e, int32_t dpi, int32_t* ascent);
// Draws units [a, b) with the line cell's corner at client x, y: each run
// in its font, colour (automatic ones and every run when `color` is not
// the automatic colour take `color`), underline and strike-out.
void vnp_rich_draw(const vnp_edit_state* e, int32_t dpi, const vnp_canvas& cv, int32_t a, int32_t b, int32_t x,
                   int32_t y, uint32_t color, uint32_t automatic, const vnp_rect& clip);
