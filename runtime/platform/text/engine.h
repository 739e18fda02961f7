// What the text engine's files share: the tables of fontconfig, FreeType
// and HarfBuzz, the thread's engine, and the font record.
#pragma once

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <harfbuzz/hb-ft.h>
#include <harfbuzz/hb-ot.h>
#include <harfbuzz/hb.h>

#include "platform/text.h"

// clang-format off
#define VNP_FONTCONFIG_ENTRIES(X)                                    \
  X(FcInitLoadConfigAndFonts) X(FcPatternCreate) X(FcPatternDestroy) \
  X(FcPatternAddString) X(FcPatternAddInteger) X(FcPatternAddDouble) \
  X(FcConfigSubstitute) X(FcDefaultSubstitute) X(FcFontMatch)        \
  X(FcFontSort) X(FcFontSetDestroy) X(FcPatternGetString)            \
  X(FcPatternGetInteger) X(FcPatternGetBool) X(FcPatternGetCharSet)  \
  X(FcCharSetHasChar) X(FcWeightFromOpenType) X(FcWeightToOpenType) \
  X(FcPatternAddBool) X(FcPatternGetMatrix)
#define VNP_FREETYPE_ENTRIES(X)                              \
  X(FT_Init_FreeType) X(FT_Done_FreeType) X(FT_New_Face)     \
  X(FT_Done_Face) X(FT_Set_Pixel_Sizes) X(FT_Get_Char_Index) \
  X(FT_Load_Glyph) X(FT_Render_Glyph) X(FT_Get_Sfnt_Table)   \
  X(FT_Outline_Embolden) X(FT_Reference_Face) X(FT_Select_Size) \
  X(FT_Outline_Transform)
#define VNP_HARFBUZZ_ENTRIES(X)                                                                    \
  X(hb_ft_font_create_referenced) X(hb_ft_font_set_load_flags) X(hb_font_destroy)                  \
  X(hb_buffer_create) X(hb_buffer_destroy) X(hb_buffer_clear_contents)                             \
  X(hb_buffer_add_utf16) X(hb_buffer_guess_segment_properties) X(hb_shape)                         \
  X(hb_buffer_get_glyph_infos) X(hb_buffer_get_glyph_positions) X(hb_buffer_allocation_successful) \
  X(hb_blob_create_from_file) X(hb_blob_destroy) X(hb_face_create) X(hb_face_destroy)               \
  X(hb_face_get_upem) X(hb_font_create) X(hb_ot_font_set_funcs) X(hb_font_get_nominal_glyph)
// clang-format on

#define VNP_TEXT_LIBRARIES(L)                     \
  L(VNP_FONTCONFIG_ENTRIES, "libfontconfig.so.1") \
  L(VNP_FREETYPE_ENTRIES, "libfreetype.so.6")     \
  L(VNP_HARFBUZZ_ENTRIES, "libharfbuzz.so.0")

struct vnp_text_api {
#define VNP_FIELD(name) decltype(&::name) name;
#define VNP_LIBRARY_FIELDS(entries, soname) entries(VNP_FIELD)
  VNP_TEXT_LIBRARIES(VNP_LIBRARY_FIELDS)
#undef VNP_LIBRARY_FIELDS
#undef VNP_FIELD
};

// Filled once by vnp_text_libraries_load; read-only after.
extern constinit vnp_text_api vnp_t;

// ---- The engine's records ---------------------------------------------------

// A glyph's coverage as FreeType rendered it, kept per face.
struct vnp_glyph {
  uint32_t id;  // glyph index + 1; 0 marks a free slot
  int16_t left, top;
  uint16_t width, rows;
  uint8_t* coverage;  // width x rows, or null for an empty glyph
};

// One face at the font's size, with what is shaped and drawn from it.
struct vnp_text_face {
  FT_Face ft;     // null until opened
  bool unusable;  // a fallback face that could not be opened
  hb_font_t* hb;
  bool embolden;          // synthetic bold
  int32_t bold_strength;  // 26.6 pixels the outline grows by
  int32_t extra_advance;  // what synthetic bold adds to each advance
  bool sheared;           // synthetic italic
  FT_Matrix shear;
  vnp_glyph* glyphs;
  uint32_t glyph_cap, glyph_count;
};

// One shaped glyph, in whole pixels.
struct vnp_shaped {
  uint32_t glyph;
  int32_t face;  // 0 the primary, k the fallback list's face k - 1
  int32_t x_offset, y_offset, advance;
  int32_t cluster;  // the unit of the run its cluster starts at
};

// A run shaped before: a program draws the same labels frame after frame.
constexpr int kVnpRunCache = 64;
constexpr int32_t kVnpRunMax = 256;  // UTF-16 units of a run that is kept
struct vnp_shaped_run {
  uint32_t hash;
  int32_t length;
  char16_t* text;  // null: a free entry
  vnp_shaped* glyphs;
  int32_t count;
};

struct vnp_font {
  vnp_text_face primary;
  vnp_shaped_run runs[kVnpRunCache];
  int32_t size, ascent, height;
  FcPattern* request;             // for the fallback list
  FcFontSet* fallback;            // every face in order of closeness, made at the first need
  vnp_text_face* fallback_faces;  // by position in that list, opened at their first need
  bool fallback_tried;
};

// A thread's engine: FreeType's library and the buffers shaping reuses.
struct vnp_text_engine {
  FT_Library ft;
  hb_buffer_t* buffer;
  vnp_shaped* shaped;
  uint32_t shaped_cap;
};

// fontconfig's configuration, read once for the process; null without it.
FcConfig* vnp_text_config();
// The calling thread's engine (made on first use), null when the libraries
// or memory are missing.
vnp_text_engine* vnp_text_self();
// The face of a font by number (vnp_shaped::face), or null.
vnp_text_face* vnp_text_face_of(vnp_font* f, int32_t face);
// The face that draws a character: the primary when it has it, else the
// first face of the fallback list that does, else the primary; -1 for a
// control character, which takes no room.
int32_t vnp_text_face_for(vnp_font* f, uint32_t scalar);
// Shapes a run (or finds it shaped before); the number of glyphs, or -1.
// The glyphs stay valid until the next shaping on the thread.
int32_t vnp_text_shape(vnp_text_engine* e, vnp_font* f, const char16_t* text, int32_t length,
                       const vnp_shaped** glyphs);
void vnp_text_runs_free(vnp_font* f);
// Shapes units [start, end) of a text (the rest its context) with one
// HarfBuzz font in the engine's buffer: the glyphs and their positions,
// valid until the next shaping; false when memory ran out.
bool vnp_text_hb_shape(vnp_text_engine* e, hb_font_t* font, const char16_t* text, int32_t length, int32_t start,
                       int32_t end, unsigned* count, const hb_glyph_info_t** info, const hb_glyph_position_t** pos);
// A glyph's coverage, rendered on first use; null when it cannot be had.
const vnp_glyph* vnp_text_glyph(vnp_text_face* face, uint32_t glyph);
// Opens the face file fontconfig matched at a pixel size, with the bold or
// slant it asks to be made by hand; false when it is not a scalable face.
bool vnp_text_face_open(vnp_text_engine* e, vnp_text_face* face, FcPattern* match, int32_t size);
void vnp_text_face_close(vnp_text_face* face);
