// What a collection tells assistive tools.  A tree with check boxes or
// several selected items tells tools of its changes itself, attached when
// the desktop's accessibility service first asks; a multi-selection tree
// answers for its items itself too: tools read and act through the access
// operations only.
#include <cstdlib>

#include "window/window.h"

// The attachment, kept from the first request until the control goes.
struct vn_collection_access {
  vnp_hwnd control;
};

namespace {

// The service hears the collection's event types as they are.
constexpr int32_t kSameTypes[][2] = {
    {VN_COLL_AX_INVALIDATED, VNP_ACCESS_ITEMS_SELECTION}, {VN_COLL_AX_SELECTED, VNP_ACCESS_ITEMS_SELECTED},
    {VN_COLL_AX_ADDED, VNP_ACCESS_ITEMS_ADDED},           {VN_COLL_AX_REMOVED, VNP_ACCESS_ITEMS_REMOVED},
    {VN_COLL_AX_FOCUS, VNP_ACCESS_ITEMS_FOCUS},           {VN_COLL_AX_CHILDREN, VNP_ACCESS_ITEMS_CHILDREN},
    {VN_COLL_AX_EXPANDED, VNP_ACCESS_ITEMS_EXPANDED},     {VN_COLL_AX_TOGGLED, VNP_ACCESS_ITEMS_CHECKED},
};
constexpr bool same_types() {
  for (const auto& t : kSameTypes)
    if (t[0] != t[1]) return false;
  return true;
}
static_assert(same_types(), "event types differ");

vn_collection* of(void* context) { return static_cast<vn_collection*>(context); }

constexpr vnp_access_items_ops kOps = {
    [](void* c, int64_t id) { return vn_collection_access_ops_table.item_handle(of(c), id); },
    [](void* c, int64_t id) { return vn_collection_access_ops_table.is_selected(of(c), id); },
    [](void* c, int64_t* ids, int64_t capacity) {
      return vn_collection_access_ops_table.selected_ids(of(c), ids, capacity);
    },
    [](void* c, int64_t id, int32_t action) { return vn_collection_access_ops_table.action(of(c), id, action); },
};

}  // namespace

int64_t vn_fb_collection_access_root(vn_collection* c, int64_t lparam) {
  if (static_cast<int32_t>(lparam) != kVnpAccessItemsObject) return 0;
  if (c->provider == nullptr) {
    auto* a = static_cast<vn_collection_access*>(calloc(1, sizeof(vn_collection_access)));
    if (a == nullptr || !vnp_access_items_attach(c->control, c, &kOps, c->multi != 0)) {
      free(a);
      return 0;
    }
    a->control = c->control;
    c->provider = a;
  }
  return 1;
}

void vn_fb_collection_access_event(vn_collection* c, int32_t type, int64_t id, int64_t value) {
  if (c->provider != nullptr) vnp_access_items_event(c->control, type, id, value);
}

void vn_fb_collection_access_detach(vn_collection* c) {
  if (c->provider == nullptr) return;
  vnp_access_items_detach(c->provider->control);
  free(c->provider);
  c->provider = nullptr;
}
