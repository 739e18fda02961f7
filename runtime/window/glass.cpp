// The overlay's glass: a translucent plate rendered from the framebuffer
// with rounded corners, a rim that refracts the desktop just outside the
// window, a highlight and a shade, handed to the screen with per-pixel
// alpha; and the timer that renders it again while the overlay moves.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "window/window.h"

namespace {

constexpr uintptr_t kMoveTimer = 27;
constexpr uint32_t kMoveTimerMs = 32;
constexpr uint32_t kShade = 0x050910;
// The least time between two reads of the backdrop in one place.  The
// program presents the glass twice a second; reading at most this often,
// a desktop that changes all the time is read once a second, in one of
// those presents, and one that does not is not read at all.  A read waits
// for the server's answer, which is a wake of its own.
constexpr int64_t kBackdropMinUs = 750000;

bool same_rect(const vnp_rect& a, const vnp_rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

uint32_t channel(uint32_t c, int shift) { return (c >> shift) & 0xFF; }

// Each channel of L mixed with a colour by weight t out of 255.
uint32_t mix(uint32_t l, uint32_t with, uint32_t t) {
  uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8)
    out |= ((channel(with, shift) * t + channel(l, shift) * (255 - t) + 127) / 255) << shift;
  return out;
}

// The desktop just outside the overlay: the ring of the screen around the
// client area, when it stays on the overlay's monitor, read in one piece
// with the overlay's own pixels in the middle, which the lens never looks
// at.  It shows the desktop as of its last change: read again only when
// the overlay moved or the desktop there may have changed, and then at
// most once in kBackdropMinUs, so that the program's presents twice a
// second read it at most once a second.
bool capture_backdrop(vn_window* w, vnp_point origin, int32_t rim) {
  const int32_t cw = w->width, ch = w->height, m = rim;
  vnp_monitor mon{};
  const vnp_rect held = w->backdrop_at;
  w->backdrop_at = {};
  if (!vnp_monitor_info(vnp_monitor_from_window(w->native, VNP_MONITOR_NULL), &mon)) return false;
  if (origin.x - m < mon.rect.left || origin.y - m < mon.rect.top || origin.x + cw + m > mon.rect.right ||
      origin.y + ch + m > mon.rect.bottom)
    return false;
  const int32_t bw = cw + 2 * m, bh = ch + 2 * m;
  if (!vn_image_ensure(&w->backdrop, bw, bh)) return false;
  const vnp_rect r{origin.x - m, origin.y - m, origin.x + cw + m, origin.y + ch + m};
  const int64_t now = vn_fb_clock_us();
  if (same_rect(r, held) && now - w->backdrop_us < kBackdropMinUs) {
    w->backdrop_at = r;
    return true;
  }
  const int read = vnp_screen_read_changed(w->native, &r, w->backdrop.pixels);
  if (read < 0) return false;
  if (read > 0) w->backdrop_us = now;
  w->backdrop_at = r;
  return true;
}

}  // namespace

uint32_t vn_fb_color_lerp(uint32_t a, uint32_t b, uint32_t t) { return mix(a, b, t); }

bool vn_image_ensure(vn_image* im, int32_t width, int32_t height) {
  if (im->pixels != nullptr && im->width == width && im->height == height) return true;
  auto* p = static_cast<uint32_t*>(calloc(static_cast<size_t>(width) * static_cast<size_t>(height), 4));
  if (p == nullptr) return false;
  free(im->pixels);
  *im = {p, width, height};
  return true;
}

void vn_image_free(vn_image* im) {
  free(im->pixels);
  *im = {};
}

void vn_glass_geometry(int32_t width, int32_t height, int32_t* radius, int32_t* rim) {
  *radius = (width < height ? width : height) / 2;
  const int32_t m = height / 5;
  *rim = m < 2 ? 2 : m > 18 ? 18 : m;
}

// Arithmetic in single precision, truncation toward zero, as the glass has
// always been drawn.
uint32_t vn_fb_overlay_glass_pixel(const vn_glass& g, int32_t x, int32_t y, uint32_t source) {
  const float w = static_cast<float>(g.width), h = static_cast<float>(g.height), r = static_cast<float>(g.radius);
  const float m = static_cast<float>(g.rim);
  const float px = static_cast<float>(x) + 0.5f - w / 2, py = static_cast<float>(y) + 0.5f - h / 2;
  const float qx = std::fabs(px) - (w / 2 - r), qy = std::fabs(py) - (h / 2 - r);
  const float ox = qx > 0 ? qx : 0, oy = qy > 0 ? qy : 0;
  const float o = std::sqrt(ox * ox + oy * oy);
  const float d = (qx > qy ? qx : qy) < 0 ? (qx > qy ? qx : qy) + o - r : o - r;
  const float c = clampf(0.5f - d, 0, 1);
  if (c == 0) return 0;
  uint32_t l = source & 0xFFFFFF;
  int32_t a = g.opacity;
  if (g.opacity < 255) {
    // Drawn content (what differs from the tint) is more opaque.
    const float e = static_cast<float>(
        std::abs(static_cast<int32_t>(channel(source, 16)) - static_cast<int32_t>(channel(g.tint, 16))) +
        std::abs(static_cast<int32_t>(channel(source, 8)) - static_cast<int32_t>(channel(g.tint, 8))) +
        std::abs(static_cast<int32_t>(channel(source, 0)) - static_cast<int32_t>(channel(g.tint, 0))));
    a += static_cast<int32_t>(clampf(e / 280, 0, 1) * static_cast<float>(255 - a));
    const float k = clampf(d / m + 1, 0, 1);  // 1 on the outline, 0 a rim deep
    if (k > 0) {
      float nx, ny;
      if (o > 0) {
        nx = ox / o;
        ny = oy / o;
      } else {
        nx = qx > qy ? 1.0f : 0.0f;
        ny = qx > qy ? 0.0f : 1.0f;
      }
      if (px < 0) nx = -nx;
      if (py < 0) ny = -ny;
      if (g.backdrop != nullptr) {
        // The lens: the desktop beyond the edge, nearer the outline.
        const float k2 = k * k;
        const int32_t q = static_cast<int32_t>((1 - k2) * (m - 1));
        int32_t col, row;
        if (std::fabs(nx) > std::fabs(ny)) {
          col = nx < 0 ? g.rim - q - 1 : g.rim + g.width + q;
          row = g.rim + static_cast<int32_t>(clampf(static_cast<float>(q + 1) * ny + static_cast<float>(y), 0, h - 1));
        } else {
          col = g.rim + static_cast<int32_t>(clampf(static_cast<float>(q + 1) * nx + static_cast<float>(x), 0, w - 1));
          row = ny < 0 ? g.rim - q - 1 : g.rim + g.height + q;
        }
        const uint32_t b = g.backdrop[static_cast<size_t>(row) * (g.width + 2 * g.rim) + col];
        l = vn_fb_color_lerp(l, b, static_cast<uint32_t>(k2 * 178));
        a += static_cast<int32_t>(static_cast<float>(255 - a) * k);
      }
      const float lift = nx * g.shimmer - ny * 0.76f;
      const uint32_t hl = static_cast<uint32_t>(clampf((lift > 0 ? lift : 0) * k * 190, 0, 255));
      l = mix(l, 0xFFFFFF, hl);
      const uint32_t u = static_cast<uint32_t>((ny > 0 ? ny : 0) * k * 68);
      l = mix(l, kShade, u);
    }
  }
  const uint32_t alpha = static_cast<uint32_t>(static_cast<float>(a) * c + 0.5f);
  uint32_t out = alpha << 24;
  for (int shift = 0; shift < 24; shift += 8) out |= ((alpha * channel(l, shift) + 127) / 255) << shift;
  return out;
}

bool vn_fb_overlay_present(int64_t* timing) {
  vn_window* w = vn_fb_current_window();
  const bool due = !w->glass_shown || w->glass.width != w->width || w->glass.height != w->height;
  w->glass_shown = 0;
  if (!w->open || w->glass_opacity == 0 || w->pixels == nullptr) return false;
  const int64_t start = timing != nullptr ? vn_fb_clock_us() : 0;
  if (!vn_image_ensure(&w->glass, w->width, w->height)) return false;
  vn_glass g{w->width, w->height, 0, 0, w->glass_opacity, w->pixels[0] & 0xFFFFFF, 0, nullptr};
  vn_glass_geometry(w->width, w->height, &g.radius, &g.rim);
  vnp_point origin{0, 0};
  const bool placed = vnp_client_to_screen(w->native, &origin);
  if (placed) {
    if (g.opacity < 255 && capture_backdrop(w, origin, g.rim)) g.backdrop = w->backdrop.pixels;
    g.shimmer = 0.5f * static_cast<float>(std::sin(0.004 * origin.y + 0.006 * origin.x));
  }
  // Over the same backdrop in the same place, a glass pixel changes only
  // with the framebuffer's pixel under it: the same framebuffer gives the
  // same image, shown already, and another is rendered where it differs.
  const size_t bytes = static_cast<size_t>(w->width) * static_cast<size_t>(w->height) * 4;
  const vn_window::vn_glass_inputs from{placed ? origin : vnp_point{INT32_MIN, INT32_MIN}, g.opacity,
                                        g.backdrop != nullptr ? w->backdrop_us : -1};
  const vn_window::vn_glass_inputs& last = w->glass_from;
  const bool over_same = w->glass_source.pixels != nullptr && w->glass_source.width == w->width &&
                         w->glass_source.height == w->height && from.origin.x == last.origin.x &&
                         from.origin.y == last.origin.y && from.opacity == last.opacity &&
                         from.backdrop_us == last.backdrop_us;
  if (over_same && !due && memcmp(w->glass_source.pixels, w->pixels, bytes) == 0) {
    if (timing != nullptr) timing[0] += vn_fb_clock_us() - start;
    w->glass_shown = 1;
    return true;
  }
  bool changed = false;
  for (int32_t y = 0; y < w->height; y++) {
    const uint32_t* src = w->pixels + static_cast<size_t>(y) * w->width;
    const uint32_t* was = over_same ? w->glass_source.pixels + static_cast<size_t>(y) * w->width : nullptr;
    uint32_t* dst = w->glass.pixels + static_cast<size_t>(y) * w->width;
    for (int32_t x = 0; x < w->width; x++) {
      if (was != nullptr && was[x] == src[x]) continue;
      const uint32_t v = vn_fb_overlay_glass_pixel(g, x, y, src[x]);
      changed = changed || v != dst[x];
      dst[x] = v;
    }
  }
  bool ok = true;
  int64_t handover = 0;
  if (changed || due)
    ok = vnp_window_present(w->native, w->glass.pixels, w->width, w->height, int64_t{w->width} * 4, nullptr, true,
                            &handover);
  if (timing != nullptr) {
    timing[0] += vn_fb_clock_us() - start - handover;
    timing[1] += handover;
  }
  w->glass_shown = ok;
  // What the image now holds was rendered from these, handed over or not.
  if (vn_image_ensure(&w->glass_source, w->width, w->height)) {
    memcpy(w->glass_source.pixels, w->pixels, bytes);
    w->glass_from = from;
  } else {
    vn_image_free(&w->glass_source);
  }
  return ok;
}

// While the layered overlay moves, its glass follows the desktop below.
int64_t vn_fb_on_size_move(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (w->layered == VN_LAYERED_ON && h == w->native) {
    if (message == VNP_WM_ENTERSIZEMOVE) {
      vnp_timer_set(h, kMoveTimer, kMoveTimerMs);
    } else {
      vnp_timer_kill(h, kMoveTimer);
      vn_fb_overlay_present(nullptr);
    }
  }
  return vnp_default_proc(h, message, wparam, lparam);
}

int64_t vn_fb_on_timer(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (wparam != kMoveTimer || h != w->native || w->layered != VN_LAYERED_ON)
    return vnp_default_proc(h, message, wparam, lparam);
  vn_fb_overlay_present(nullptr);
  return 0;
}
