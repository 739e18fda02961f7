// Collection styling: eight colours, a font and three sizes a program gives
// a collection, how they reach the controls, and the refresh when the
// desktop's colours or its high-contrast setting change.  While high
// contrast is on every style colour gives way to the system's.
#include <cstring>

#include "window/window.h"

namespace {

constexpr int32_t kDefaultFontSize = 16;
constexpr int32_t kFaceUnits = 32;  // with the NUL
const char* const kDefaultFace = "Segoe UI";

// The parsed form of a style. All zeros stands for no style, which is what vn_fb_collection_style
// stores when it is given none.
struct style_fields {
  uint32_t colors[8];
  int32_t size, weight, item_height, label_height, padding;
  char16_t face[kFaceUnits];
};

struct field_range {
  int64_t low, high;
};
// The style record's thirteen values, in order.
constexpr field_range kRanges[] = {
    {-1, 0xFFFFFF}, {-1, 0xFFFFFF}, {-1, 0xFFFFFF}, {-1, 0xFFFFFF}, {-1, 0xFFFFFF}, {-1, 0xFFFFFF}, {-1, 0xFFFFFF},
    {-1, 0xFFFFFF}, {0, 96},        {0, 1000},      {0, 128},       {0, 128},       {0, 64},
};
constexpr int kColors = 8;
constexpr int kFields = sizeof(kRanges) / sizeof(kRanges[0]);

// 0xRRGGBB to the stored 0x00BBGGRR; -1 to the unset marker.
uint32_t stored_color(int64_t v) {
  if (v < 0) return kVnColorUnset;
  const auto c = static_cast<uint32_t>(v);
  // Swaps the red and blue bytes and leaves green: 0x112233 becomes 0x332211.
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

bool read_style(const int64_t* style, const char* face, style_fields* out) {
  *out = {};
  // All thirteen values are checked before any is converted, so the narrowing casts below cannot
  // lose bits. Both ends of a range are allowed.
  for (int i = 0; i < kFields; i++)
    if (style[i] < kRanges[i].low || style[i] > kRanges[i].high) return false;
  for (int i = 0; i < kColors; i++) out->colors[i] = stored_color(style[i]);
  out->size = static_cast<int32_t>(style[8]);
  out->weight = static_cast<int32_t>(style[9]);
  out->item_height = static_cast<int32_t>(style[10]);
  out->label_height = static_cast<int32_t>(style[11]);
  out->padding = static_cast<int32_t>(style[12]);
  // A null or empty face is valid and leaves the name empty, which font_for turns into the default
  // face. A name that cannot be converted fails the whole style.
  return face == nullptr || face[0] == 0 || vn_fb_utf16_from_utf8(face, strlen(face), out->face, kFaceUnits) >= 0;
}

vnp_font* font_for(const char16_t* face, int32_t size, int32_t weight) {
  if (!vnp_text_libraries_load()) return nullptr;
  // One UTF-16 unit needs at most three UTF-8 bytes, so 31 units take 93 and the terminator still
  // fits in the 97.
  char name[kFaceUnits * 3 + 1];
  int32_t n = 0;
  while (n < kFaceUnits - 1 && face[n] != 0) n++;
  if (n == 0 || vn_fb_utf16_to_buffer(face, n, name, sizeof name, true) < 0) strcpy(name, kDefaultFace);
  // Weights in the style count as GDI's (0 to 1,000); faces know 100 to 900.
  int32_t w = weight == 0 ? 400 : weight;
  // So 0 becomes 400, 50 becomes 100 and 950 becomes 900.
  w = w < 100 ? 100 : w > 900 ? 900 : w;
  // Size 0 is replaced by 16 before the scaling, so the default follows the DPI as well. The
  // caller owns the font and must close it.
  return vnp_font_open(name, vn_fb_dpi_scale(size == 0 ? kDefaultFontSize : size), w);
}

bool styled(const vn_collection* c) { return c->style_set && !c->owner->high_contrast; }

}  // namespace

uint32_t vn_fb_collection_color(const vn_collection* c, int32_t index, int32_t system_index) {
  if (styled(c) && c->colors[index] != kVnColorUnset) return c->colors[index];
  return vnp_sys_color(system_index);
}

vnp_font* vn_fb_collection_font_create(const vn_collection* c) {
  return font_for(c->face, c->font_size, c->font_weight);
}

void vn_fb_collection_apply_theme(vn_collection* c) {
  if (c->is_tree) {
    const bool own = styled(c);
    // For background and text, kVnpClrNone returns the tree to the system's colour, so this also
    // undoes an earlier style.
    const auto color = [&](int i) { return own && c->colors[i] != kVnColorUnset ? c->colors[i] : kVnpClrNone; };
    vnp_send(c->control, VNP_TVM_SETBKCOLOR, 0, color(0));
    vnp_send(c->control, VNP_TVM_SETTEXTCOLOR, 0, color(1));
    vnp_send(c->control, VNP_TVM_SETLINECOLOR, 0, own ? c->colors[7] : kVnpClrDefault);
  }
  vnp_invalidate(c->label, nullptr);
  vnp_invalidate(c->control, nullptr);
}

// Runs in stages: the answer to the first asks for a call per item, and later calls may change
// that item's colours. VNP_CDRF_NEWFONT tells the control to use what was written.
int64_t vn_fb_collection_custom_draw(vn_collection* c, vnp_nm_tv_custom_draw* cd) {
  if (!c->multi && !styled(c)) return VNP_CDRF_DODEFAULT;
  if (cd->draw_stage == VNP_CDDS_PREPAINT) return VNP_CDRF_NOTIFYITEMDRAW;
  if (cd->draw_stage != VNP_CDDS_ITEMPREPAINT) return VNP_CDRF_DODEFAULT;
  if (!vnp_window_enabled(c->control)) {
    if (!styled(c)) return VNP_CDRF_DODEFAULT;
    cd->text_color = vn_fb_collection_color(c, 4, VNP_COLOR_GRAYTEXT);
    return VNP_CDRF_NEWFONT;
  }
  bool selected;
  // In a multi-selection tree the entry's own flag decides, since the control itself knows only
  // one selected item.
  if (c->multi) {
    const vn_collection_item* e = vn_fb_collection_item_find(c, cd->item_param);
    selected = e != nullptr && e->selected;
  } else {
    selected = (cd->item_state & VNP_CDIS_SELECTED) != 0;
  }
  // The tree view's own caret highlight never shows here.
  cd->item_state &= ~VNP_CDIS_SELECTED;
  if (!selected) return VNP_CDRF_DODEFAULT;
  cd->text_color = vn_fb_collection_color(c, 3, VNP_COLOR_HIGHLIGHTTEXT);
  cd->text_bk_color = vn_fb_collection_color(c, 2, VNP_COLOR_HIGHLIGHT);
  return VNP_CDRF_NEWFONT;
}

int64_t vn_fb_on_collection_theme(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (w->collections != nullptr) {
    // Must come before the loop, because styled() reads the owner's high-contrast flag to choose
    // between style and system colours.
    vn_fb_high_contrast_refresh(w);
    for (vn_collection* c = w->collections; c != nullptr; c = c->next) vn_fb_collection_apply_theme(c);
  }
  return vnp_default_proc(h, message, wparam, lparam);
}

// Everything that can fail is done before the new style is stored, so -1 leaves the old one in
// force. A null style removes the styling and goes back to the window's UI font.
VN_API int64_t vn_fb_collection_style(int64_t id, const int64_t* style, const char* face) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr) return -1;
  style_fields f{};
  vnp_font* font = nullptr;
  if (style != nullptr) {
    if (!read_style(style, face, &f)) return -1;
    font = font_for(f.face, f.size, f.weight);
    if (font == nullptr) return -1;
  }
  vnp_rect client{};
  if (!vnp_window_client_rect(c->owner->native, &client)) {
    if (font != nullptr) vnp_font_close(font);
    return -1;
  }
  if (f.label_height != c->label_height) {
    const int32_t old = c->label_height;
    // The layout works from the collection's own field, so the new height is put in on trial. On
    // failure the old height returns and the layout is run again to undo partial moves.
    c->label_height = f.label_height;
    if (!vn_fb_collection_layout(c, c->geometry, client.right, client.bottom)) {
      c->label_height = old;
      vn_fb_collection_layout(c, c->geometry, client.right, client.bottom);
      if (font != nullptr) vnp_font_close(font);
      return -1;
    }
  }
  vnp_font* previous = c->custom_font;
  c->custom_font = font;
  memcpy(c->colors, f.colors, sizeof c->colors);
  c->font_size = f.size;
  c->font_weight = f.weight;
  c->item_height = f.item_height;
  c->label_height = f.label_height;
  c->padding = f.padding;
  memcpy(c->face, f.face, sizeof c->face);
  c->style_set = style != nullptr;
  vn_fb_collection_set_font(c, font != nullptr ? font : vn_fb_ui_font(c->owner));
  vn_fb_collection_apply_theme(c);
  // Closed only now, after the control was given its new font, so it never holds a closed one.
  if (previous != nullptr) vnp_font_close(previous);
  return 0;
}
