// Where the edit's text lies: one line scrolled sideways in a single-line
// edit, paragraphs wrapped at spaces to the width in a multi-line one, and
// the pen position of every unit, so that the caret, the selection and the
// pointer agree with what is drawn.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/utf.h"
#include "desktop/controls_edit.h"
#include "platform/text.h"

namespace {

// Sizes at 96 DPI: the client edge, the margin inside it, the scroll bar.
constexpr int32_t kEdge = 2;
constexpr int32_t kMargin = 2;
constexpr int32_t kScrollBar = 17;
constexpr int32_t kFontSize = 16;

// The thread's edit font, kept from one paint to the next: finding a face
// costs more than drawing a line.
struct edit_look {
  vnp_font* font;
  int32_t size;
};
constinit thread_local edit_look t_look{};

int32_t scaled(int32_t v, int32_t dpi) { return vnp_mul_div(v, dpi > 0 ? dpi : 96, 96); }

bool grow(int32_t** a, int32_t* cap, int64_t need) {
  if (need <= *cap) return true;
  if (need > INT32_MAX / 8) return false;
  int64_t c = *cap < 64 ? 64 : *cap;
  while (c < need) c *= 2;
  auto* p = static_cast<int32_t*>(realloc(*a, static_cast<size_t>(c) * sizeof(int32_t)));
  if (p == nullptr) return false;
  *a = p;
  *cap = static_cast<int32_t>(c);
  return true;
}

bool add_line(vnp_edit_layout* l, int32_t start) {
  if (!grow(&l->line_starts, &l->line_cap, int64_t{l->line_count} + 2)) return false;
  l->line_starts[l->line_count++] = start;
  return true;
}

bool space(char16_t u) { return u == u' ' || u == u'\t'; }
bool line_break(char16_t u) { return u == u'\r' || u == u'\n'; }

// Password text shows one bullet per character.
bool lay_bullets(vnp_font* f, const vnp_edit_text& t, vnp_edit_layout* l) {
  static const char16_t kBullet[] = {kVnpPasswordChar};
  int32_t w = 0;
  if (!vnp_text_measure(f, kBullet, 1, &w)) return false;
  int32_t x = 0;
  for (int32_t i = 0; i < t.length; i++) {
    l->x[i] = x;
    if (!vn_utf16_low(t.units[i]) || i == 0) x += w;
  }
  l->x[t.length] = x;
  return add_line(l, 0);
}

// A paragraph [p, q) broken into lines no wider than `width`: after the last
// space that fits, else after the last character that does; spaces at a
// line's end hang past it.  Positions become relative to each line's start.
bool wrap(const char16_t* u, int32_t p, int32_t q, int32_t width, vnp_edit_layout* l) {
  int32_t* x = l->x;
  int32_t start = p, chance = -1;
  const int32_t first_line = l->line_count;
  if (!add_line(l, p)) return false;
  for (int32_t i = p + 1; i <= q; i++) {
    if (space(u[i - 1])) {
      if (i < q && !space(u[i])) chance = i;
      continue;
    }
    if (x[i] - x[start] <= width) continue;
    int32_t at = chance > start ? chance : i - 1;
    while (at > start + 1 && x[at] == x[at - 1]) at--;  // never inside a cluster
    if (at <= start) continue;
    if (!add_line(l, at)) return false;
    start = at;
    chance = -1;
  }
  for (int32_t k = first_line; k < l->line_count; k++) {
    const int32_t a = l->line_starts[k], b = k + 1 < l->line_count ? l->line_starts[k + 1] : q + 1;
    const int32_t base = x[a];
    for (int32_t i = a; i < b && i <= q; i++) x[i] -= base;
  }
  return true;
}

// Past the break at q: CR LF is one break.
int32_t after_break(const vnp_edit_text& t, int32_t q) {
  return q + (t.units[q] == u'\r' && q + 1 < t.length && t.units[q + 1] == u'\n' ? 2 : 1);
}

// Pen positions of units [p, q): a rich edit's runs each in their font.
bool advances(vnp_font* f, const vnp_edit_state* e, int32_t p, int32_t q, vnp_edit_layout* l) {
  if (e->rich != nullptr) return vnp_rich_advances(e, l->dpi, p, q, l->x + p);
  return vnp_text_advances(f, e->text.units + p, q - p, l->x + p);
}

// Lays out the paragraphs from p, a paragraph's start, up to `stop`, a later
// paragraph's start (-1: to the text's end), adding their lines.
bool lay_paragraphs(vnp_font* f, const vnp_edit_state* e, int32_t p, int32_t stop, int32_t width, vnp_edit_layout* l) {
  const vnp_edit_text& t = e->text;
  const char16_t* u = t.units;
  for (; p != stop;) {
    int32_t q = p;
    while (q < t.length && !line_break(u[q])) q++;
    if (!advances(f, e, p, q, l) || !wrap(u, p, q, width, l)) return false;
    if (q == t.length) return true;
    // The break's units stand where the line ends.
    const int32_t next = after_break(t, q);
    for (int32_t i = q + 1; i < next; i++) l->x[i] = l->x[q];
    p = next;
  }
  return true;
}

bool lay_out(vnp_font* f, const vnp_edit_state* e, int32_t width, vnp_edit_layout* l) {
  const vnp_edit_text& t = e->text;
  l->line_count = 0;
  if (!grow(&l->x, &l->x_cap, int64_t{t.length} + 1)) return false;
  if (vnp_edit_password(e)) return lay_bullets(f, t, l);
  if (!vnp_edit_multiline(e)) return vnp_text_advances(f, t.units, t.length, l->x) && add_line(l, 0);
  return lay_paragraphs(f, e, 0, -1, width, l);
}

// The start of the paragraph before the one holding `at` when a break
// precedes it directly (an edit there may join a CR to an LF), else of the
// one holding `at`.  Paragraph starts before an edit stay where they were.
int32_t paragraph_before(const char16_t* u, int32_t at) {
  int32_t j = at - 1;
  while (j >= 0 && line_break(u[j])) j--;
  while (j >= 0 && !line_break(u[j])) j--;
  return j + 1;
}

// The start of the paragraph after the one holding `at`, or -1 when that
// one runs to the text's end.
int32_t paragraph_after(const vnp_edit_text& t, int32_t at) {
  const char16_t* u = t.units;
  while (at < t.length && !line_break(u[at])) at++;
  return at == t.length ? -1 : after_break(t, at);
}

// The paragraphs an edit touched laid out again in place; the lines and
// positions after them only move.  False when that cannot be done, and a
// full layout must.
bool relay_edited(vnp_font* f, const vnp_edit_state* e, vnp_edit_layout* l) {
  const vnp_edit_text& t = e->text;
  if (!vnp_edit_multiline(e) || vnp_edit_password(e) || l->line_count == 0) return false;
  const int32_t delta = l->edit_new_end - l->edit_old_end, old_length = t.length - delta;
  const int32_t p = paragraph_before(t.units, l->edit_from), stop = paragraph_after(t, l->edit_new_end);
  // The old lines from p up to the kept one at `stop` (all of them when the
  // edit reached the last paragraph).
  const int32_t first = vnp_edit_line_of(e, p);
  if (l->line_starts[first] != p) return false;
  int32_t kept = l->line_count;
  if (stop >= 0) {
    kept = vnp_edit_line_of(e, stop - delta);
    if (l->line_starts[kept] != stop - delta) return false;
  }
  if (!grow(&l->x, &l->x_cap, int64_t{t.length} + 1)) return false;
  if (stop >= 0)
    memmove(l->x + stop, l->x + stop - delta, static_cast<size_t>(old_length - (stop - delta) + 1) * sizeof(int32_t));
  // The new lines go after the old ones, then take the replaced ones' place.
  const int32_t old_count = l->line_count;
  if (!lay_paragraphs(f, e, p, stop, l->width, l)) return false;
  int32_t* s = l->line_starts;
  std::rotate(s + kept, s + old_count, s + l->line_count);
  const int32_t added = l->line_count - old_count;
  memmove(s + first, s + kept, static_cast<size_t>(l->line_count - kept) * sizeof(int32_t));
  l->line_count = first + (l->line_count - kept);
  for (int32_t k = first + added; k < l->line_count; k++) s[k] += delta;
  return true;
}

}  // namespace

vnp_font* vnp_edit_font(int32_t dpi) {
  const int32_t size = scaled(kFontSize, dpi);
  if (t_look.font != nullptr && t_look.size == size) return t_look.font;
  if (!vnp_text_libraries_load()) return nullptr;
  vnp_font* f = vnp_font_open("Segoe UI", size, 400);
  if (f == nullptr) return nullptr;
  if (t_look.font != nullptr) vnp_font_close(t_look.font);
  t_look.font = f;
  t_look.size = size;
  return f;
}

int32_t vnp_edit_line_height(vnp_hwnd h) {
  const int32_t dpi = vnp_window_dpi(h);
  const vnp_edit_state* e = vnp_edit_of(h);
  if (e != nullptr && e->rich != nullptr) return vnp_rich_line_height(e, dpi, nullptr);
  const vnp_font* f = vnp_edit_font(dpi);
  return f != nullptr ? vnp_font_height(f) : scaled(kFontSize, dpi);
}

vnp_rect vnp_edit_text_area(vnp_hwnd h, const vnp_edit_state* e) {
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  const int32_t dpi = vnp_window_dpi(h), edge = scaled(kEdge, dpi), margin = scaled(kMargin, dpi);
  const int32_t bar = vnp_edit_multiline(e) && (e->style & VNP_WS_VSCROLL) ? scaled(kScrollBar, dpi) : 0;
  vnp_rect r{edge + margin, edge, c.right - edge - margin - bar, c.bottom - edge};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

bool vnp_edit_layout_update(vnp_hwnd h, vnp_edit_state* e) {
  vnp_edit_layout* l = &e->layout;
  const int32_t dpi = vnp_window_dpi(h);
  const vnp_rect area = vnp_edit_text_area(h, e);
  const int32_t width = area.right - area.left > 1 ? area.right - area.left : 1;
  const bool same = l->dpi == dpi && (l->width == width || !vnp_edit_multiline(e));
  if (l->valid && same) return true;
  vnp_font* f = vnp_edit_font(dpi);
  const bool patch = l->edited && same;
  l->width = width;
  l->dpi = dpi;
  l->edited = false;
  l->valid = f != nullptr && ((patch && relay_edited(f, e, l)) || lay_out(f, e, width, l));
  if (!l->valid) l->line_count = 0;
  return l->valid;
}

void vnp_edit_layout_edited(vnp_edit_layout* l, int32_t at, int32_t removed, int32_t inserted) {
  if (l->valid) {
    l->valid = false;
    l->edited = true;
    l->edit_from = at;
    l->edit_old_end = at + removed;
    l->edit_new_end = at + inserted;
    return;
  }
  if (!l->edited) return;  // laid out in full at the next update
  // Merged with the edits before it, in the text between the two: what
  // lies past both moved by each one's growth.
  const int32_t reach = l->edit_new_end > at + removed ? l->edit_new_end : at + removed;
  l->edit_old_end = reach - (l->edit_new_end - l->edit_old_end);
  l->edit_new_end = reach + inserted - removed;
  if (at < l->edit_from) l->edit_from = at;
}

void vnp_edit_layout_free(vnp_edit_layout* l) {
  free(l->line_starts);
  free(l->x);
  *l = {};
}

int32_t vnp_edit_line_of(const vnp_edit_state* e, int32_t at) {
  const vnp_edit_layout& l = e->layout;
  int32_t lo = 0, hi = l.line_count - 1;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo + 1) / 2;
    if (l.line_starts[mid] <= at)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo < 0 ? 0 : lo;
}

int32_t vnp_edit_line_end(const vnp_edit_state* e, int32_t line) {
  const vnp_edit_layout& l = e->layout;
  if (line + 1 >= l.line_count) return e->text.length;
  int32_t end = l.line_starts[line + 1];
  while (end > l.line_starts[line] && line_break(e->text.units[end - 1])) end--;
  return end;
}

int32_t vnp_edit_line_last(const vnp_edit_state* e, int32_t line) {
  const vnp_edit_layout& l = e->layout;
  const int32_t end = vnp_edit_line_end(e, line);
  if (line + 1 >= l.line_count || end < l.line_starts[line + 1]) return end;
  // A wrapped line: its end is where the next line starts, so the caret
  // stays on it before its last character (a hanging space, usually).
  int32_t j = end - 1;
  while (j > l.line_starts[line] && l.x[j] == l.x[j - 1]) j--;
  return j > l.line_starts[line] ? j : l.line_starts[line];
}

int32_t vnp_edit_visible_lines(vnp_hwnd h, const vnp_edit_state* e) {
  const vnp_rect a = vnp_edit_text_area(h, e);
  const int32_t n = (a.bottom - a.top) / vnp_edit_line_height(h);
  return n > 1 ? n : 1;
}

vnp_point vnp_edit_pos_of(vnp_hwnd h, const vnp_edit_state* e, int32_t at) {
  const vnp_rect a = vnp_edit_text_area(h, e);
  const int32_t lh = vnp_edit_line_height(h);
  if (at < 0) at = 0;
  if (at > e->text.length) at = e->text.length;
  const int32_t x = e->layout.valid ? e->layout.x[at] : 0;
  if (!vnp_edit_multiline(e)) return {a.left + x - e->scroll_x, a.top + (a.bottom - a.top - lh) / 2};
  const int32_t line = e->layout.valid ? vnp_edit_line_of(e, at) : 0;
  return {a.left + x, a.top + (line - e->top_line) * lh};
}

int32_t vnp_edit_line_at(vnp_hwnd h, const vnp_edit_state* e, int32_t y) {
  if (!vnp_edit_multiline(e)) return 0;
  const vnp_rect a = vnp_edit_text_area(h, e);
  const int32_t dy = y - a.top, lh = vnp_edit_line_height(h);
  int32_t line = e->top_line + (dy < 0 ? -1 - (-dy - 1) / lh : dy / lh);
  if (line >= e->layout.line_count) line = e->layout.line_count - 1;
  return line < 0 ? 0 : line;
}

int32_t vnp_edit_offset_in_line(const vnp_edit_state* e, int32_t line, int32_t want, bool under) {
  const vnp_edit_layout& l = e->layout;
  const int32_t start = l.line_starts[line], end = vnp_edit_line_last(e, line);
  int32_t best = start;
  for (int32_t i = start + 1; i <= end; i++) {
    if (l.x[i] == l.x[i - 1] && i < end) continue;  // inside a cluster
    if (under) {
      if (l.x[i] > want || i == end) break;
      best = i;
      continue;
    }
    const int32_t d = l.x[i] - want, bd = l.x[best] - want;
    if ((d < 0 ? -d : d) < (bd < 0 ? -bd : bd)) best = i;
    if (l.x[i] > want) break;
  }
  return best;
}

int32_t vnp_edit_offset_at(vnp_hwnd h, vnp_edit_state* e, vnp_point p, bool under) {
  if (!vnp_edit_layout_update(h, e)) return 0;
  const vnp_rect a = vnp_edit_text_area(h, e);
  const int32_t want = p.x - a.left + (vnp_edit_multiline(e) ? 0 : e->scroll_x);
  return vnp_edit_offset_in_line(e, vnp_edit_line_at(h, e, p.y), want, under);
}

int32_t vnp_edit_line_step(vnp_hwnd h, vnp_edit_state* e, int32_t at, int32_t direction) {
  if (!vnp_edit_layout_update(h, e)) return -1;
  const int32_t line = vnp_edit_line_of(e, at) + direction;
  if (line < 0) return 0;
  if (line >= e->layout.line_count) return e->text.length;
  return vnp_edit_offset_in_line(e, line, e->layout.x[at], false);
}

void vnp_edit_scroll_to_caret(vnp_hwnd h, vnp_edit_state* e) {
  if (!vnp_edit_layout_update(h, e)) return;
  const vnp_edit_layout& l = e->layout;
  if (!vnp_edit_multiline(e)) {
    const vnp_rect a = vnp_edit_text_area(h, e);
    const int32_t width = a.right - a.left, cx = l.x[e->caret], end = l.x[e->text.length];
    if (cx - e->scroll_x > width - 1) e->scroll_x = cx - width + 1;
    if (cx < e->scroll_x) e->scroll_x = cx;
    // Nothing scrolled away that the text no longer fills.
    const int32_t most = end - width + 1 > 0 ? end - width + 1 : 0;
    if (e->scroll_x > most) e->scroll_x = cx > most ? cx : most;
    if (e->scroll_x < 0) e->scroll_x = 0;
    return;
  }
  const int32_t line = vnp_edit_line_of(e, e->caret), shown = vnp_edit_visible_lines(h, e);
  if (line < e->top_line) e->top_line = line;
  if (line >= e->top_line + shown) e->top_line = line - shown + 1;
  const int32_t most = l.line_count - shown > 0 ? l.line_count - shown : 0;
  if (e->top_line > most) e->top_line = most;
}
