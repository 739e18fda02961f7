// The drawing context the controls and their owners draw with: fills, one
// line of text with an end ellipsis, and focus rectangles, all inside the
// part of the parent's image the control may draw.
#include <cstdlib>

#include "desktop/controls_shared.h"
#include "platform/text.h"

namespace {

constexpr char16_t kEllipsis = u'\u2026';

vnp_rect intersect(const vnp_rect& a, const vnp_rect& b) {
  return {a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top, a.right < b.right ? a.right : b.right,
          a.bottom < b.bottom ? a.bottom : b.bottom};
}

// Moves a rectangle from the window's coordinates into the image's, then cuts it to the clip. The
// fills write pixels from this result without looking at the canvas size, so dc->clip must lie
// inside the image.
vnp_rect to_image(const vnp_draw_context* dc, const vnp_rect& r) {
  const vnp_point o = dc->canvas->origin;
  return intersect({r.left + o.x, r.top + o.y, r.right + o.x, r.bottom + o.y}, dc->clip);
}

// 0x00BBGGRR to the text engine's 0xRRGGBB.
uint32_t rgb(uint32_t c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

// The pitch counts bytes, so the step is made on a char pointer, and in 64 bits so that y times
// pitch can't overflow.
uint32_t* row(const vnp_canvas* cv, int32_t y) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(cv->pixels) + int64_t{y} * cv->pitch);
}

// The longest prefix that fits with the ellipsis after it.
int32_t fitting_prefix(vnp_font* f, const char16_t* text, int32_t length, int32_t room) {
  // Binary search, assuming a longer prefix is never narrower. With units 10 wide, room 35 and
  // length 6, mid goes 3 (fits), 5, 4 (both too wide) and the answer is 3.
  int32_t lo = 0, hi = length;
  while (lo < hi) {
    // Rounded up, because with lo 0 and hi 1 a mid of 0 would leave lo where it is and never end.
    const int32_t mid = lo + (hi - lo + 1) / 2;
    int32_t w = 0;
    if (vnp_text_measure(f, text, mid, &w) && w <= room)
      lo = mid;
    else
      hi = mid - 1;
  }
  // Never between the halves of a surrogate pair.
  if (lo > 0 && text[lo - 1] >= 0xD800 && text[lo - 1] <= 0xDBFF) lo--;
  return lo;
}

}  // namespace

// The context keeps the canvas pointer, so the canvas must outlive it. The font starts null, and
// text is refused until one is set.
vnp_draw_context vnp_dc_from_canvas(const vnp_canvas* canvas) {
  return {canvas,
          canvas->clip,
          nullptr,
          vnp_sys_color(VNP_COLOR_WINDOWTEXT),
          vnp_sys_color(VNP_COLOR_WINDOW),
          vnp_sys_color(VNP_COLOR_WINDOW)};
}

void vnp_dc_fill(vnp_draw_context* dc, const vnp_rect& r, uint32_t color) {
  const vnp_rect d = to_image(dc, r);
  // Alpha is forced to opaque; color 0x000000FF becomes the pixel 0xFFFF0000.
  const uint32_t px = 0xFF000000u | rgb(color);
  for (int32_t y = d.top; y < d.bottom; y++) {
    uint32_t* p = row(dc->canvas, y);
    for (int32_t x = d.left; x < d.right; x++) p[x] = px;
  }
}

bool vnp_dc_draw_text(vnp_draw_context* dc, const char16_t* text, int32_t length, const vnp_rect& r, uint32_t flags) {
  vnp_font* f = dc->font;
  if (f == nullptr || length <= 0) return false;
  const vnp_rect clip = to_image(dc, r);
  // Text wholly clipped away counts as drawn, so this is true and not a failure.
  if (clip.right <= clip.left || clip.bottom <= clip.top) return true;
  int32_t width = 0;
  if (!vnp_text_measure(f, text, length, &width)) return false;
  const vnp_point o = dc->canvas->origin;
  int32_t y = r.top;
  // A box 20 high with a font 14 high starts 3 lower; a font taller than the box starts above it
  // and is clipped.
  if ((flags & VNP_DT_VCENTER) != 0) y += (r.bottom - r.top - vnp_font_height(f)) / 2;
  const vnp_text_target target{dc->canvas->pixels, dc->canvas->width, dc->canvas->height, dc->canvas->pitch};
  const vnp_text_rect c{clip.left, clip.top, clip.right, clip.bottom};
  const int64_t x = int64_t{r.left} + o.x, top = int64_t{y} + o.y;
  // The width is compared with the whole rectangle, not the clipped one, so a partly hidden
  // control cuts its text at the same place.
  if ((flags & VNP_DT_END_ELLIPSIS) == 0 || width <= r.right - r.left)
    return vnp_text_draw(f, text, length, target, x, top, rgb(dc->text_color), &c);
  int32_t dots = 0;
  vnp_text_measure(f, &kEllipsis, 1, &dots);
  // The room may be negative in a very narrow box; the prefix is then empty and the ellipsis alone
  // is drawn, clipped.
  const int32_t n = fitting_prefix(f, text, length, r.right - r.left - dots);
  auto* cut = static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  if (cut == nullptr) return false;
  for (int32_t i = 0; i < n; i++) cut[i] = text[i];
  cut[n] = kEllipsis;
  const bool ok = vnp_text_draw(f, cut, n + 1, target, x, top, rgb(dc->text_color), &c);
  free(cut);
  return ok;
}

void vnp_dc_focus_rect(vnp_draw_context* dc, const vnp_rect& r) {
  const vnp_rect d = to_image(dc, r);
  const uint32_t on = 0xFF000000u | rgb(dc->text_color), off = 0xFF000000u | rgb(dc->bk_color);
  const vnp_point o = dc->canvas->origin;
  // The pattern follows image coordinates, so a corner visited by both loops gets the same color
  // twice. Each dot is tested against the clip by itself, while the edges come from the unclipped
  // rectangle; a cut-off side is therefore not redrawn at the clip's border.
  auto dot = [&](int32_t x, int32_t y) {
    if (x < d.left || x >= d.right || y < d.top || y >= d.bottom) return;
    row(dc->canvas, y)[x] = ((x + y) & 1) == 0 ? on : off;
  };
  const int32_t l = r.left + o.x, t = r.top + o.y, rr = r.right + o.x - 1, b = r.bottom + o.y - 1;
  for (int32_t x = l; x <= rr; x++) {
    dot(x, t);
    dot(x, b);
  }
  for (int32_t y = t; y <= b; y++) {
    dot(l, y);
    dot(rr, y);
  }
}

void vnp_controls::draw_scroll_bar(vnp_draw_context* dc, const vnp_rect& c, const scroll_rows& s) {
  const vnp_rect bar{c.right - kScrollBarWidth, c.top, c.right, c.bottom};
  vnp_dc_fill(dc, bar, vnp_sys_color(VNP_COLOR_BTNFACE));
  const int32_t track = bar.bottom - bar.top - 2 * kScrollBarWidth;
  if (s.total <= 0 || track <= 0) return;
  // The thumb is to the track as the page is to the total: track 100, page 10 and total 50 give
  // 20. The product is taken in 64 bits.
  int32_t length = static_cast<int32_t>(int64_t{track} * s.page / s.total);
  if (length < 8) length = 8;
  const int32_t room = track - length, span = s.max_top();
  // The thumb travels over what it leaves free of the track. With room 80, top 20 and a span of 40
  // it sits 40 below the upper arrow's cell; a zero span keeps it at the start.
  const int32_t top = bar.top + kScrollBarWidth + (span > 0 ? static_cast<int32_t>(int64_t{room} * s.top / span) : 0);
  vnp_dc_fill(dc, {bar.left + 3, top, bar.right - 3, top + length}, vnp_sys_color(VNP_COLOR_BTNSHADOW));
  // The arrows' cells, marked by a small block.
  const int32_t mid = bar.left + kScrollBarWidth / 2;
  vnp_dc_fill(dc, {mid - 2, bar.top + 6, mid + 2, bar.top + 10}, vnp_sys_color(VNP_COLOR_BTNTEXT));
  vnp_dc_fill(dc, {mid - 2, bar.bottom - 10, mid + 2, bar.bottom - 6}, vnp_sys_color(VNP_COLOR_BTNTEXT));
}

void vnp_controls::draw_edge(vnp_draw_context* dc, const vnp_rect& c) {
  const uint32_t k = vnp_sys_color(VNP_COLOR_BTNSHADOW);
  vnp_dc_fill(dc, {c.left, c.top, c.right, c.top + 1}, k);
  vnp_dc_fill(dc, {c.left, c.bottom - 1, c.right, c.bottom}, k);
  vnp_dc_fill(dc, {c.left, c.top, c.left + 1, c.bottom}, k);
  vnp_dc_fill(dc, {c.right - 1, c.top, c.right, c.bottom}, k);
}

// The parent gets a copy of the context to change, and its changes are kept only if it answers
// nonzero. The caller goes on drawing with the same context, so the parent's choices also reach
// what is drawn after the background.
vnp_rect vnp_controls::paint_background(vnp_hwnd h, uint32_t message, vnp_draw_context* dc) {
  const vnp_hwnd parent = vnp_window_parent(h);
  vnp_draw_context asked = *dc;
  if (parent != 0 && vnp_send(parent, message, reinterpret_cast<uint64_t>(&asked), static_cast<int64_t>(h)) != 0)
    *dc = asked;
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  vnp_dc_fill(dc, c, dc->brush_color);
  return c;
}
