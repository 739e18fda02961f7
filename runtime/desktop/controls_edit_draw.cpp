// Drawing the edit into its parent's image: the client edge, the text in the
// desktop's colours, the selection while the control has the focus, the
// input method's composition underlined at the caret, and the blinking
// caret, driven by a timer so that nothing spins between blinks.
#include <cstdlib>

#include "desktop/backend.h"
#include "desktop/controls_edit.h"
#include "platform/text.h"

namespace {

// Colours by appearance: light, dark, high contrast.
struct scheme {
  // Colours are 0xRRGGBB with no alpha; vnp_edit_fill adds the opaque alpha byte when it writes a
  // pixel.
  uint32_t background, read_only, text, selection, selection_text, edge_dark, edge_light, bar, thumb;
};
// The row order is a contract with colors_now, which picks a row by number: 0, 1, 2. A row added
// or moved here needs the same change there.
constexpr scheme kSchemes[] = {
    {0xFFFFFF, 0xF0F0F0, 0x000000, 0x0078D7, 0xFFFFFF, 0x7A7A7A, 0xE3E3E3, 0xF0F0F0, 0xC2C2C2},
    {0x1E1E1E, 0x2B2B2B, 0xFFFFFF, 0x41698C, 0xFFFFFF, 0x5A5A5A, 0x3A3A3A, 0x2B2B2B, 0x6E6E6E},
    {0x000000, 0x000000, 0xFFFFFF, 0x1AEBFF, 0x000000, 0xFFFFFF, 0xFFFFFF, 0x000000, 0xFFFFFF},
};

// The colours are asked again only once the settings changed.
struct edit_colors {
  // Starts false with the zeroed thread-local, so the first paint reads the settings even when the
  // serial is 0 too.
  bool known;
  uint32_t serial;
  int scheme;
};
constinit thread_local edit_colors t_colors{};

// Returns a row of the static table, so the reference stays good after the cache changes. A thread
// without a desktop record counts as serial 0 and so reads the settings just once.
const scheme& colors_now() {
  const vnp_desk_thread* th = vnp_desk_self(false);
  const uint32_t serial = th != nullptr ? th->settings_serial : 0;
  if (!t_colors.known || t_colors.serial != serial) {
    vnp_desktop_settings s{};
    vnp_desktop_settings_read(&s);
    // High contrast wins over dark when both are set.
    t_colors = {true, serial, s.high_contrast ? 2 : s.dark ? 1 : 0};
  }
  return kSchemes[t_colors.scheme];
}

// Rectangles that don't meet give an inverted result, right below left or bottom below top. Users
// must take that as empty, as the loops in vnp_edit_fill and the test in text do.
vnp_rect intersect(const vnp_rect& a, const vnp_rect& b) {
  return {a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top, a.right < b.right ? a.right : b.right,
          a.bottom < b.bottom ? a.bottom : b.bottom};
}

// A client rectangle of the control, in the image, inside the clip.
vnp_rect in_image(const vnp_canvas& cv, const vnp_rect& r, const vnp_rect& clip) {
  return intersect({r.left + cv.origin.x, r.top + cv.origin.y, r.right + cv.origin.x, r.bottom + cv.origin.y}, clip);
}

void fill(const vnp_canvas& cv, const vnp_rect& r, const vnp_rect& clip, uint32_t color) {
  vnp_edit_fill(cv, r, clip, color);
}

void text(vnp_font* f, const vnp_canvas& cv, const char16_t* s, int32_t n, int32_t x, int32_t y, uint32_t color,
          const vnp_rect& clip) {
  if (n <= 0 || clip.right <= clip.left || clip.bottom <= clip.top) return;
  const vnp_text_target target{cv.pixels, cv.width, cv.height, cv.pitch};
  const vnp_text_rect c{clip.left, clip.top, clip.right, clip.bottom};
  // The sums are widened to 64 bits first, so a far scrolled line cannot overflow them.
  vnp_text_draw(f, s, n, target, int64_t{x} + cv.origin.x, int64_t{y} + cv.origin.y, color, &c);
}

// The sunken client edge: darker above and to the left.
void edge(const vnp_canvas& cv, const vnp_rect& c, int32_t width, const scheme& k) {
  // Each pass draws a ring one pixel wide, i pixels further in. The light sides come last and so
  // own the bottom-left and top-right corners.
  for (int32_t i = 0; i < width; i++) {
    const uint32_t dark = k.edge_dark, light = k.edge_light;
    fill(cv, {c.left + i, c.top + i, c.right - i, c.top + i + 1}, cv.clip, dark);
    fill(cv, {c.left + i, c.top + i, c.left + i + 1, c.bottom - i}, cv.clip, dark);
    fill(cv, {c.left + i, c.bottom - i - 1, c.right - i, c.bottom - i}, cv.clip, light);
    fill(cv, {c.right - i - 1, c.top + i, c.right - i, c.bottom - i}, cv.clip, light);
  }
}

void scroll_bar(vnp_hwnd h, const vnp_edit_state* e, const vnp_canvas& cv, const vnp_rect& area, int32_t inset,
                const scheme& k) {
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  // The text area stops one margin short of the bar, and area.left - inset is that margin. At 96
  // DPI and a client width of 200, area.right is 179, so the bar runs from 181 to 198.
  const vnp_rect bar{area.right + (area.left - inset), inset, c.right - inset, c.bottom - inset};
  fill(cv, bar, cv.clip, k.bar);
  const int32_t lines = e->layout.line_count, shown = vnp_edit_visible_lines(h, e), track = bar.bottom - bar.top;
  // When all lines fit there is no thumb, and the divisions below never see a zero divisor.
  if (lines <= shown || track <= 0) return;
  // The thumb's share of the track is the share of lines shown, but at least 8 pixels. With a
  // track of 100, 5 lines shown of 20 give 25; at top_line 15 the thumb starts 75 down and ends at
  // the track's end.
  const int32_t length = track * shown / lines > 8 ? track * shown / lines : 8;
  const int32_t top = bar.top + static_cast<int32_t>(int64_t{track - length} * e->top_line / (lines - shown));
  fill(cv, {bar.left + 2, top, bar.right - 2, top + length}, cv.clip, k.thumb);
}

// A piece of a line: bullets in a password edit, else the text itself.
struct piece_source {
  const vnp_edit_state* e;
  // Null unless the edit is a password edit, which is how draw_units tells the two apart.
  char16_t* bullets;  // as many as the longest piece needs
  int32_t dpi;
  uint32_t automatic;  // the text colour, which rich runs replace with their own
};

// Draws units [a, b) of the text with the first at client x, y.
void draw_units(vnp_font* f, const vnp_canvas& cv, const piece_source& src, int32_t a, int32_t b, int32_t x, int32_t y,
                uint32_t color, const vnp_rect& clip) {
  if (b <= a) return;
  if (src.e->rich != nullptr) {
    vnp_rich_draw(src.e, src.dpi, cv, a, b, x, y, color, src.automatic, clip);
    return;
  }
  if (src.bullets == nullptr) {
    text(f, cv, src.e->text.units + a, b - a, x, y, color, clip);
    return;
  }
  int32_t n = 0;
  // A low surrogate adds no bullet, so a pair shows as one. The count must follow the rule the
  // layout used for its pen positions, including a low surrogate at unit 0, or caret and bullets
  // drift apart.
  for (int32_t i = a; i < b; i++)
    if (!(src.e->text.units[i] >= 0xDC00 && src.e->text.units[i] <= 0xDFFF) || i == 0) n++;
  text(f, cv, src.bullets, n, x, y, color, clip);
}

}  // namespace

void vnp_edit_fill(const vnp_canvas& cv, const vnp_rect& r, const vnp_rect& clip, uint32_t color) {
  const vnp_rect d = in_image(cv, r, clip);
  // The clip is the only bound on the writes, so it must lie inside the image. The pitch is in
  // bytes, hence the step through char.
  for (int32_t y = d.top; y < d.bottom; y++) {
    auto* row = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(cv.pixels) + int64_t{y} * cv.pitch);
    for (int32_t x = d.left; x < d.right; x++) row[x] = 0xFF000000u | color;
  }
}

// Paints back to front, each layer over the last: background, edge, scroll bar, text, selection,
// caret. Without a font or a layout only the background and edge appear.
void vnp_edit_paint(vnp_hwnd h, vnp_edit_state* e, const vnp_canvas& cv) {
  const scheme& k = colors_now();
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  const int32_t dpi = vnp_window_dpi(h), inset = vnp_mul_div(2, dpi > 0 ? dpi : 96, 96);
  fill(cv, c, cv.clip, e->read_only ? k.read_only : k.background);
  edge(cv, c, inset, k);
  vnp_font* f = vnp_edit_font(dpi);
  if (f == nullptr || !vnp_edit_layout_update(h, e)) return;
  // Scrolling needs the fresh layout, so it waits until here. Clearing the flag lets later paints
  // keep whatever scroll position they find.
  if (e->follow_caret) {
    vnp_edit_scroll_to_caret(h, e);
    e->follow_caret = false;
  }
  const vnp_rect area = vnp_edit_text_area(h, e);
  if (vnp_edit_multiline(e) && (e->style & VNP_WS_VSCROLL)) scroll_bar(h, e, cv, area, inset, k);
  const vnp_rect clip = in_image(cv, area, cv.clip);
  piece_source src{e, nullptr, dpi, k.text};
  if (vnp_edit_password(e)) {
    // One bullet per unit is the upper limit, as pairs need fewer. The extra one keeps the size
    // above zero, since malloc(0) may return null and end the paint.
    src.bullets = static_cast<char16_t*>(malloc(sizeof(char16_t) * (static_cast<size_t>(e->text.length) + 1)));
    if (src.bullets == nullptr) return;
    for (int32_t i = 0; i < e->text.length; i++) src.bullets[i] = kVnpPasswordChar;
  }
  const vnp_edit_layout& l = e->layout;
  const int32_t lh = vnp_edit_line_height(h);
  const int32_t first = vnp_edit_multiline(e) ? e->top_line : 0;
  // One line more than fits, for the one cut off at the bottom.
  const int32_t last = vnp_edit_multiline(e) ? first + vnp_edit_visible_lines(h, e) + 1 : 1;
  const bool selecting = e->focused && e->anchor != e->caret;
  const int32_t ss = vnp_edit_sel_start(e), se = vnp_edit_sel_end(e);
  const int32_t pre = e->preedit_length;
  int32_t pre_width = 0;
  if (pre > 0) vnp_text_measure(f, e->preedit, pre, &pre_width);
  for (int32_t line = first; line < last && line < l.line_count; line++) {
    const int32_t a = l.line_starts[line], b = vnp_edit_line_end(e, line);
    const vnp_point at = vnp_edit_pos_of(h, e, a);
    if (at.y >= area.bottom) break;
    // The composition stands at the caret: what follows it moves aside.
    const bool here = pre > 0 && e->caret >= a && e->caret <= b && vnp_edit_line_of(e, e->caret) == line;
    // With the caret at 4 in a line of units 0 to 10, units 0 to 4 are drawn, then the
    // composition, then 4 to 10 shifted by its width. Without a composition the first call draws
    // the whole line.
    const int32_t split = here ? e->caret : b;
    draw_units(f, cv, src, a, split, at.x, at.y, k.text, clip);
    if (here) {
      const int32_t px = at.x + l.x[split] - l.x[a];
      text(f, cv, e->preedit, pre, px, at.y, k.text, clip);
      fill(cv, {px, at.y + lh - 1 - inset / 2, px + pre_width, at.y + lh - inset / 2}, clip, k.text);
      draw_units(f, cv, src, split, b, px + pre_width, at.y, k.text, clip);
    }
    // The line with the composition shows no selection, because its units no longer stand where
    // the layout has them.
    if (selecting && se > a && ss <= b && !here) {
      const int32_t s0 = ss > a ? ss : a, s1 = se < b ? se : b;
      const vnp_rect band{at.x + l.x[s0] - l.x[a], at.y, at.x + l.x[s1] - l.x[a], at.y + lh};
      const vnp_rect sel = intersect(in_image(cv, band, clip), clip);
      fill(cv, band, clip, k.selection);
      // The whole line is drawn again, clipped to the band, so the glyphs keep their places and
      // one crossing the band's edge changes colour exactly there.
      draw_units(f, cv, src, a, b, at.x, at.y, k.selection_text, sel);
    }
  }
  if (e->focused && e->caret_on) {
    vnp_point p = vnp_edit_pos_of(h, e, e->caret);
    if (pre > 0) {
      int32_t w = 0;
      if (e->preedit_caret > 0) vnp_text_measure(f, e->preedit, e->preedit_caret, &w);
      p.x += w;
    }
    // One pixel at 96 DPI, two at 192.
    const int32_t width = inset / 2 > 0 ? inset / 2 : 1;
    fill(cv, {p.x, p.y, p.x + width, p.y + lh}, clip, k.text);
  }
  free(src.bullets);
}

void vnp_edit_blink_start(vnp_hwnd h, vnp_edit_state* e) {
  e->focused = true;
  e->caret_on = true;
  vnp_timer_set(h, kVnpEditBlinkTimer, kVnpEditBlinkMs);
  // The whole control, since the focus also brings the selection into view.
  vnp_invalidate(h, nullptr);
}

void vnp_edit_blink_stop(vnp_hwnd h, vnp_edit_state* e) {
  e->focused = false;
  e->caret_on = false;
  vnp_timer_kill(h, kVnpEditBlinkTimer);
  vnp_invalidate(h, nullptr);
}

void vnp_edit_blink_tick(vnp_hwnd h, vnp_edit_state* e) {
  // A tick without the focus must not turn the caret back on.
  if (!e->focused) return;
  e->caret_on = !e->caret_on;
  // The caret's line only: a blink redraws one band, not the control.
  const vnp_point p = vnp_edit_pos_of(h, e, e->caret);
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  // The full client width, so the band also covers a caret moved aside by a composition.
  const vnp_rect r{0, p.y, c.right, p.y + vnp_edit_line_height(h)};
  vnp_invalidate(h, &r);
}
