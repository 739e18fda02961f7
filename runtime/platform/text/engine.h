// What the text engine's files share: the tables of fontconfig, FreeType
// and HarfBuzz, the thread's engine, and the font record.
#pragma once

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <harfbuzz/hb-ft.h>
#include <harfbuzz/hb.h>

#include "platform/text.h"

// clang-format off
#define VNP_FONTCONFIG_ENTRIES(X)                                    \
  X(FcInitLoadConfigAndFonts) X(FcPatternCreate) X(FcPatternDestroy) \
  X(FcPatternAddString) X(FcPatternAddInteger) X(FcPatternAddDouble) \
  X(FcConfigSubstitute) X(FcDefaultSubstitute) X(FcFontMatch)        \
  X(FcFontSort) X(FcFontSetDestroy) X(FcPatternGetString)            \
  X(FcPatternGetInteger) X(FcPatternGetBool) X(FcPatternGetCharSet)  \
  X(FcCharSetHasChar) X(FcWeightFromOpenType) X(FcWeightToOpenType)
#define VNP_FREETYPE_ENTRIES(X)                              \
  X(FT_Init_FreeType) X(FT_Done_FreeType) X(FT_New_Face)     \
  X(FT_Done_Face) X(FT_Set_Pixel_Sizes) X(FT_Get_Char_Index) \
  X(FT_Load_Glyph) X(FT_Render_Glyph) X(FT_Get_Sfnt_Table)   \
  X(FT_Outline_Embolden) X(FT_Reference_Face)
#define VNP_HARFBUZZ_ENTRIES(X)                                                                    \
  X(hb_ft_font_create_referenced) X(hb_ft_font_set_load_flags) X(hb_font_destroy)                  \
  X(hb_buffer_create) X(hb_buffer_destroy) X(hb_buffer_clear_contents)                             \
  X(hb_buffer_add_utf16) X(hb_buffer_guess_segment_properties) X(hb_shape)                         \
  X(hb_buffer_get_glyph_infos) X(hb_buffer_get_glyph_positions) X(hb_buffer_allocation_successful)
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
