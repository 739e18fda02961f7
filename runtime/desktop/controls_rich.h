// What the rich edit's files share: its document, history and formats,
// kept beside the edit's state that its caret, selection and drawing use.
#pragma once

#include "desktop/controls_edit.h"
#include "desktop/rich_doc.h"

// The control's run fonts, the least recently used one replaced: opening a
// face costs more than drawing a paragraph.  A font belongs to the thread
// that opened it, as the control does.
constexpr int32_t kVnpRichFonts = 8;
struct vnp_rich_font_slot {
  char face[kVnRtfFace * 3];  // UTF-8
  int32_t size, weight;
  bool italic;
  uint32_t used;
  vnp_font* font;
};
struct vnp_rich_fonts {
  vnp_rich_font_slot fonts[kVnpRichFonts];
  uint32_t clock;
};

struct vnp_rich_state {
  vn_rtf_doc doc;  // its text is the edit state's text
  vn_rtf_history history;
  vn_rtf_format base;  // the default format (SCF_DEFAULT)
  // A format chosen with nothing selected, for what is typed at that caret.
  vn_rtf_format typing;
  bool typing_set;
  int32_t typing_at;
  uint32_t event_mask;
  vnp_rtf_check_proc paste_check;  // null: a paste takes text only
  bool modified;
  // The tallest run's line, made again after a format changed.
  bool metrics_valid;
  int32_t metrics_dpi, line_height, ascent;
  vnp_rich_fonts fonts;
};

inline vnp_rich_state* vnp_rich_of(vnp_hwnd h) {
  vnp_edit_state* e = vnp_edit_of(h);
  return e != nullptr ? e->rich : nullptr;
}

// A run's font at a DPI, from the control's cache; null without a text engine.
vnp_font* vnp_rich_font(vnp_rich_state* r, const vn_rtf_format& f, int32_t dpi);
void vnp_rich_fonts_close(vnp_rich_state* r);

// Units [at, at + removed) became `inserted` others (or changed format):
// the edit's text follows the document, the layout redoes that part, and
// the parent hears of it when it asked to.
void vnp_rich_changed(vnp_hwnd h, vnp_edit_state* e, int32_t at, int32_t removed, int32_t inserted);

// ---- The clipboard (controls_rich_clipboard.cpp) ----

// The selection as text and RTF; false when nothing is selected or it
// could not be put there.
bool vnp_rich_copy(const vnp_edit_state* e);
// RTF from the clipboard (once it passed the filter), else its text.
void vnp_rich_paste(vnp_hwnd h, vnp_edit_state* e);

// ---- Streams (controls_rich_stream.cpp) ----

int64_t vnp_rich_stream_in(vnp_hwnd h, vnp_edit_state* e, uint32_t format, vnp_editstream* s);
int64_t vnp_rich_stream_out(const vnp_edit_state* e, uint32_t format, vnp_editstream* s);
// Replaces the whole document (text set or streamed in), taking doc's
// memory: no history, not modified, the caret at the start.
void vnp_rich_set_doc(vnp_hwnd h, vnp_edit_state* e, vn_rtf_doc* doc);
// The same with plain text in the default format, each break one CR, cut
// at limit units; false when memory runs out.
bool vnp_rich_set_plain(vnp_hwnd h, vnp_edit_state* e, const char16_t* units, int32_t n, int64_t limit);
