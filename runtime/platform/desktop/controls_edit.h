// What the edit control's files share: its record, its text, and the layout
// that drawing and the pointer read.
#pragma once

#include <cstdint>

#include "platform/desktop.h"

struct vnp_font;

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
  // The input method's composition, drawn at the caret.
  char16_t* preedit;
  int32_t preedit_length, preedit_caret;
};

inline int32_t vnp_edit_sel_start(const vnp_edit_state* e) { return e->anchor < e->caret ? e->anchor : e->caret; }
inline int32_t vnp_edit_sel_end(const vnp_edit_state* e) { return e->anchor < e->caret ? e->caret : e->anchor; }
inline bool vnp_edit_multiline(const vnp_edit_state* e) { return (e->style & VNP_ES_MULTILINE) != 0; }
inline bool vnp_edit_password(const vnp_edit_state* e) {
  return (e->style & VNP_ES_PASSWORD) != 0 && !vnp_edit_multiline(e);
}
inline vnp_edit_state* vnp_edit_of(vnp_hwnd h) { return reinterpret_cast<vnp_edit_state*>(vnp_window_data(h)); }

// Sets the selection and shows the caret there.
void vnp_edit_select(vnp_hwnd h, vnp_edit_state* e, int32_t anchor, int32_t caret);

// ---- Layout (controls_edit_layout.cpp) ----

// The control's font at its DPI, the thread's; null without a text engine.
vnp_font* vnp_edit_font(int32_t dpi);
// The text area inside the edge, the margins and the scroll bar.
vnp_rect vnp_edit_text_area(vnp_hwnd h, const vnp_edit_state* e);
// Lays the text out again when it changed; false when it cannot be.
bool vnp_edit_layout_update(vnp_hwnd h, vnp_edit_state* e);
void vnp_edit_layout_free(vnp_edit_layout* l);
// The line holding a unit offset (the later line at a wrap).
int32_t vnp_edit_line_of(const vnp_edit_state* e, int32_t at);
// The end of a line's text, before its break.
int32_t vnp_edit_line_end(const vnp_edit_state* e, int32_t line);
// The line height in pixels.
int32_t vnp_edit_line_height(vnp_hwnd h);
// Where a unit offset's caret stands, in client pixels (the cell's top).
vnp_point vnp_edit_pos_of(vnp_hwnd h, const vnp_edit_state* e, int32_t at);
// The unit offset nearest to a client point.
int32_t vnp_edit_offset_at(vnp_hwnd h, vnp_edit_state* e, vnp_point p);
// Scrolls so that the caret shows.
void vnp_edit_scroll_to_caret(vnp_hwnd h, vnp_edit_state* e);
// Lines that fit in the text area.
int32_t vnp_edit_visible_lines(vnp_hwnd h, const vnp_edit_state* e);

// ---- Drawing (controls_edit_draw.cpp) ----

// WM_PRINTCLIENT: draws the control into its parent's image.
void vnp_edit_paint(vnp_hwnd h, vnp_edit_state* e, const vnp_canvas& cv);
// The caret's blink: started with the focus, each timer tick a phase.
void vnp_edit_blink_start(vnp_hwnd h, vnp_edit_state* e);
void vnp_edit_blink_stop(vnp_hwnd h, vnp_edit_state* e);
void vnp_edit_blink_tick(vnp_hwnd h, vnp_edit_state* e);
constexpr uintptr_t kVnpEditBlinkTimer = 1;
constexpr uint32_t kVnpEditBlinkMs = 530;
