// Styled text: UTF-8 in a font face, pixel size and weight, drawn into the
// framebuffer or measured (its advance width and inked bounds), with a
// cache of the widths of short texts per font, and the thread's text time.
#include <cstdlib>
#include <cstring>

#include "window/window.h"

namespace {

constexpr int32_t kStackUnits = 96;  // texts up to 95 UTF-16 units convert without allocating

// 32-bit FNV-1a.
uint32_t fnv1a(const char* s, size_t n) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < n; i++) h = (h ^ static_cast<uint8_t>(s[i])) * 16777619u;
  return h;
}

// Coordinates outside 32 bits are refused up front rather than cut short further down.
bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

bool private_use(char16_t u) { return u >= 0xE000 && u <= 0xF8FF; }

// Texts that need colour glyphs, on one line, in a face that converts: laid
// out with the colour faces and measured or drawn from that.  False when
// the route is not for this text or failed anywhere: the greyscale route
// runs instead.
bool color_route(int64_t x, int64_t y, const char16_t* wide, int32_t length, const char* text, const char* face,
                 int64_t size, int64_t weight, uint32_t color, bool measure, const vnp_text_rect* clip, int64_t* result,
                 int32_t found[4]) {
  // The same default name serves the test for colour glyphs and the layout, so both judge one
  // face.
  if (face == nullptr || face[0] == 0) face = "Segoe UI";
  if (!vn_fb_color_text_needed(wide, face) || strpbrk(text, "\r\n\t") != nullptr) return false;
  // Converted only to learn whether the name is usable; the layout takes the UTF-8 form.
  char16_t* wide_face = vn_fb_wide_from_utf8(face);
  if (wide_face == nullptr) return false;
  free(wide_face);
  int32_t width = 0, ink[4];
  vnp_color_layout* layout = vn_fb_color_text_layout(wide, length, face, static_cast<int32_t>(size),
                                                     static_cast<int32_t>(weight), &width, ink);
  if (layout == nullptr) return false;
  // A failed composite turns this false, and the caller then draws the text in greyscale. The
  // layout is released on either outcome.
  bool done = true;
  if (measure) {
    *result = width;
    memcpy(found, ink, sizeof ink);
  } else if ((done = vn_fb_text_composite(layout, ink, x, y, color, clip))) {
    *result = 0;
  }
  vn_fb_color_text_layout_release(layout);
  return done;
}

}  // namespace

// Measuring returns the advance width, drawing returns 0, and either gives -1 on failure. A
// measurement tries the font's cache first; then the text is converted to UTF-16 and goes to the
// colour route or, failing that, the greyscale one. Successful measurements of short texts are
// stored on the way out.
int64_t vn_fb_text_styled(int64_t x, int64_t y, const char* text, int64_t color, int64_t size, int64_t weight,
                          const char* face, bool measure, const vnp_text_rect* clip, int32_t* bounds) {
  vn_window* w = vn_fb_current_window();
  if (!w->open || text == nullptr || size < 1 || size > 512 || weight < 100 || weight > 900 || !fits32(x) || !fits32(y))
    return -1;
  vn_font_slot* slot = vn_fb_font_cache_get(face, size, weight);
  if (slot == nullptr) return -1;
  const size_t n = strlen(text);

  // Short texts measured before come from the font's cache.
  vn_text_measure_entry* bucket = nullptr;
  vn_text_measure_entry* hit = nullptr;
  vn_text_measure_entry* free_entry = nullptr;
  // The strict limit leaves room for the NUL, which is stored and compared with the text.
  if (measure && n < kVnMeasureText) {
    // Allocated on a font's first short measurement. If that fails, bucket stays null and the text
    // is measured without a cache.
    if (slot->measures == nullptr)
      slot->measures = static_cast<vn_text_measure_cache*>(calloc(1, sizeof(vn_text_measure_cache)));
    if (slot->measures != nullptr) {
      const uint32_t h = fnv1a(text, n);
      // The mask works as a modulo only while the bucket count is a power of two. Folding the
      // upper half of the hash in lets those bits affect the choice too.
      bucket = slot->measures->entries[(h ^ (h >> 16)) & (kVnMeasureBuckets - 1)];
      // Looks for the text and remembers the first empty entry in passing. The comparison covers
      // the NUL, so "ab" does not match a stored "abc".
      for (int i = 0; i < kVnMeasureWays && hit == nullptr; i++) {
        vn_text_measure_entry& e = bucket[i];
        if (!e.in_use) {
          if (free_entry == nullptr) free_entry = &e;
        } else if (memcmp(e.text, text, n + 1) == 0) {
          hit = &e;
        }
      }
      if (hit != nullptr && bounds == nullptr) return hit->width;
      // An entry left by a width-only measurement has no bounds. It falls through, is measured
      // again and is then completed in place.
      if (hit != nullptr && hit->bounds_valid) {
        memcpy(bounds, hit->bounds, sizeof hit->bounds);
        return hit->width;
      }
    }
  }

  char16_t stack[kStackUnits];
  char16_t* wide = stack;
  int32_t length = vn_fb_utf16_from_utf8(text, n, stack, kStackUnits);
  // A negative length means the stack conversion did not succeed; the heap one is tried, and its
  // units are counted up to the NUL.
  if (length < 0) {
    wide = vn_fb_wide_from_utf8(text);
    if (wide == nullptr) return -1;
    length = 0;
    while (wide[length] != 0) length++;
  }

  int64_t result = -1;
  int32_t found[4] = {0, 0, 0, 0};
  // On success the result and found are already filled in, which is why the first branch below is
  // empty.
  const bool colour = color_route(x, y, wide, length, text, face, size, weight, static_cast<uint32_t>(color), measure,
                                  clip, &result, found);
  // A lone private-use character is drawn only by a face that has it.
  if (colour) {
  } else if (length == 1 && private_use(wide[0]) && !vnp_font_has_glyph(slot->font, wide[0])) {
    // Applies to drawing as well as measuring; being negative, the result is not cached either.
    result = -1;
  } else if (measure) {
    int32_t width = 0;
    if (vnp_text_measure(slot->font, wide, length, &width)) {
      result = width;
      // Finding the ink means drawing the run and scanning its pixels, so it is done only when
      // bounds are asked for.
      if (bounds != nullptr) vn_fb_glyph_run_render(slot, wide, length, width, vnp_font_height(slot->font), found);
    }
  } else {
    const vnp_text_target t{w->pixels, w->width, w->height, w->pitch};
    result = vnp_text_draw(slot->font, wide, length, t, x, y, static_cast<uint32_t>(color), clip) ? 0 : -1;
  }
  if (wide != stack) free(wide);

  // The caller's bounds are written only on success.
  if (measure && result >= 0 && bounds != nullptr) memcpy(bounds, found, sizeof found);
  if (bucket != nullptr && result >= 0) {
    // A hit is rewritten in place, which avoids a duplicate; next comes an empty entry, and in a
    // full bucket the one the counter points at. That counter belongs to the font, not the bucket,
    // so its turns are shared by all of the font's buckets.
    vn_text_measure_entry* e = hit != nullptr ? hit : free_entry;
    if (e == nullptr) {
      e = &bucket[slot->measure_counter];
      slot->measure_counter = (slot->measure_counter + 1) % kVnMeasureWays;
    }
    memcpy(e->text, text, n + 1);
    e->width = static_cast<int32_t>(result);
    e->in_use = 1;
    // This cannot discard known bounds: a hit gets this far only when bounds were requested and it
    // had none.
    e->bounds_valid = bounds != nullptr;
    if (bounds != nullptr) memcpy(e->bounds, found, sizeof found);
  }
  return result;
}

// Adds the time of the call to the thread's total while timing is on. The state is looked up
// without asking for its creation, and with timing off the clock is not read.
int64_t vn_fb_text_styled_timed(int64_t x, int64_t y, const char* text, int64_t color, int64_t size, int64_t weight,
                                const char* face, bool measure, const vnp_text_rect* clip, int32_t* bounds) {
  vn_window_state* s = vn_fb_state(false);
  if (s == nullptr || s->text_timing == 0)
    return vn_fb_text_styled(x, y, text, color, size, weight, face, measure, clip, bounds);
  const int64_t start = vn_fb_clock_us();
  const int64_t r = vn_fb_text_styled(x, y, text, color, size, weight, face, measure, clip, bounds);
  s->text_time_us += vn_fb_clock_us() - start;
  return r;
}

VN_API int64_t vn_fb_text_style(int64_t x, int64_t y, const char* text, int64_t color, int64_t size, int64_t weight,
                                const char* face) {
  return vn_fb_text_styled_timed(x, y, text, color, size, weight, face, false, nullptr, nullptr);
}

// The clip is left, top, right, bottom with the far edges exclusive. One reaching outside the
// surface is refused, not trimmed: on a 100 wide surface a right edge of 120 gives -1. An empty or
// reversed clip within the limits returns 0 and draws nothing.
VN_API int64_t vn_fb_text_style_clip(int64_t x, int64_t y, const char* text, int64_t color, int64_t size,
                                     int64_t weight, const char* face, const int64_t* clip) {
  const vn_window* w = vn_fb_current_window();
  if (!w->open || clip == nullptr) return -1;
  const int64_t limits[4] = {w->width, w->height, w->width, w->height};
  for (int i = 0; i < 4; i++)
    if (clip[i] < 0 || clip[i] > limits[i]) return -1;
  if (clip[0] >= clip[2] || clip[1] >= clip[3]) return 0;
  const vnp_text_rect r{static_cast<int32_t>(clip[0]), static_cast<int32_t>(clip[1]), static_cast<int32_t>(clip[2]),
                        static_cast<int32_t>(clip[3])};
  return vn_fb_text_styled_timed(x, y, text, color, size, weight, face, false, &r, nullptr);
}

// Needs an open window even though nothing is drawn, since the shared path checks for one first.
VN_API int64_t vn_fb_text_measure(const char* text, int64_t size, int64_t weight, const char* face) {
  return vn_fb_text_styled_timed(0, 0, text, 0, size, weight, face, true, nullptr, nullptr);
}

VN_API int64_t vn_fb_text_bounds(const char* text, int64_t size, int64_t weight, const char* face, int64_t* bounds) {
  if (bounds == nullptr) return -1;
  // Collected in 32 bits and widened only after success, so a failure leaves the caller's array
  // alone.
  int32_t b[4];
  const int64_t r = vn_fb_text_styled_timed(0, 0, text, 0, size, weight, face, true, nullptr, b);
  if (r < 0) return -1;
  for (int i = 0; i < 4; i++) bounds[i] = b[i];
  return r;
}

// 1 begins timing, -1 ends it, 0 only reads; each returns the microseconds so far. Begins nest:
// after two begins and one end the count is 1 and timing goes on.
VN_API int64_t vn_fb_text_timing(int64_t op) {
  if (op < -1 || op > 1) return -1;
  vn_window_state* s = vn_fb_state(op == 1);
  // Without a state, reading gives 0, while an end has no begin to match and a begin could not get
  // its state.
  if (s == nullptr) return op == 0 ? 0 : -1;
  if (op == -1) {
    // An end without a begin is refused, which keeps the count from going below zero.
    if (s->text_timing == 0) return -1;
    s->text_timing--;
  } else if (op == 1) {
    if (s->text_timing == INT32_MAX) return -1;
    // The outermost begin starts the count again.
    if (s->text_timing == 0) s->text_time_us = 0;
    s->text_timing++;
  }
  return s->text_time_us;
}
