// Fonts: the thread's engine, faces matched by fontconfig at a pixel size
// and weight, the line cell from the face's Windows metrics, and the
// fallback list for characters the face lacks.
#include <cstdlib>
#include <cstring>

#include "platform/sync.h"
#include "platform/text/engine.h"

namespace {

// fontconfig's configuration is the process's, read once; matching against
// it is safe from any thread.
constinit std::atomic<int32_t> g_config_state{VNP_ONCE_NONE};
constinit FcConfig* g_config = nullptr;

constinit thread_local vnp_text_engine* t_engine = nullptr;

}  // namespace

FcConfig* vnp_text_config() {
  if (vnp_once_begin(&g_config_state)) {
    g_config = vnp_text_libraries_load() ? vnp_t.FcInitLoadConfigAndFonts() : nullptr;
    if (g_config != nullptr)
      vnp_once_done(&g_config_state);
    else
      vnp_once_fail(&g_config_state);
  }
  return vnp_once_ready(&g_config_state) ? g_config : nullptr;
}

namespace {

int32_t scaled(int32_t units, int32_t size, int32_t em) {
  return static_cast<int32_t>((int64_t{units} * size + em / 2) / em);
}

bool is_control(uint32_t c) { return c < 0x20; }

}  // namespace

vnp_text_engine* vnp_text_self() {
  if (t_engine != nullptr || vnp_text_config() == nullptr) return t_engine;
  auto* e = static_cast<vnp_text_engine*>(calloc(1, sizeof(vnp_text_engine)));
  if (e == nullptr) return nullptr;
  // FreeType's objects are the thread's own: one library per thread.
  if (vnp_t.FT_Init_FreeType(&e->ft) != 0) {
    free(e);
    return nullptr;
  }
  e->buffer = vnp_t.hb_buffer_create();
  // Kept for the life of the thread and beyond, like its windows.
  t_engine = e;
  return e;
}

bool vnp_text_face_open(vnp_text_engine* e, vnp_text_face* face, FcPattern* match, int32_t size) {
  *face = {};
  FcChar8* file = nullptr;
  int index = 0;
  FcBool embolden = FcFalse;
  FcMatrix* m = nullptr;
  if (vnp_t.FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch) return false;
  vnp_t.FcPatternGetInteger(match, FC_INDEX, 0, &index);
  vnp_t.FcPatternGetBool(match, FC_EMBOLDEN, 0, &embolden);
  vnp_t.FcPatternGetMatrix(match, FC_MATRIX, 0, &m);
  FT_Face ft = nullptr;
  if (vnp_t.FT_New_Face(e->ft, reinterpret_cast<const char*>(file), index, &ft) != 0) return false;
  // Coverage comes from outlines; faces of pictures alone are not ours.
  if (!FT_IS_SCALABLE(ft) || vnp_t.FT_Set_Pixel_Sizes(ft, 0, static_cast<FT_UInt>(size)) != 0) {
    vnp_t.FT_Done_Face(ft);
    return false;
  }
  face->ft = ft;
  face->hb = vnp_t.hb_ft_font_create_referenced(ft);
  vnp_t.hb_ft_font_set_load_flags(face->hb, FT_LOAD_DEFAULT);
  face->embolden = embolden == FcTrue;
  // A family without an italic face is slanted by the matrix fontconfig
  // gives (16.16 fixed point for FreeType).
  if (m != nullptr && (m->xx != 1 || m->xy != 0 || m->yx != 0 || m->yy != 1)) {
    face->sheared = true;
    face->shear = {static_cast<FT_Fixed>(m->xx * 65536), static_cast<FT_Fixed>(m->xy * 65536),
                   static_cast<FT_Fixed>(m->yx * 65536), static_cast<FT_Fixed>(m->yy * 65536)};
  }
  if (face->embolden) {
    // The widening FreeType's own synthetic bold uses: a 24th of the em.
    face->bold_strength = size * 64 / 24;
    face->extra_advance = (face->bold_strength + 32) >> 6;
  }
  return true;
}

void vnp_text_face_close(vnp_text_face* face) {
  for (uint32_t i = 0; i < face->glyph_cap; i++) free(face->glyphs[i].coverage);
  free(face->glyphs);
  if (face->hb != nullptr) vnp_t.hb_font_destroy(face->hb);
  if (face->ft != nullptr) vnp_t.FT_Done_Face(face->ft);
  *face = {};
}

vnp_font* vnp_font_open(const char* family, int32_t size, int32_t weight, bool italic) {
  vnp_text_engine* e = vnp_text_self();
  if (e == nullptr || family == nullptr || size < 1 || size > 512 || weight < 1 || weight > 1000) return nullptr;
  FcConfig* cfg = vnp_text_config();
  FcPattern* request = vnp_t.FcPatternCreate();
  if (request == nullptr) return nullptr;
  // fontconfig counts weights its own way (200 is bold): the OpenType
  // number is converted, never passed as it is.
  vnp_t.FcPatternAddString(request, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  vnp_t.FcPatternAddInteger(request, FC_WEIGHT, vnp_t.FcWeightFromOpenType(weight));
  vnp_t.FcPatternAddInteger(request, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  vnp_t.FcPatternAddDouble(request, FC_PIXEL_SIZE, size);
  vnp_t.FcConfigSubstitute(cfg, request, FcMatchPattern);
  vnp_t.FcDefaultSubstitute(request);
  FcResult result;
  FcPattern* match = vnp_t.FcFontMatch(cfg, request, &result);
  auto* f = static_cast<vnp_font*>(calloc(1, sizeof(vnp_font)));
  const bool ok = f != nullptr && match != nullptr && vnp_text_face_open(e, &f->primary, match, size);
  if (match != nullptr) vnp_t.FcPatternDestroy(match);
  if (!ok) {
    free(f);
    vnp_t.FcPatternDestroy(request);
    return nullptr;
  }
  f->request = request;
  f->size = size;
  // The line cell is the face's Windows ascent and descent.
  FT_Face ft = f->primary.ft;
  const auto* os2 = static_cast<const TT_OS2*>(vnp_t.FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
  const int32_t em = ft->units_per_EM > 0 ? ft->units_per_EM : 1;
  const int32_t up = os2 != nullptr ? os2->usWinAscent : ft->ascender;
  const int32_t down = os2 != nullptr ? os2->usWinDescent : -ft->descender;
  f->ascent = scaled(up, size, em);
  f->height = f->ascent + scaled(down, size, em);
  return f;
}

void vnp_font_close(vnp_font* f) {
  if (f == nullptr) return;
  vnp_text_runs_free(f);
  vnp_text_face_close(&f->primary);
  if (f->fallback != nullptr) {
    for (int i = 0; i < f->fallback->nfont; i++) vnp_text_face_close(&f->fallback_faces[i]);
    free(f->fallback_faces);
    vnp_t.FcFontSetDestroy(f->fallback);
  }
  vnp_t.FcPatternDestroy(f->request);
  free(f);
}

int32_t vnp_font_ascent(const vnp_font* f) { return f->ascent; }
int32_t vnp_font_height(const vnp_font* f) { return f->height; }

bool vnp_font_has_glyph(vnp_font* f, uint32_t scalar) { return vnp_t.FT_Get_Char_Index(f->primary.ft, scalar) != 0; }

vnp_text_face* vnp_text_face_of(vnp_font* f, int32_t face) {
  if (face == 0) return &f->primary;
  if (f->fallback == nullptr || face < 1 || face > f->fallback->nfont) return nullptr;
  return &f->fallback_faces[face - 1];
}

int32_t vnp_text_face_for(vnp_font* f, uint32_t scalar) {
  if (is_control(scalar)) return -1;
  if (vnp_font_has_glyph(f, scalar)) return 0;
  if (!f->fallback_tried) {
    f->fallback_tried = true;
    FcResult result;
    f->fallback = vnp_t.FcFontSort(vnp_text_config(), f->request, FcTrue, nullptr, &result);
    if (f->fallback != nullptr && f->fallback->nfont > 0) {
      f->fallback_faces =
          static_cast<vnp_text_face*>(calloc(static_cast<size_t>(f->fallback->nfont), sizeof(vnp_text_face)));
      if (f->fallback_faces == nullptr) {
        vnp_t.FcFontSetDestroy(f->fallback);
        f->fallback = nullptr;
      }
    }
  }
  if (f->fallback == nullptr) return 0;
  vnp_text_engine* e = vnp_text_self();
  for (int i = 0; i < f->fallback->nfont; i++) {
    FcPattern* p = f->fallback->fonts[i];
    FcCharSet* cs = nullptr;
    if (vnp_t.FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) != FcResultMatch || !vnp_t.FcCharSetHasChar(cs, scalar))
      continue;
    vnp_text_face& face = f->fallback_faces[i];
    // A face that cannot be opened is marked so, and not tried again.
    if (face.ft == nullptr && !face.unusable && !vnp_text_face_open(e, &face, p, f->size)) face.unusable = true;
    if (face.ft != nullptr && vnp_t.FT_Get_Char_Index(face.ft, scalar) != 0) return i + 1;
  }
  return 0;
}
