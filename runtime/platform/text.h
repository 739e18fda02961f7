// The text engine: faces found by fontconfig, glyphs from FreeType and runs
// shaped by HarfBuzz (the three opened by name at first use), drawn as
// greyscale coverage into 32-bit pixels.
//
// A font belongs to the thread that opened it (FreeType's objects are not
// shared between threads); every thread has an engine of its own.
#pragma once

#include <cstdint>

// Opens the three libraries once; false when any is missing, for good.
bool vnp_text_libraries_load();

struct vnp_font;

// A font for a face name (fontconfig's matching, so an alias or a family
// close to it will do), a pixel size (the em height, 1 to 512), a weight
// (100 to 900, as OpenType counts) and a slant (the family's italic or
// oblique face); null when no face can be had.
vnp_font* vnp_font_open(const char* face, int32_t size, int32_t weight, bool italic = false);
void vnp_font_close(vnp_font* f);
// The line cell: the top to the baseline, and the whole height.
int32_t vnp_font_ascent(const vnp_font* f);
int32_t vnp_font_height(const vnp_font* f);
// Whether the matched face itself, without fallback, has the character.
bool vnp_font_has_glyph(vnp_font* f, uint32_t scalar);

// A rectangle of pixels: left and top inclusive, right and bottom exclusive.
struct vnp_text_rect {
  int32_t left, top, right, bottom;
};

// 32-bit pixels 0xAARRGGBB, row after row.
struct vnp_text_target {
  uint32_t* pixels;
  int32_t width, height;
  int64_t pitch;  // bytes
};

// The advance width of a UTF-16 run.  Every glyph advances by a whole
// number of pixels, the same when measuring and drawing.  False when the
// run cannot be shaped.
bool vnp_text_measure(vnp_font* f, const char16_t* text, int32_t length, int32_t* width);
// The pen position before each unit of a run, from its start: out[0 ..
// length], out[length] being the advance width.  The units inside a cluster
// (a surrogate pair, a base with its marks, a ligature) share its start.
// False when the run cannot be shaped.
bool vnp_text_advances(vnp_font* f, const char16_t* text, int32_t length, int32_t* out);
// Draws a run with its line cell's top-left corner at (x, y) in colour
// 0xRRGGBB, inside `clip` (null: the whole target): each pixel's channels
// become (pixel x (255 - coverage) + colour x coverage + 127) / 255, its
// alpha byte stays.  Characters the face lacks come from the first face
// that has them; control characters take no room.  False when the run
// cannot be shaped or a glyph cannot be drawn.
bool vnp_text_draw(vnp_font* f, const char16_t* text, int32_t length, const vnp_text_target& target, int64_t x,
                   int64_t y, uint32_t color, const vnp_text_rect* clip);

// ---- Colour glyphs ------------------------------------------------------------

// The first colour face fontconfig offers (emoji), opened for any size;
// null when there is none.  A face belongs to the thread that opened it.
struct vnp_color_face;
vnp_color_face* vnp_color_face_open();
void vnp_color_face_close(vnp_color_face* cf);

// A line laid out for drawing in colour: clusters that hold an emoji and
// that the colour face has come from it (shaped there, so joined sequences,
// keycaps and flags form); everything else from the font, drawn in the
// text's colour.  Its advance width and its inked box {left, top, right,
// bottom} from the cell's corner come with it; null when it cannot be made.
struct vnp_color_layout;
vnp_color_layout* vnp_color_layout_make(vnp_color_face* cf, vnp_font* f, const char16_t* text, int32_t length,
                                        int32_t* width, int32_t ink[4]);
void vnp_color_layout_free(vnp_color_layout* l);
// Draws a layout with its cell's corner at (x, y) into premultiplied
// pixels that are transparent (0) inside the clip, source-over: colour glyphs as they are, the rest
// in 0xRRGGBB.  False when a glyph cannot be had.
bool vnp_color_layout_draw(vnp_color_layout* l, const vnp_text_target& target, int64_t x, int64_t y, uint32_t color,
                           const vnp_text_rect& clip);
