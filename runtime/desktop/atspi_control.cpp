// Native child windows (controls) as objects on the accessibility bus: what
// they are comes from their class, where they are from their window.
#include <cstdlib>
#include <cstring>

#include "desktop/atspi.h"
#include "desktop/backend.h"

namespace {

// AT-SPI's roles for the classes we make; any other child window is a
// filler that only holds what lies inside it.
constexpr uint32_t kRoleFiller = 20;
struct control_class {
  const char* name;
  uint32_t role;
  bool focusable;
  const vnp_atspi_items* items;
};
constexpr control_class kClasses[] = {
    {"LISTBOX", 98, true, &vnp_atspi_list_items},
    {"SysTreeView32", 65, true, &vnp_atspi_tree_items},
    {"STATIC", 29, false, nullptr},
};
struct role_name {
  uint32_t role;
  const char* name;
};
constexpr role_name kRoleNames[] = {{98, "list box"}, {65, "tree"}, {29, "label"}};

const control_class* class_of(const vnp_win* w) {
  for (const control_class& c : kClasses)
    if (w->cls != nullptr && strcmp(w->cls->name, c.name) == 0) return &c;
  return nullptr;
}

vnp_win* live(const vnp_atspi_object& o) {
  vnp_win* w = o.kind == VNP_ATSPI_CONTROL || o.kind == VNP_ATSPI_ITEM ? vnp_desk_find(o.control) : nullptr;
  if (w == nullptr || w->dead || w->parent == nullptr) return nullptr;
  return vnp_desk_top(w)->handle == o.w->hwnd ? w : nullptr;
}

// The children of a window, bottom of the z order first.
vnp_win* child_at(vnp_win* parent, int32_t index) {
  int32_t n = 0;
  for (vnp_win* k = parent->children; k != nullptr; k = k->sibling)
    if (!k->dead) n++;
  int32_t i = n - 1 - index;
  for (vnp_win* k = parent->children; k != nullptr && index >= 0; k = k->sibling)
    if (!k->dead && i-- == 0) return k;
  return nullptr;
}

// Shown when it and every window it lies in are.
bool shown(const vnp_win* w) {
  for (; w != nullptr; w = w->parent)
    if (!w->visible || w->show == VNP_SHOW_MINIMIZED) return false;
  return true;
}

}  // namespace

bool vnp_atspi_control_live(const vnp_atspi_object& o) { return live(o) != nullptr; }

int32_t vnp_atspi_control_count(vnp_hwnd parent) {
  vnp_win* w = vnp_desk_find(parent);
  int32_t n = 0;
  for (vnp_win* k = w != nullptr ? w->children : nullptr; k != nullptr; k = k->sibling)
    if (!k->dead) n++;
  return n;
}

bool vnp_atspi_control_at(vnp_atspi_window* w, vnp_hwnd parent, int32_t index, vnp_atspi_object* out) {
  vnp_win* p = vnp_desk_find(parent);
  vnp_win* k = p != nullptr ? child_at(p, index) : nullptr;
  if (k == nullptr) return false;
  *out = {VNP_ATSPI_CONTROL, w, 0, k->handle};
  return true;
}

vnp_atspi_object vnp_atspi_control_parent(const vnp_atspi_object& o) {
  const vnp_win* w = live(o);
  if (w == nullptr) return {VNP_ATSPI_NONE, nullptr, 0};
  if (w->parent->parent == nullptr) return {VNP_ATSPI_CLIENT, o.w, 0};
  return {VNP_ATSPI_CONTROL, o.w, 0, w->parent->handle};
}

int32_t vnp_atspi_control_index(const vnp_atspi_object& o) {
  const vnp_win* w = live(o);
  if (w == nullptr) return -1;
  int32_t above = 0;  // live siblings above it in the z order
  for (const vnp_win* k = w->parent->children; k != w; k = k->sibling)
    if (!k->dead) above++;
  return vnp_atspi_control_count(w->parent->handle) - 1 - above;
}

uint32_t vnp_atspi_control_role(const vnp_atspi_object& o) {
  const vnp_win* w = live(o);
  const control_class* c = w != nullptr ? class_of(w) : nullptr;
  return c != nullptr ? c->role : kRoleFiller;
}

const char* vnp_atspi_control_role_name(uint32_t role) {
  for (const role_name& r : kRoleNames)
    if (r.role == role) return r.name;
  return nullptr;
}

uint32_t vnp_atspi_control_state(const vnp_atspi_object& o) {
  const vnp_win* w = live(o);
  if (w == nullptr) return 0;
  const control_class* c = class_of(w);
  uint32_t s = 0;
  if (!vnp_window_enabled(w->handle)) s |= VNP_STATE_SYSTEM_UNAVAILABLE;
  if (!shown(w)) s |= VNP_STATE_SYSTEM_INVISIBLE;
  if (c != nullptr && c->focusable) s |= VNP_STATE_SYSTEM_FOCUSABLE;
  if (vnp_focus() == w->handle) s |= VNP_STATE_SYSTEM_FOCUSED;
  return s;
}

// The name the program gave it, else the text of the window that labels
// it, else its title.
char16_t* vnp_atspi_control_name(const vnp_atspi_object& o) {
  const vnp_win* w = live(o);
  if (w == nullptr) return nullptr;
  if (const char16_t* given = vnp_access_window_name(w->handle)) return vnp_u16_copy(given);
  const auto label = static_cast<vnp_hwnd>(vnp_send(w->handle, VNP_WM_GETOBJECT, 0, kVnpAccessLabelObject));
  const vnp_win* l = label != 0 && label != w->handle ? vnp_desk_find(label) : nullptr;
  return vnp_u16_copy(l != nullptr && !l->dead ? l->title : w->title);
}

const vnp_atspi_items* vnp_atspi_control_items(const vnp_atspi_object& o) {
  const vnp_win* w = live(o);
  const control_class* c = w != nullptr ? class_of(w) : nullptr;
  if (c == nullptr) return nullptr;
  // A tree keeping a selection of many items answers for them itself.
  if (c->items == &vnp_atspi_tree_items) {
    const vnp_atspi_collection* k = vnp_atspi_collection_of(w->handle);
    if (k != nullptr && k->selection) return &vnp_atspi_collection_items;
  }
  return c->items;
}

bool vnp_atspi_item_live(const vnp_atspi_object& o) {
  const vnp_atspi_items* items = o.kind == VNP_ATSPI_ITEM ? vnp_atspi_control_items(o) : nullptr;
  return items != nullptr && o.item != 0 && items->live(o.control, o.item);
}

bool vnp_atspi_client_part(vnp_hwnd h, vnp_rect r, vnp_rect* out) {
  vnp_rect client;
  vnp_point origin{0, 0};
  const vnp_win* w = vnp_desk_find(h);
  // Nothing of a hidden control, or of one in a minimised window, shows.
  if (w == nullptr || !shown(w) || !vnp_window_client_rect(h, &client) || !vnp_client_to_screen(h, &origin))
    return false;
  r = {r.left > client.left ? r.left : client.left, r.top > client.top ? r.top : client.top,
       r.right < client.right ? r.right : client.right, r.bottom < client.bottom ? r.bottom : client.bottom};
  if (r.left >= r.right || r.top >= r.bottom) return false;
  *out = {r.left + origin.x, r.top + origin.y, r.right + origin.x, r.bottom + origin.y};
  return true;
}
