// Multiple selection in trees (kinds 5 and 6).  The tree view knows one
// selected item, which here becomes a mere caret: the real selection is the
// selected flag of the collection's item table, changed by clicks with
// Control and Shift, the navigation keys and the space bar, and painted by
// custom draw.
#include "window/window.h"

namespace {

constexpr uint32_t kControl = VNP_MK_CONTROL, kShift = VNP_MK_SHIFT;

bool key_down(uint32_t vk) { return (vnp_key_state(vk) & 0x8000) != 0; }

uint32_t key_modifiers() { return (key_down(VNP_VK_CONTROL) ? kControl : 0u) | (key_down(VNP_VK_SHIFT) ? kShift : 0u); }

vnp_tree_item tree_next(const vn_collection* c, uint32_t code, vnp_tree_item item) {
  return static_cast<vnp_tree_item>(vnp_send(c->control, VNP_TVM_GETNEXTITEM, code, static_cast<int64_t>(item)));
}

// Selects every shown item from the start (the anchor when it is shown,
// else the previous caret when it is, else the target) through the
// target; with keep, the items selected before stay so.
void range(vn_collection* c, vn_collection_item* target, vn_collection_item* previous, bool keep) {
  vn_collection_item* start = vn_fb_collection_item_find(c, c->anchor_id);
  if (start == nullptr || !vn_fb_collection_item_visible(c, start->handle))
    start = previous != nullptr && vn_fb_collection_item_visible(c, previous->handle) ? previous : target;
  c->anchor_id = start->id;
  bool marking = false;
  for (vnp_tree_item t = tree_next(c, VNP_TVGN_ROOT, 0); t != 0; t = tree_next(c, VNP_TVGN_NEXTVISIBLE, t)) {
    const bool edge = t == start->handle || t == target->handle;
    vn_collection_item* e = vn_fb_collection_item_of_handle(c, t);
    if (edge || marking) {
      if (e != nullptr) e->mark = 1;
      if (edge && (start == target || marking)) break;
      marking = true;
    }
  }
  bool changed = false;
  int32_t count = 0;
  for (uint64_t i = 0; i < c->item_count; i++) {
    vn_collection_item& e = c->items[i];
    if (e.handle == 0) continue;
    const uint8_t now = e.mark || (keep && e.selected);
    changed |= now != e.selected;
    e.selected = now;
    e.mark = 0;
    count += now;
  }
  c->selected_count = count;
  if (!changed) return;
  vnp_invalidate(c->control, nullptr);
  vn_fb_collection_event(c, VN_COLL_SELECTION, vn_fb_collection_lowest_selected(c), c->selected_count);
  vn_fb_collection_access_event(c, VN_COLL_AX_INVALIDATED, 0, 0);
}

// One user action on a target: Shift ranges (keeping the rest with
// Control); toggle or Control flips the target; otherwise the target alone
// becomes the selection.  The range reports itself, and an action that
// changed nothing reports nothing.
void apply(vn_collection* c, vn_collection_item* target, vn_collection_item* previous, uint32_t modifiers,
           bool toggle) {
  if (target == nullptr) return;
  if ((modifiers & kShift) != 0) {
    range(c, target, previous, (modifiers & kControl) != 0);
    return;
  }
  c->anchor_id = target->id;
  if (toggle || (modifiers & kControl) != 0) {
    target->selected = !target->selected;
    c->selected_count += target->selected ? 1 : -1;
    vn_fb_collection_multi_notify(c, target->selected ? VN_COLL_AX_ADDED : VN_COLL_AX_REMOVED, target->id);
    return;
  }
  if (target->selected && c->selected_count == 1) return;
  for (uint64_t i = 0; i < c->item_count; i++) c->items[i].selected = 0;
  target->selected = 1;
  c->selected_count = 1;
  vn_fb_collection_multi_notify(c, VN_COLL_AX_SELECTED, target->id);
}

bool space_toggles(const vn_collection* c, uint64_t wparam) {
  return wparam == VNP_VK_SPACE && (!c->checks || key_down(VNP_VK_CONTROL));
}

}  // namespace

bool vn_fb_collection_item_visible(vn_collection* c, vnp_tree_item handle) {
  for (vnp_tree_item a = tree_next(c, VNP_TVGN_PARENT, handle); a != 0; a = tree_next(c, VNP_TVGN_PARENT, a))
    if (vnp_send(c->control, VNP_TVM_GETITEMSTATE, a, VNP_TVIS_EXPANDED) == 0) return false;
  return true;
}

void vn_fb_collection_multi_notify(vn_collection* c, int32_t type, int64_t id) {
  vnp_invalidate(c->control, nullptr);
  vn_fb_collection_event(c, VN_COLL_SELECTION, vn_fb_collection_lowest_selected(c), c->selected_count);
  vn_fb_collection_access_event(c, type, id, 0);
}

int64_t vn_fb_collection_multi_proc(vn_collection* c, uint32_t message, uint64_t wparam, int64_t lparam) {
  const vnp_hwnd h = c->control;
  if (c->change_guard) return vnp_subclass_next(h, message, wparam, lparam);
  if (space_toggles(c, wparam) && message == VNP_WM_CHAR) return 0;
  if (space_toggles(c, wparam) && message == VNP_WM_KEYDOWN) {
    apply(c, vn_fb_collection_item_find(c, c->current_id), nullptr, 0, true);
    return 0;
  }
  vnp_tree_item hit = 0;
  if (message == VNP_WM_LBUTTONDOWN) {
    vnp_tv_hit_test ht{{vnp_lparam_x(lparam), vnp_lparam_y(lparam)}, 0, 0};
    const auto item = static_cast<vnp_tree_item>(vnp_send(h, VNP_TVM_HITTEST, 0, reinterpret_cast<int64_t>(&ht)));
    if ((ht.flags & (VNP_TVHT_ONITEMICON | VNP_TVHT_ONITEMLABEL)) != 0) hit = item;
  }
  const int32_t count = c->selected_count, old_caret = c->current_id;
  c->change_guard = 1;
  const int64_t r = vnp_subclass_next(h, message, wparam, lparam);
  c->change_guard = 0;
  vn_fb_collection_selection_changed(c);
  vn_collection_item* now = vn_fb_collection_item_find(c, c->current_id);
  vn_collection_item* before = vn_fb_collection_item_find(c, old_caret);
  if (hit != 0) {
    apply(c, vn_fb_collection_item_of_handle(c, hit), before, static_cast<uint32_t>(wparam), false);
  } else if (message == VNP_WM_KEYDOWN || message == VNP_WM_CHAR) {
    const bool navigation = message == VNP_WM_KEYDOWN && wparam >= VNP_VK_PRIOR && wparam <= VNP_VK_DOWN;
    const bool typed = message == VNP_WM_CHAR && wparam != VNP_VK_SPACE;
    const uint32_t mods = key_modifiers();
    if ((navigation || typed) && now != before && mods != kControl) apply(c, now, before, mods, false);
  } else if (message == VNP_TVM_SELECTITEM && wparam == VNP_TVGN_CARET && r != 0) {
    c->anchor_id = c->current_id;
    const bool already = now != nullptr ? c->selected_count == 1 && now->selected : c->selected_count == 0;
    if (!already) {
      for (uint64_t i = 0; i < c->item_count; i++) c->items[i].selected = 0;
      if (now != nullptr) now->selected = 1;
      c->selected_count = now != nullptr ? 1 : 0;
      vn_fb_collection_multi_notify(c, now != nullptr ? VN_COLL_AX_SELECTED : VN_COLL_AX_INVALIDATED, c->current_id);
    }
  } else if (message == VNP_TVM_DELETEITEM && c->selected_count != count) {
    vn_fb_collection_multi_notify(c, VN_COLL_AX_INVALIDATED, 0);
  }
  return r;
}
