// What a collection adds to its control's behaviour, in the subclass every
// collection control carries (Tab and Enter as events, check-box and
// selection bookkeeping after the control changed), and what its window
// hears from the control (list box commands, tree notices).
#include "window/window.h"

namespace {

// Lists whose selection may have changed after these.
constexpr uint32_t kListSelectionMessages[] = {
    VNP_LB_DELETESTRING, VNP_LB_SELITEMRANGEEX, VNP_LB_RESETCONTENT, VNP_LB_SETSEL,
    VNP_LB_SETCURSEL,    VNP_LB_SELECTSTRING,   VNP_LB_SELITEMRANGE,
};

bool list_selection_message(uint32_t message) {
  for (uint32_t m : kListSelectionMessages)
    if (m == message) return true;
  return false;
}

// Messages multi-selection trees interpret themselves.
constexpr uint32_t kMultiMessages[] = {VNP_WM_KEYDOWN,     VNP_WM_CHAR,    VNP_WM_LBUTTONDOWN, VNP_WM_LBUTTONDBLCLK,
                                       VNP_TVM_DELETEITEM, VNP_TVM_EXPAND, VNP_TVM_SELECTITEM};

bool multi_message(uint32_t message) {
  for (uint32_t m : kMultiMessages)
    if (m == message) return true;
  return false;
}

// Asks the tree which item lies at the client point packed in lparam. The item counts only if the
// hit flags include a wanted bit, so a hit on another part of the same row yields 0.
vnp_tree_item hit_item(vn_collection* c, int64_t lparam, uint32_t wanted) {
  vnp_tv_hit_test ht{{vnp_lparam_x(lparam), vnp_lparam_y(lparam)}, 0, 0};
  const auto item =
      static_cast<vnp_tree_item>(vnp_send(c->control, VNP_TVM_HITTEST, 0, reinterpret_cast<int64_t>(&ht)));
  return (ht.flags & wanted) != 0 ? item : 0;
}

// The item whose check box a message may change.
vnp_tree_item check_candidate(vn_collection* c, uint32_t message, uint64_t wparam, int64_t lparam) {
  switch (message) {
    case VNP_TVM_SETITEMA:
    case VNP_TVM_SETITEMW: {
      const auto* it = reinterpret_cast<const vnp_tv_item*>(lparam);
      // Only a set-item that carries state, and whose state mask reaches the state image bits, can
      // change a check box. Other updates, such as a new text, give 0 and cause no sync.
      return it != nullptr && (it->mask & VNP_TVIF_STATE) != 0 && (it->state_mask & VNP_TVIS_STATEIMAGEMASK) != 0
                 ? it->item
                 : 0;
    }
    case VNP_WM_KEYDOWN:
    case VNP_WM_CHAR:
      return wparam == VNP_VK_SPACE
                 ? static_cast<vnp_tree_item>(vnp_send(c->control, VNP_TVM_GETNEXTITEM, VNP_TVGN_CARET, 0))
                 : 0;
    case VNP_WM_LBUTTONDOWN: return hit_item(c, lparam, VNP_TVHT_ONITEMSTATEICON);
    default: return 0;
  }
}

// Cases that return have dealt with the message completely. Those that break reach the shared
// tail, which notes a check-box candidate, lets the control act, then brings the bookkeeping up to
// date.
int64_t handle(vn_collection* c, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  switch (message) {
    case VNP_WM_SETFOCUS: {
      // A caret that moved meanwhile was told by the bookkeeping already.
      const int32_t caret = c->current_id;
      const int64_t r = vnp_subclass_next(h, message, wparam, lparam);
      if (c->multi && c->current_id == caret) vn_fb_collection_access_event(c, VN_COLL_AX_FOCUS, caret, 0);
      return r;
    }
    case VNP_WM_KEYDOWN:
      if (wparam == VNP_VK_TAB) {
        vn_fb_collection_event(c, VN_COLL_TAB, vn_fb_collection_caret_id(c), 0);
        return 0;
      }
      if (wparam == VNP_VK_RETURN) {
        const int32_t caret = vn_fb_collection_caret_id(c);
        // With no caret item, Enter is still swallowed but raises no event.
        if (caret != 0) vn_fb_collection_event(c, VN_COLL_ACTIVATED, caret, 0);
        return 0;
      }
      break;
    case VNP_WM_CHAR:
      // These are the characters that follow the Tab and Enter presses consumed above. They are
      // dropped too, so the control does not take them as typed input.
      if (wparam == 9 || wparam == 13) return 0;
      break;
    case VNP_WM_GETOBJECT:
      // Every collection is named by its label.
      if (lparam == kVnpAccessLabelObject) return static_cast<int64_t>(c->label);
      if (c->multi || c->checks) return vn_fb_collection_access_root(c, lparam);
      break;
    case VNP_WM_NCDESTROY: {
      // Release comes first, then the control's own teardown, and the memory goes last. The case
      // must return directly, because the tail below would read c after it was freed.
      vn_fb_collection_release(c);
      // The control frees its own state behind the removed subclass.
      const int64_t r = vnp_subclass_next(h, message, wparam, lparam);
      vn_fb_collection_free(c);
      return r;
    }
    default: break;
  }
  // Taken before the message is passed on: handling it may move the caret or scroll the tree, and
  // the lookup would then find a different item.
  const vnp_tree_item candidate = c->checks ? check_candidate(c, message, wparam, lparam) : 0;
  // For these messages the multi-selection handler takes the place of the direct call to the next
  // procedure, and its result becomes the answer.
  const int64_t r = c->multi && multi_message(message) ? vn_fb_collection_multi_proc(c, message, wparam, lparam)
                                                       : vnp_subclass_next(h, message, wparam, lparam);
  if (candidate != 0) vn_fb_collection_check_sync(c, candidate);
  // A list box sends no selection notice for changes made by message, so they are picked up here.
  // Changes made by the user arrive through vn_fb_collection_command.
  if (!c->is_tree && list_selection_message(message)) vn_fb_collection_selection_changed(c);
  return r;
}

}  // namespace

// The data argument is the collection itself. Without it or the thread's window state the message
// goes straight on; otherwise handle runs with the collection's owner as the current window.
int64_t vn_fb_collection_subclass_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam, uintptr_t,
                                       uintptr_t data) {
  auto* c = reinterpret_cast<vn_collection*>(data);
  vn_window_state* s = vn_fb_state(false);
  if (c == nullptr || s == nullptr) return vnp_subclass_next(h, message, wparam, lparam);
  return vn_fb_as_current(s, c->owner, [&] { return handle(c, h, message, wparam, lparam); });
}

// Handles list boxes only. Trees report through vn_fb_collection_notify, so their commands are
// ignored here.
void vn_fb_collection_command(vnp_hwnd control, uint32_t code) {
  vn_collection* c = vn_fb_collection_of_control(control);
  if (c == nullptr || c->is_tree) return;
  if (code == VNP_LBN_SELCHANGE) {
    vn_fb_collection_selection_changed(c);
  } else if (code == VNP_LBN_DBLCLK) {
    const int32_t caret = vn_fb_collection_caret_id(c);
    if (caret != 0) vn_fb_collection_event(c, VN_COLL_ACTIVATED, caret, 0);
  }
}

int64_t vn_fb_collection_notify(const vnp_nm_header* hdr) {
  vn_collection* c = hdr != nullptr ? vn_fb_collection_of_control(hdr->from) : nullptr;
  if (c == nullptr || !c->is_tree) return 0;
  // Every notice starts with the common header, but what follows depends on the code. tv may be
  // read only in cases whose notice really is the tree view structure.
  const auto* tv = reinterpret_cast<const vnp_nm_tree_view*>(hdr);
  switch (hdr->code) {
    case VNP_TVN_DELETEITEMW: {
      vn_collection_item* e = vn_fb_collection_item_find(c, tv->item_old.param);
      if (e == nullptr) return 0;
      // The totals and the anchor are corrected while the entry still holds its old values;
      // cleared first, it would have nothing left to subtract. Its id is carried over into the
      // cleared entry.
      c->checked_count -= e->checked;
      if (e->selected) c->selected_count--;
      if (c->anchor_id == e->id) c->anchor_id = 0;
      *e = {e->id, 0, 0, 0, 0};
      return 0;
    }
    case VNP_TVN_ITEMEXPANDEDW: {
      // While the guard is set, items open and close without any event to the program or to
      // accessibility.
      if (c->expand_guard) return 0;
      const bool expanded = (tv->item_new.state & VNP_TVIS_EXPANDED) != 0;
      vn_fb_collection_event(c, expanded ? VN_COLL_EXPANDED : VN_COLL_COLLAPSED, tv->item_new.param, 0);
      vn_fb_collection_access_event(c, VN_COLL_AX_EXPANDED, tv->item_new.param, expanded);
      return 0;
    }
    case VNP_TVN_SELCHANGEDW: vn_fb_collection_selection_changed(c); return 0;
    case VNP_TVN_ITEMCHANGEDA:
    case VNP_TVN_ITEMCHANGEDW: {
      const auto* ch = reinterpret_cast<const vnp_nm_tv_item_change*>(hdr);
      // The exclusive or leaves just the bits that changed. On Windows a check box going from
      // image 1 to 2 is 0x1000 to 0x2000, which gives 0x3000 and a sync; a change of the selected
      // bit alone is masked to 0.
      if (c->checks && ((ch->state_new ^ ch->state_old) & VNP_TVIS_STATEIMAGEMASK) != 0)
        vn_fb_collection_check_sync(c, ch->item);
      return 0;
    }
    case VNP_NM_CUSTOMDRAW:
      // The const is cast away because the drawing code answers by writing colours and item state
      // into the control's own structure.
      return vn_fb_collection_custom_draw(
          c, const_cast<vnp_nm_tv_custom_draw*>(reinterpret_cast<const vnp_nm_tv_custom_draw*>(hdr)));
    case VNP_NM_DBLCLK: {
      // This notice carries no position, so the cursor is read and converted to client
      // coordinates, then packed the way hit_item expects.
      vnp_point pt{};
      vnp_cursor_pos(&pt);
      vnp_screen_to_client(c->control, &pt);
      const vnp_tree_item hit = hit_item(c, vnp_make_lparam(pt.x, pt.y), VNP_TVHT_ONITEMLABEL);
      const auto caret = static_cast<vnp_tree_item>(vnp_send(c->control, VNP_TVM_GETNEXTITEM, VNP_TVGN_CARET, 0));
      // Activation needs the double click on the label of the caret item. One on the check box,
      // the expand button or empty space does nothing here.
      if (hit != 0 && hit == caret && c->current_id != 0)
        vn_fb_collection_event(c, VN_COLL_ACTIVATED, c->current_id, 0);
      return 0;
    }
    default: return 0;
  }
}
