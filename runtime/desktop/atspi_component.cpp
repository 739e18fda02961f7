// Component on the objects of the accessibility bus: where an object lies in
// each kind of coordinates, what lies at a point, and taking the focus or
// scrolling into view.
#include "desktop/atspi_call.h"

namespace vnp_atspi_calls {

// ---- Component ---------------------------------------------------------------------

DBusMessage* get_extents(call& c) {
  uint32_t coord = COORD_SCREEN;
  if (!args(c, DBUS_TYPE_UINT32, &coord)) return error(c, kInvalidArgs, "coordinate type");
  vnp_rect r;
  extents(c.o, coord, &r);
  return reply_with(c, [&](DBusMessageIter* it) {
    DBusMessageIter s;
    vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s);
    put_i(&s, r.left);
    put_i(&s, r.top);
    put_i(&s, r.right - r.left);
    put_i(&s, r.bottom - r.top);
    vnp_dbus.dbus_message_iter_close_container(it, &s);
  });
}

DBusMessage* get_position(call& c) {
  uint32_t coord = COORD_SCREEN;
  if (!args(c, DBUS_TYPE_UINT32, &coord)) return error(c, kInvalidArgs, "coordinate type");
  vnp_rect r;
  extents(c.o, coord, &r);
  return reply_with(c, [&](DBusMessageIter* it) {
    put_i(it, r.left);
    put_i(it, r.top);
  });
}

DBusMessage* get_size(call& c) {
  vnp_rect r;
  extents(c.o, COORD_SCREEN, &r);
  return reply_with(c, [&](DBusMessageIter* it) {
    put_i(it, r.right - r.left);
    put_i(it, r.bottom - r.top);
  });
}

// A point of a coordinate kind on the screen; false when it cannot be placed.
bool screen_point(const call& c, vnp_point* p, uint32_t* coord) {
  int32_t x, y;
  vnp_point origin;
  if (!args(c, DBUS_TYPE_INT32, &x, &y, coord) || !coord_origin(c.o, *coord, &origin)) return false;
  *p = {static_cast<int32_t>(static_cast<int64_t>(x) + origin.x),
        static_cast<int32_t>(static_cast<int64_t>(y) + origin.y)};
  return true;
}

bool inside(const vnp_rect& r, vnp_point p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

DBusMessage* contains(call& c) {
  vnp_point p;
  uint32_t coord;
  vnp_rect r;
  const bool in = screen_point(c, &p, &coord) && screen_extents(c.o, &r) && inside(r, p);
  return reply_with(c, [&](DBusMessageIter* it) { put_b(it, in); });
}

// The deepest object there, a grouping standing in for what it holds only
// when none of that is there; nothing when only the object itself is, but
// for a tree answering for its items, which answers itself.
DBusMessage* get_accessible_at_point(call& c) {
  vnp_point p;
  uint32_t coord;
  vnp_atspi_object hit{};
  bool found = false;
  vnp_rect r;
  if (screen_point(c, &p, &coord)) {
    if (c.o.kind == VNP_ATSPI_FRAME) {
      found = client_screen(c.o.w->hwnd, &r) && inside(r, p);
      hit = {VNP_ATSPI_CLIENT, c.o.w, 0};
    } else if ((c.o.kind == VNP_ATSPI_CLIENT || is_node(c)) && c.o.w->root != nullptr) {
      // Only the tree's own objects are found in the tree.
      const int32_t id = c.o.w->provider->hit_test(c.o.w->root, c.o.id, p);
      found = id > 0 && id != c.o.id;
      hit = vnp_atspi_node(c.o.w, id);
    } else if (c.o.kind == VNP_ATSPI_CONTROL) {
      found = vnp_atspi_collection_at(c.o, p, &hit);
    }
  }
  return reply_with(c, [&](DBusMessageIter* it) { put_ref(c.t, it, found ? &hit : nullptr); });
}

DBusMessage* get_layer(call& c) {
  return reply_with(c,
                    [&](DBusMessageIter* it) { put_u(it, c.o.kind == VNP_ATSPI_FRAME ? LAYER_WINDOW : LAYER_WIDGET); });
}

DBusMessage* get_mdi_z_order(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) {
    int16_t z = 0;
    put(it, DBUS_TYPE_INT16, &z);
  });
}

DBusMessage* get_alpha(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) { put_d(it, 1.0); });
}

// An item focused or scrolled into view by its control, when it offers to.
DBusMessage* item_act(call& c, int32_t action) {
  const vnp_atspi_items* items = vnp_atspi_control_items(c.o);
  return item_answer(c, items != nullptr && items->act != nullptr ? items->act(c.o.control, c.o.item, action) : 0);
}

DBusMessage* scroll_to(call& c) {
  if (c.o.kind == VNP_ATSPI_ITEM) return item_act(c, VNP_ACCESS_ITEM_SCROLL);
  return reply_with(c, [&](DBusMessageIter* it) { put_b(it, false); });
}

DBusMessage* grab_focus(call& c) {
  if (c.o.kind == VNP_ATSPI_ITEM) return item_act(c, VNP_ACCESS_ITEM_FOCUS);
  bool ok = is_node(c) && request(c, c.o.id, kActionFocus);
  // A control takes the focus as a click would give it; a disabled one does not.
  if (c.o.kind == VNP_ATSPI_CONTROL && vnp_window_enabled(c.o.control)) {
    vnp_focus_set(c.o.control);
    ok = vnp_focus() == c.o.control;
  }
  return reply_with(c, [&](DBusMessageIter* it) { put_b(it, ok); });
}

}  // namespace vnp_atspi_calls
