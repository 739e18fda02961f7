// The tree view's state, shared by its messages, its geometry and its paint.
#pragma once

#include "desktop/controls_shared.h"
#include "platform/text.h"

constexpr int32_t kVnpTreeIndent = 19;
constexpr int32_t kVnpTreeStateIcon = 16;  // the check box's cell
constexpr int32_t kVnpTreeLabelPad = 2;    // on each side of the text

struct vnp_tree_node {
  char16_t* text;  // null: a free slot
  int32_t length;
  uint32_t gen;  // the handle's upper half; changes when the slot is reused
  int64_t param;
  uint32_t state;
  int32_t parent, first, last, next, prev;  // slots, -1 none
  int32_t level;
  int32_t row;        // its row while shown (the cache is fresh)
  int32_t next_free;  // free slots only
};

struct vnp_tree_state {
  vnp_tree_node* nodes;
  int32_t cap, used;  // slots made, slots holding items
  int32_t free_head;
  int32_t first, last;  // top-level items
  int32_t caret;        // -1 none
  uint64_t changes;     // counts items coming and going, so readers may keep positions
  uint32_t style;
  int32_t item_height;                        // 0: from the font
  uint32_t bk_color, text_color, line_color;  // kVnpClrNone / kVnpClrDefault: the system's
  uint64_t state_images;
  vnp_font* font;
  vnp_font* own_font;  // opened when the parent gave none
  int32_t* rows;       // slots of the items shown, top to bottom
  int32_t row_count, row_cap;
  bool rows_dirty;
  vnp_controls::scroll_rows scroll;
  vnp_controls::type_ahead typed;
  vnp_controls::double_click clicks;
};

// Handles: generation in the upper half, slot + 1 in the lower.
inline vnp_tree_item vnp_tree_handle(const vnp_tree_state* t, int32_t slot) {
  return slot < 0 ? 0 : (uint64_t{t->nodes[slot].gen} << 32) | static_cast<uint32_t>(slot + 1);
}
// The slot of a live item's handle, -1 for anything else.
int32_t vnp_tree_slot(const vnp_tree_state* t, vnp_tree_item item);

// The shown rows, rebuilt when items, expansion or the view changed.
void vnp_tree_rows_refresh(vnp_hwnd h, vnp_tree_state* t);
int32_t vnp_tree_row_height(vnp_tree_state* t);
vnp_font* vnp_tree_font(vnp_tree_state* t);
// Where an item's parts lie on its row (client x): its indent ends at the
// state icon, the label follows.
struct vnp_tree_geometry {
  int32_t button_left;  // the expand button's cell (one indent wide)
  int32_t state_left;   // the check box, when there are check boxes
  int32_t label_left, label_right;
};
vnp_tree_geometry vnp_tree_item_geometry(vnp_tree_state* t, int32_t slot);
// WM_PRINTCLIENT: draws itself into its part of the parent's image.
void vnp_tree_paint(vnp_hwnd h, vnp_tree_state* t, const vnp_canvas& cv);
