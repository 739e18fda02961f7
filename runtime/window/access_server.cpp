// What a window's tree answers assistive tools: states with the window's
// own, rectangles on the screen, hit testing, and requests to act or to set
// a value, which are posted to the window and delivered later.
#include <cmath>

#include "window/window.h"

namespace {

const vn_access_root* root_of(const void* p) { return static_cast<const vn_access_root*>(p); }

bool rect_empty(const vnp_rect& r) { return r.right <= r.left || r.bottom <= r.top; }
bool inside(const vnp_rect& r, vnp_point p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

const vnp_access_table* tree(const void* p) { return root_of(p)->current; }
const vnp_access_table* previous(const void* p) { return root_of(p)->pending; }

bool window_shown(vnp_hwnd h) { return vnp_window_visible(h) && !vnp_window_minimized(h); }

uint32_t state(const void* p, int32_t id) {
  const vn_access_root* r = root_of(p);
  const vnp_hwnd h = r->window;
  if (h == 0) return 0;
  const uint32_t base = window_shown(h) ? 0 : VNP_STATE_SYSTEM_INVISIBLE;
  const bool focus = vnp_focus() == h;
  const vnp_access_table* t = r->current;
  if (id == 0) return base | VNP_STATE_SYSTEM_FOCUSABLE | (focus && t->focused == 0 ? VNP_STATE_SYSTEM_FOCUSED : 0);
  const int32_t i = vnp_access_find(t, id);
  if (i < 0) return 0;
  const vnp_access_node& n = t->nodes[i];
  uint32_t s = base | static_cast<uint32_t>(n.state);
  if (rect_empty(n.rect)) s |= VNP_STATE_SYSTEM_OFFSCREEN;
  if (focus && t->focused == id) s |= VNP_STATE_SYSTEM_FOCUSED;
  return s;
}

// Logical units scale to the client area, which may be stretched.
bool screen_rect(const void* p, int32_t id, vnp_rect* out) {
  const vn_access_root* r = root_of(p);
  const vnp_hwnd h = r->window;
  const vnp_access_table* t = r->current;
  vnp_rect client;
  vnp_point origin{0, 0};
  if (h == 0 || !window_shown(h) || !vnp_window_client_rect(h, &client) || !vnp_client_to_screen(h, &origin))
    return false;
  if (id == 0) {
    *out = {origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    return true;
  }
  const int32_t i = vnp_access_find(t, id);
  if (i < 0 || rect_empty(t->nodes[i].rect) || t->width <= 0 || t->height <= 0) return false;
  const vnp_rect& n = t->nodes[i].rect;
  *out = {origin.x + vnp_mul_div(n.left, client.right, t->width),
          origin.y + vnp_mul_div(n.top, client.bottom, t->height),
          origin.x + vnp_mul_div(n.right, client.right, t->width),
          origin.y + vnp_mul_div(n.bottom, client.bottom, t->height)};
  return true;
}

// Whether node i lies below the node with id `scope` (0: the client).
bool below(const vnp_access_table* t, int32_t i, int32_t scope) {
  if (scope == 0) return true;
  for (int32_t j = t->nodes[i].parent_slot - 1, steps = 0; j >= 0 && steps < t->count;
       j = t->nodes[j].parent_slot - 1, steps++)
    if (t->nodes[j].id == scope) return true;
  return false;
}

// Later-described nodes lie on top.  A grouping under the point narrows the
// search to what it holds, so a button inside a group wins over the group.
int32_t hit_test(const void* p, int32_t scope, vnp_point at) {
  const vnp_access_table* t = root_of(p)->current;
  vnp_rect r;
  if (scope < 0 || (scope != 0 && vnp_access_find(t, scope) < 0) || !screen_rect(p, scope, &r) || !inside(r, at))
    return -1;
  int32_t group = scope;
  for (int32_t i = t->count - 1; i >= 0; i--) {
    const vnp_access_node& n = t->nodes[i];
    if (!below(t, i, group) || !screen_rect(p, n.id, &r) || !inside(r, at)) continue;
    if (n.role != VNP_ROLE_SYSTEM_GROUPING) return n.id;
    group = n.id;
    i = t->count;  // again from the last node, inside the grouping
  }
  return group;
}

int act(const void* p, int32_t id, int32_t code) {
  const vn_access_root* r = root_of(p);
  if (!vn_fb_access_action_allowed(r, code, id)) return -1;
  return vnp_post(r->window, kVnAccessActionMessage, static_cast<uint64_t>(code), id) ? 0 : -2;
}

// A tool's value must be a whole number inside the node's range, as the
// program's own description stated it.
int set_value(const void* p, int32_t id, double value) {
  auto* r = const_cast<vn_access_root*>(root_of(p));
  const int32_t i = vnp_access_find(r->current, id);
  if (i < 0 || !vn_fb_access_action_allowed(r, VN_ACCESS_SET_VALUE, id) || !std::isfinite(value) ||
      value != std::trunc(value))
    return -1;
  const vnp_access_node& n = r->current->nodes[i];
  // The range lies within +-1e9, so a value outside it is refused before it
  // could overflow the conversion.
  if (value < static_cast<double>(n.minimum) || value > static_cast<double>(n.maximum)) return -1;
  for (int32_t s = 0; s < kVnAccessValueSlots; s++) {
    if (r->requests[s].node != 0) continue;
    r->requests[s] = {id, static_cast<int64_t>(value)};
    if (vnp_post(r->window, kVnAccessActionMessage, VN_ACCESS_SET_VALUE, s)) return 0;
    r->requests[s] = {0, 0};
    return -2;
  }
  return -2;
}

constexpr vnp_access_provider kProvider = {tree, previous, state, screen_rect, hit_test, act, set_value};

}  // namespace

void vn_fb_access_serve(vn_access_root* r) { vnp_access_attach(r->window, r, &kProvider); }
