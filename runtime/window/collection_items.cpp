// A collection's items: adding and removing them, finding them by id, and
// reading the selection.  Trees keep a table of their items in ascending id
// order; lists keep each row's id as the row's data, and rows are only
// appended, so their ids ascend too.
#include <cstdlib>
#include <cstring>

#include "window/window.h"

namespace {

// Counted in ids for one half of the selection buffer; the allocation is twice as large.
constexpr int32_t kFirstSelectionCapacity = 32;
constexpr uint64_t kFirstItemCapacity = 32;

// Errors and rows without a stored id both give 0, which stands for no item throughout.
int64_t row_id(const vn_collection* c, int64_t row) {
  const int64_t data = vnp_send(c->control, VNP_LB_GETITEMDATA, static_cast<uint64_t>(row), 0);
  return data <= 0 ? 0 : data;
}

vnp_tree_item tree_next(const vn_collection* c, uint32_t code, vnp_tree_item item) {
  return static_cast<vnp_tree_item>(vnp_send(c->control, VNP_TVM_GETNEXTITEM, code, static_cast<int64_t>(item)));
}

// The param is the id that add_to_tree stored with the item. A zero handle or a failed query gives
// 0.
int64_t tree_param(const vn_collection* c, vnp_tree_item item) {
  vnp_tv_item it{};
  it.mask = VNP_TVIF_PARAM;
  it.item = item;
  return item != 0 && vnp_send(c->control, VNP_TVM_GETITEMW, 0, reinterpret_cast<int64_t>(&it)) ? it.param : 0;
}

// Dead entries go; the live ones keep their order.
void compact(vn_collection* c) {
  // Keeping the order matters because vn_fb_collection_item_find searches by halves. Entries move,
  // so pointers into the table taken earlier no longer fit.
  uint64_t n = 0;
  for (uint64_t i = 0; i < c->item_count; i++)
    if (c->items[i].handle != 0) c->items[n++] = c->items[i];
  c->item_count = n;
}

// Makes room for one more entry, dropping dead entries before it grows the table from 32 to 64 and
// so on. A failed realloc leaves the old table and capacity in place. Success may have moved the
// entries, so callers must not keep item pointers across this call.
bool reserve_item(vn_collection* c) {
  if (c->item_count < c->item_capacity) return true;
  compact(c);
  if (c->item_count < c->item_capacity) return true;
  const uint64_t cap = c->item_capacity == 0 ? kFirstItemCapacity : c->item_capacity * 2;
  if (cap > kVnCollectionItems) return false;
  auto* items = static_cast<vn_collection_item*>(realloc(c->items, cap * sizeof(vn_collection_item)));
  if (items == nullptr) return false;
  c->items = items;
  c->item_capacity = cap;
  return true;
}

int64_t add_to_tree(vn_collection* c, int64_t parent, const char16_t* text, int32_t id) {
  // Only the parent's handle is kept, not its table entry, because reserve_item below may move the
  // table.
  vnp_tree_item parent_handle = kVnpTviRoot;
  if (parent != 0) {
    const vn_collection_item* p = vn_fb_collection_item_find(c, parent);
    if (p == nullptr) return -1;
    parent_handle = p->handle;
  }
  // Room is made before the tree view is touched, so once the item is inserted, recording it
  // cannot fail and leave an item without an entry.
  if (!reserve_item(c)) return -1;
  vnp_tv_insert in{};
  in.parent = parent_handle;
  in.after = kVnpTviLast;
  in.item.mask = VNP_TVIF_TEXT | VNP_TVIF_PARAM;
  in.item.text = const_cast<char16_t*>(text);
  in.item.param = id;
  const auto handle =
      static_cast<vnp_tree_item>(vnp_send(c->control, VNP_TVM_INSERTITEMW, 0, reinterpret_cast<int64_t>(&in)));
  if (handle == 0) return -1;
  // The new id is higher than those before it, so appending keeps the table sorted. The item
  // starts with its flags clear.
  c->items[c->item_count++] = {id, handle, 0, 0, 0};
  return id;
}

// Lists are flat, so any parent but 0 is refused.
int64_t add_to_list(vn_collection* c, int64_t parent, const char16_t* text, int32_t id) {
  if (parent != 0 || vnp_send(c->control, VNP_LB_GETCOUNT, 0, 0) >= kVnCollectionRows) return -1;
  const int64_t row = vnp_send(c->control, VNP_LB_ADDSTRING, 0, reinterpret_cast<int64_t>(text));
  if (row < 0) return -1;
  // A row without its id could not be found again and would upset the search in
  // vn_fb_collection_list_index, so it is taken out if the id cannot be stored.
  if (vnp_send(c->control, VNP_LB_SETITEMDATA, static_cast<uint64_t>(row), id) == kVnpLbErr) {
    vnp_send(c->control, VNP_LB_DELETESTRING, static_cast<uint64_t>(row), 0);
    return -1;
  }
  return id;
}

// The extended list's selected ids into the second half of the buffer, in
// row order: their number, or -1.
int32_t list_selected_ids(vn_collection* c) {
  const int64_t n = vnp_send(c->control, VNP_LB_GETSELCOUNT, 0, 0);
  if (n <= 0) return static_cast<int32_t>(n < 0 ? -1 : 0);
  if (n > kVnCollectionRows) return -1;
  // The buffer is two halves of selection_capacity ids: the first holds the selection last
  // reported, the second the one just read. With capacity 32 and 40 rows selected, the capacity
  // becomes 64, the buffer 128 ids, and the fresh half starts at index 64. The reported ids stay
  // at the front through the realloc.
  if (c->selection_capacity < n) {
    int32_t cap = c->selection_capacity == 0 ? kFirstSelectionCapacity : c->selection_capacity;
    while (cap < n) cap *= 2;
    auto* grown = static_cast<int32_t*>(realloc(c->selection, 2 * static_cast<size_t>(cap) * sizeof(int32_t)));
    if (grown == nullptr) return -1;
    c->selection = grown;
    c->selection_capacity = cap;
  }
  int32_t* fresh = c->selection + c->selection_capacity;
  // The control writes row numbers, which the loop below replaces in place with ids. A count that
  // differs from the one asked for is treated as failure.
  if (vnp_send(c->control, VNP_LB_GETSELITEMS, static_cast<uint64_t>(n), reinterpret_cast<int64_t>(fresh)) != n)
    return -1;
  for (int64_t i = 0; i < n; i++) {
    if (fresh[i] < 0) return -1;
    const int64_t id = row_id(c, fresh[i]);
    if (id <= 0) return -1;
    fresh[i] = static_cast<int32_t>(id);
  }
  return static_cast<int32_t>(n);
}

bool ids_out_valid(const int64_t* ids, int64_t capacity) { return capacity >= 0 && (ids != nullptr || capacity == 0); }

}  // namespace

// Finds the first entry whose id is not below the wanted one, then checks it. Among ids 1, 2, 4, 7
// a search for 4 probes index 2, then 1, and ends at 2. Entries with handle 0 still guide the
// search by their id but are not returned. The pointer holds only until the table is compacted or
// grown.
vn_collection_item* vn_fb_collection_item_find(vn_collection* c, int64_t id) {
  uint64_t lo = 0, hi = c->item_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (c->items[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < c->item_count && c->items[lo].id == id && c->items[lo].handle != 0) return &c->items[lo];
  return nullptr;
}

vn_collection_item* vn_fb_collection_item_of_handle(vn_collection* c, vnp_tree_item handle) {
  const int64_t id = tree_param(c, handle);
  return id > 0 ? vn_fb_collection_item_find(c, id) : nullptr;
}

// Halves the range of rows by their stored ids, which works only while rows are appended in id
// order; a sorted list box would break it. An empty list starts with hi at -1 and gives -1 at
// once.
int32_t vn_fb_collection_list_index(const vn_collection* c, int64_t id) {
  int64_t lo = 0, hi = vnp_send(c->control, VNP_LB_GETCOUNT, 0, 0) - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2, at = row_id(c, mid);
    if (at == id) return static_cast<int32_t>(mid);
    if (at < id)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

int32_t vn_fb_collection_current_id(const vn_collection* c) {
  int64_t id = 0;
  if (c->kind == VN_COLL_LIST_EXTENDED) {
    // Asking for a single item yields the topmost selected row, which stands for the whole
    // selection here.
    int32_t row = -1;
    if (vnp_send(c->control, VNP_LB_GETSELITEMS, 1, reinterpret_cast<int64_t>(&row)) == 1 && row >= 0)
      id = row_id(c, row);
  } else if (c->is_tree) {
    id = tree_param(c, tree_next(c, VNP_TVGN_CARET, 0));
  } else {
    const int64_t row = vnp_send(c->control, VNP_LB_GETCURSEL, 0, 0);
    if (row >= 0) id = row_id(c, row);
  }
  return id > 0 && id <= INT32_MAX ? static_cast<int32_t>(id) : 0;
}

// In an extended list the caret can rest on a row that is not selected; that gives 0. Other kinds
// answer from the recorded current_id without asking the control.
int32_t vn_fb_collection_caret_id(const vn_collection* c) {
  if (c->kind != VN_COLL_LIST_EXTENDED) return c->current_id;
  const int64_t row = vnp_send(c->control, VNP_LB_GETCARETINDEX, 0, 0);
  if (row < 0 || vnp_send(c->control, VNP_LB_GETSEL, static_cast<uint64_t>(row), 0) <= 0) return 0;
  return static_cast<int32_t>(row_id(c, row));
}

// Compares the control's state with what was last recorded and reports only a difference, so
// calling it again without a change is harmless. While change_guard is set it does nothing, and
// whoever set the guard calls it afterwards.
void vn_fb_collection_selection_changed(vn_collection* c) {
  if (c->change_guard) return;
  if (c->kind == VN_COLL_LIST_EXTENDED) {
    const int32_t n = list_selected_ids(c);
    const int32_t* fresh = c->selection + c->selection_capacity;
    // Equal counts are not enough: moving from rows 1 and 2 to rows 1 and 3 keeps the count at 2,
    // so the ids are compared too.
    if (n == c->selected_count &&
        (n <= 0 || memcmp(fresh, c->selection, static_cast<size_t>(n) * sizeof(int32_t)) == 0))
      return;
    // The fresh ids become the reported half, against which the next call compares.
    if (n > 0) memcpy(c->selection, fresh, static_cast<size_t>(n) * sizeof(int32_t));
    c->selected_count = n;
    vn_fb_collection_event(c, VN_COLL_SELECTION, n > 0 ? c->selection[0] : 0, n);
    return;
  }
  const int32_t now = vn_fb_collection_current_id(c);
  // In a multi-selection tree the control's selected item is only the caret, so no selection event
  // is raised; tools hear of the move only while the control has the focus.
  if (c->multi) {
    const bool moved = now != c->current_id;
    c->current_id = now;
    if (moved && vnp_focus() == c->control) vn_fb_collection_access_event(c, VN_COLL_AX_FOCUS, now, 0);
    return;
  }
  if (now != c->current_id) vn_fb_collection_event(c, VN_COLL_SELECTED, now, 0);
  c->current_id = now;
}

// Brings one entry in line with the box the tree view shows. Entry and total are updated before
// the events, and an unchanged box raises none.
void vn_fb_collection_check_sync(vn_collection* c, vnp_tree_item handle) {
  vnp_tv_item it{};
  it.mask = VNP_TVIF_STATE | VNP_TVIF_PARAM;
  it.item = handle;
  it.state_mask = VNP_TVIS_STATEIMAGEMASK;
  if (handle == 0 || !vnp_send(c->control, VNP_TVM_GETITEMW, 0, reinterpret_cast<int64_t>(&it))) return;
  vn_collection_item* e = vn_fb_collection_item_find(c, it.param);
  if (e == nullptr) return;
  // The state image index sits from bit 12 up, and 2 is the checked box: state 0x2000 shifted by
  // 12 gives 2, while 0x1000 gives 1, unchecked.
  const uint8_t checked = (it.state & VNP_TVIS_STATEIMAGEMASK) >> 12 == 2;
  if (checked == e->checked) return;
  e->checked = checked;
  c->checked_count += checked ? 1 : -1;
  vn_fb_collection_event(c, VN_COLL_CHECKED, e->id, checked);
  vn_fb_collection_access_event(c, VN_COLL_AX_TOGGLED, e->id, checked);
}

int64_t vn_fb_collection_expand_item(vn_collection* c, vn_collection_item* e, bool expand) {
  // An item without children cannot be expanded or collapsed, so it fails like an unknown one. An
  // item already in the wanted state succeeds below without events.
  if (e == nullptr || tree_next(c, VNP_TVGN_CHILD, e->handle) == 0) return -1;
  const bool now = vnp_send(c->control, VNP_TVM_GETITEMSTATE, e->handle, VNP_TVIS_EXPANDED) != 0;
  if (now == expand) return 0;
  const int32_t id = e->id;
  // The guard is up only while the message runs; the events follow here, after success, using the
  // id copied beforehand.
  c->expand_guard = 1;
  const int64_t ok =
      vnp_send(c->control, VNP_TVM_EXPAND, expand ? VNP_TVE_EXPAND : VNP_TVE_COLLAPSE, static_cast<int64_t>(e->handle));
  c->expand_guard = 0;
  if (!ok) return -1;
  vn_fb_collection_event(c, expand ? VN_COLL_EXPANDED : VN_COLL_COLLAPSED, id, 0);
  vn_fb_collection_access_event(c, VN_COLL_AX_EXPANDED, id, expand);
  return 0;
}

// Makes one item the whole selection, or clears it with id 0. An extended list gets its answer
// from the messages; the other kinds succeed only if the recorded current id ends up as the one
// asked for.
int64_t vn_fb_collection_select_item(vn_collection* c, int64_t id) {
  if (c->is_tree) {
    vn_collection_item* e = nullptr;
    if (id != 0 && (e = vn_fb_collection_item_find(c, id)) == nullptr) return -1;
    // Only multi-selection trees need the guard: without it vn_fb_collection_multi_proc would
    // handle this message as a selection of its own and report it before the code below does.
    c->change_guard = c->multi;
    const int64_t ok =
        vnp_send(c->control, VNP_TVM_SELECTITEM, VNP_TVGN_CARET, e != nullptr ? static_cast<int64_t>(e->handle) : 0);
    c->change_guard = 0;
    if (!ok) return -1;
    if (c->multi) {
      c->anchor_id = static_cast<int32_t>(id);
      // The entry is looked up again, since the pointer from before the message may no longer fit
      // the table.
      e = id != 0 ? vn_fb_collection_item_find(c, id) : nullptr;
      // An item that is already the only one selected, or a selection already empty, is left
      // without a report.
      const bool already = e != nullptr ? c->selected_count == 1 && e->selected : c->selected_count == 0;
      if (!already) {
        for (uint64_t i = 0; i < c->item_count; i++) c->items[i].selected = 0;
        if (e != nullptr) e->selected = 1;
        c->selected_count = e != nullptr ? 1 : 0;
        vn_fb_collection_multi_notify(c, e != nullptr ? VN_COLL_AX_SELECTED : VN_COLL_AX_INVALIDATED, id);
      }
    }
  } else {
    int32_t row = -1;
    if (id != 0 && (row = vn_fb_collection_list_index(c, id)) < 0) return -1;
    if (c->kind == VN_COLL_LIST_EXTENDED) {
      // The row is already the whole selection, so clearing and setting it again is avoided.
      if (id != 0 && vnp_send(c->control, VNP_LB_GETSELCOUNT, 0, 0) == 1 &&
          vnp_send(c->control, VNP_LB_GETSEL, static_cast<uint64_t>(row), 0) > 0)
        return 0;
      c->change_guard = 1;
      // Row -1 addresses all rows. The guard spans clearing and selecting, so the empty state in
      // between is not reported and the call after it compares only the final selection.
      bool failed = vnp_send(c->control, VNP_LB_SETSEL, 0, -1) == kVnpLbErr;
      if (id != 0) {
        failed |= vnp_send(c->control, VNP_LB_SETSEL, 1, row) == kVnpLbErr;
        vnp_send(c->control, VNP_LB_SETCARETINDEX, static_cast<uint64_t>(row), 0);
      }
      c->change_guard = 0;
      vn_fb_collection_selection_changed(c);
      return failed ? -1 : 0;
    }
    // Row -1 clears the selection, and the list box answers that with its error value even on
    // success. The result is therefore ignored and the current id is checked at the end.
    vnp_send(c->control, VNP_LB_SETCURSEL, static_cast<uint64_t>(static_cast<int64_t>(row)), 0);
  }
  vn_fb_collection_selection_changed(c);
  return c->current_id == id ? 0 : -1;
}

// Relies on the ascending table: the first live selected entry has the lowest id.
int64_t vn_fb_collection_lowest_selected(const vn_collection* c) {
  for (uint64_t i = 0; i < c->item_count; i++)
    if (c->items[i].handle != 0 && c->items[i].selected) return c->items[i].id;
  return 0;
}

// Returns the new item's id, or -1 for empty or unconvertible text, a negative or unknown parent,
// or used-up ids.
VN_API int64_t vn_fb_collection_add(int64_t id, int64_t parent, const char* text) {
  vn_collection* c = vn_fb_collection_find(id);
  char16_t wide[kVnCollectionText + 1];
  if (c == nullptr || parent < 0 || c->last_item_id == INT32_MAX || text == nullptr || text[0] == 0 ||
      vn_fb_utf16_from_utf8(text, strlen(text), wide, kVnCollectionText + 1) < 0)
    return -1;
  const int32_t item = c->last_item_id + 1;
  const int64_t r = c->is_tree ? add_to_tree(c, parent, wide, item) : add_to_list(c, parent, wide, item);
  if (r < 0) return -1;
  // Advanced only after success, so a failed add uses up no id. Removal does not lower it, which
  // keeps later ids above earlier ones.
  c->last_item_id = item;
  vn_fb_collection_access_event(c, VN_COLL_AX_CHILDREN, parent, 0);
  return item;
}

// Item 0 removes everything. For one tree item the entry stays in the table until compact drops
// it.
VN_API int64_t vn_fb_collection_remove(int64_t id, int64_t item) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr || item < 0) return -1;
  if (!c->is_tree) {
    if (item == 0) return vnp_send(c->control, VNP_LB_RESETCONTENT, 0, 0) == kVnpLbErr ? -1 : 0;
    const int32_t row = vn_fb_collection_list_index(c, item);
    if (row < 0) return -1;
    return vnp_send(c->control, VNP_LB_DELETESTRING, static_cast<uint64_t>(row), 0) == kVnpLbErr ? -1 : 0;
  }
  vnp_tree_item handle = kVnpTviRoot;
  if (item != 0) {
    const vn_collection_item* e = vn_fb_collection_item_find(c, item);
    if (e == nullptr) return -1;
    handle = e->handle;
  }
  int64_t parent = 0;
  // The parent must be read before the deletion, when the handle still leads to it. It is needed
  // only if tools are attached; 0 stands for the root.
  if (c->provider != nullptr && item != 0) parent = tree_param(c, tree_next(c, VNP_TVGN_PARENT, handle));
  const int32_t checked = c->checked_count;
  if (!vnp_send(c->control, VNP_TVM_DELETEITEM, 0, static_cast<int64_t>(handle))) return -1;
  if (item == 0) c->item_count = 0;
  vn_fb_collection_selection_changed(c);
  // If checked items went too, one event with item 0 carries the new total.
  if (c->checked_count != checked) vn_fb_collection_event(c, VN_COLL_CHECKED, 0, c->checked_count);
  vn_fb_collection_access_event(c, VN_COLL_AX_CHILDREN, parent, 0);
  return 0;
}

VN_API int64_t vn_fb_collection_select(int64_t id, int64_t item) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr || item < 0 || item > INT32_MAX) return -1;
  return vn_fb_collection_select_item(c, item);
}

VN_API int64_t vn_fb_collection_selected(int64_t id) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr) return -1;
  return c->multi ? vn_fb_collection_lowest_selected(c) : vn_fb_collection_current_id(c);
}

// Returns the full number selected, which may exceed the capacity, so a caller can ask with
// capacity 0 first and then bring a large enough buffer.
VN_API int64_t vn_fb_collection_selection(int64_t id, int64_t* ids, int64_t capacity) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr || !ids_out_valid(ids, capacity)) return -1;
  if (c->multi) {
    int64_t n = 0;
    for (uint64_t i = 0; i < c->item_count && n < capacity && n < c->selected_count; i++)
      if (c->items[i].handle != 0 && c->items[i].selected) ids[n++] = c->items[i].id;
    return c->selected_count;
  }
  if (c->kind == VN_COLL_LIST_EXTENDED) {
    if (capacity == 0) return vnp_send(c->control, VNP_LB_GETSELCOUNT, 0, 0);
    const int32_t n = list_selected_ids(c);
    // Copied from the fresh half. The reported half stays untouched, so reading the selection does
    // not hide a change from vn_fb_collection_selection_changed.
    for (int32_t i = 0; i < n && i < capacity; i++) ids[i] = c->selection[c->selection_capacity + i];
    return n;
  }
  const int32_t current = vn_fb_collection_current_id(c);
  if (current != 0 && capacity >= 1) ids[0] = current;
  return current != 0 ? 1 : 0;
}

// Changes one item and leaves the others alone, which only multi-selection trees and extended
// lists allow. An item already as wanted gives 0 without an event.
VN_API int64_t vn_fb_collection_set_selected(int64_t id, int64_t item, int64_t flag) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr || item < 1 || (flag != 0 && flag != 1)) return -1;
  if (c->multi) {
    vn_collection_item* e = vn_fb_collection_item_find(c, item);
    if (e == nullptr) return -1;
    if (e->selected != flag) {
      e->selected = static_cast<uint8_t>(flag);
      c->selected_count += flag != 0 ? 1 : -1;
      vn_fb_collection_multi_notify(c, flag != 0 ? VN_COLL_AX_ADDED : VN_COLL_AX_REMOVED, item);
    }
    return 0;
  }
  if (c->kind != VN_COLL_LIST_EXTENDED) return -1;
  const int32_t row = vn_fb_collection_list_index(c, item);
  if (row < 0) return -1;
  const int64_t now = vnp_send(c->control, VNP_LB_GETSEL, static_cast<uint64_t>(row), 0);
  if (now == kVnpLbErr) return -1;
  if ((now > 0) == (flag != 0)) return 0;
  return vnp_send(c->control, VNP_LB_SETSEL, static_cast<uint64_t>(flag), row) == kVnpLbErr ? -1 : 0;
}

VN_API int64_t vn_fb_collection_checked(int64_t id, int64_t* ids, int64_t capacity) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr || !c->checks || !ids_out_valid(ids, capacity)) return -1;
  int64_t n = 0;
  for (uint64_t i = 0; i < c->item_count && n < capacity && n < c->checked_count; i++)
    if (c->items[i].handle != 0 && c->items[i].checked) ids[n++] = c->items[i].id;
  return c->checked_count;
}

// Only the tree view is told; the table's own flag is not written here. Success requires that flag
// to have followed, as vn_fb_collection_check_sync makes it do, which is why the entry is looked
// up again and compared after the message.
VN_API int64_t vn_fb_collection_set_checked(int64_t id, int64_t item, int64_t flag) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr || !c->checks || (flag != 0 && flag != 1)) return -1;
  vn_collection_item* e = vn_fb_collection_item_find(c, item);
  if (e == nullptr) return -1;
  if (e->checked == flag) return 0;
  vnp_tv_item it{};
  it.mask = VNP_TVIF_STATE;
  it.item = e->handle;
  // Image 2 is the checked box and 1 the empty one, giving 0x2000 or 0x1000. Index 0 would show no
  // box.
  it.state = (flag != 0 ? 2u : 1u) << 12;
  it.state_mask = VNP_TVIS_STATEIMAGEMASK;
  const int64_t ok = vnp_send(c->control, VNP_TVM_SETITEMW, 0, reinterpret_cast<int64_t>(&it));
  e = vn_fb_collection_item_find(c, item);
  return ok && e != nullptr && e->checked == flag ? 0 : -1;
}

VN_API int64_t vn_fb_collection_expand(int64_t id, int64_t item, int64_t flag) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr || !c->is_tree || (flag != 0 && flag != 1)) return -1;
  // An unknown item arrives as null, which vn_fb_collection_expand_item turns into -1.
  return vn_fb_collection_expand_item(c, vn_fb_collection_item_find(c, item), flag != 0);
}
