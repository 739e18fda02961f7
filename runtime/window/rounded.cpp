// The anti-aliased rounded rectangle, with an optional clip.
#include <cmath>
#include <cwchar>

#include "window/window.h"

namespace {

typedef __int128 wide;

// Mixes each colour channel with weight c of 255, c being 0 to 255, and 127 added to round to
// nearest: p 200, v 100 and c 51 give 46027 / 255 = 180. The top byte is taken from v.
uint32_t blend(uint32_t p, uint32_t v, uint32_t c) {
  uint32_t out = v & 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    uint32_t pc = (p >> shift) & 0xFF, vc = (v >> shift) & 0xFF;
    out |= ((pc * (255 - c) + vc * c + 127) / 255) << shift;
  }
  return out;
}

void fill_row(uint32_t* row, int64_t x0, int64_t x1, uint32_t v) {
  if (x1 > x0) wmemset(reinterpret_cast<wchar_t*>(row + x0), static_cast<wchar_t>(v), static_cast<size_t>(x1 - x0));
}

}  // namespace

int64_t vn_fb_rounded_fill(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t v, int64_t radius,
                           const int64_t* clip) {
  const vn_window* win = vn_fb_current_window();
  vn_span s;
  if (!vn_fb_clip(win, x, y, w, h, &s)) return 0;
  if (clip != nullptr) {
    // An empty or inverted clip shows nothing (its spans would run backwards).
    if (clip[2] <= clip[0] || clip[3] <= clip[1]) return 0;
    // The clip is left, top, right, bottom, with the far edges exclusive. Once it is known to
    // overlap the span, any edge that replaces one of the span's lies inside it, so the narrowing
    // casts lose nothing.
    if (clip[0] >= s.x1 || clip[1] >= s.y1 || clip[2] <= s.x0 || clip[3] <= s.y0) return 0;
    if (clip[0] > s.x0) s.x0 = static_cast<int32_t>(clip[0]);
    if (clip[1] > s.y0) s.y0 = static_cast<int32_t>(clip[1]);
    if (clip[2] < s.x1) s.x1 = static_cast<int32_t>(clip[2]);
    if (clip[3] < s.y1) s.y1 = static_cast<int32_t>(clip[3]);
  }
  int64_t r = radius;
  // The radius is held to half the shorter side so that opposite corners cannot overlap.
  if (r > w / 2) r = w / 2;
  if (r > h / 2) r = h / 2;
  // The outline is measured from the unclipped rectangle, so a cut-off part keeps its shape; 128
  // bits keep x + w from wrapping.
  const wide first = x, last = static_cast<wide>(x) + w - 1;
  for (int32_t j = s.y0; j < s.y1; j++) {
    uint32_t* row = win->pixels + static_cast<size_t>(j) * static_cast<size_t>(win->width);
    const wide top = j - static_cast<wide>(y), bottom = static_cast<wide>(y) + h - 1 - j;
    // Distance to the nearer horizontal edge, which lets top and bottom corners share one
    // calculation; from r rows in, the row is full width.
    const wide m = top < bottom ? top : bottom;
    if (r <= 0 || m >= r) {
      fill_row(row, s.x0, s.x1, v);
      continue;
    }
    // A corner row: the outline crosses it d pixels in, covering the edge
    // pixel by c / 255.
    const double rd = static_cast<double>(r), a = rd - static_cast<double>(m) - 0.5;
    const double u = std::sqrt(rd * rd - a * a), inset = rd - u, d = std::floor(inset);
    const uint32_t c = static_cast<uint32_t>((1.0 - (inset - d)) * 255.0 + 0.5);
    const wide di = static_cast<wide>(d);
    if (w - 2 * di <= 0) continue;
    const wide lo = first + di, hi = last - di;
    wide a0 = lo > s.x0 ? lo : s.x0, a1 = hi < s.x1 - 1 ? hi : s.x1 - 1;
    if (a0 > a1) continue;
    // Only a true outline pixel is blended; where clipping cut the row, its first pixel is inside
    // the shape and is filled solid.
    if (a0 == lo) {
      row[a0] = blend(row[a0], v, c);
      a0++;
    }
    // The second test keeps a single remaining pixel from being blended twice.
    if (a1 == hi && a1 >= a0) {
      row[a1] = blend(row[a1], v, c);
      a1--;
    }
    fill_row(row, static_cast<int64_t>(a0), static_cast<int64_t>(a1) + 1, v);
  }
  return 0;
}

VN_API int64_t vn_fb_fill_rounded(int64_t x, int64_t y, int64_t w, int64_t h, int64_t color, int64_t radius) {
  if (!vn_fb_current_window()->open) return -1;
  return vn_fb_rounded_fill(x, y, w, h, 0xFF000000u | (static_cast<uint32_t>(color) & 0xFFFFFF), radius, nullptr);
}

VN_API int64_t vn_fb_fill_rounded_clip(int64_t x, int64_t y, int64_t w, int64_t h, int64_t color, int64_t radius,
                                       const int64_t* clip) {
  if (!vn_fb_current_window()->open) return -1;
  return vn_fb_rounded_fill(x, y, w, h, static_cast<uint32_t>(color) & 0xFFFFFF, radius, clip);
}
