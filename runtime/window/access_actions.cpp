// What tools ask a window's tree to do: the check that an action may run,
// value requests waiting for delivery, their delivery as events of kind 14,
// focus and announcements.
#include <cstring>

#include "window/window.h"

namespace {

// Ids arrive as 64-bit values; this bound keeps the narrowing to int32_t before the lookup
// lossless.
constexpr int64_t kMaxId = INT32_MAX;
constexpr int32_t kMaxTextUnits = 1024;
enum : int64_t { kFirstMaskAction = 2, kLastAction = 8 };

// Resolves an id against the tree current at the time of the call, so an id that is no longer in
// it gives null, as do a null root and ids below 1.
const vnp_access_node* current_node(const vn_access_root* r, int64_t id) {
  if (r == nullptr || id < 1 || id > kMaxId) return nullptr;
  const int32_t i = vnp_access_find(r->current, static_cast<int32_t>(id));
  return i >= 0 ? &r->current->nodes[i] : nullptr;
}

}  // namespace

bool vn_fb_access_action_allowed(const vn_access_root* r, int64_t code, int64_t id) {
  if (r == nullptr || r->window == 0 || !vnp_window_visible(r->window) || vnp_window_minimized(r->window) ||
      !vnp_window_enabled(r->window))
    return false;
  const vnp_access_node* n = current_node(r, id);
  // An empty rectangle also refuses the action: left 10 with right 10 fails.
  if (n == nullptr || (n->state & VNP_STATE_SYSTEM_UNAVAILABLE) || n->rect.right <= n->rect.left ||
      n->rect.bottom <= n->rect.top)
    return false;
  if (code == VN_ACCESS_FOCUS) return (n->state & VNP_STATE_SYSTEM_FOCUSABLE) != 0;
  // Code n is bit n - 1 of the node's mask: code 2 tests 2, code 8 tests 128. The range test also
  // keeps the shift between 1 and 7.
  if (code >= kFirstMaskAction && code <= kLastAction) return (n->actions & (1 << (code - 1))) != 0;
  return false;
}

// Node 0 marks a free slot. Once a slot is taken, id and value are written even if the result is
// false, so callers must test the result first.
bool vn_fb_access_take_value_request(vn_access_root* r, int64_t slot, int32_t* id, int64_t* value) {
  if (r == nullptr || slot < 0 || slot >= kVnAccessValueSlots || r->requests[slot].node == 0) return false;
  vn_access_value_request q = r->requests[slot];
  // Emptied before the checks below, so a refused request is used up too and cannot be delivered
  // later.
  r->requests[slot] = {0, 0};
  *id = q.node;
  *value = q.value;
  // A commit since the request may have narrowed the node's range: the
  // program is never handed a value outside the range it described.
  const vnp_access_node* n = current_node(r, q.node);
  if (n == nullptr || q.value < n->minimum || q.value > n->maximum) return false;
  return vn_fb_access_action_allowed(r, VN_ACCESS_SET_VALUE, q.node);
}

// For a value request lparam is a slot number, for other actions the node id.
int64_t vn_fb_on_access_action(vn_window* w, vnp_hwnd, uint32_t, uint64_t wparam, int64_t lparam) {
  vn_access_root* r = w->access;
  if (wparam == VN_ACCESS_SET_VALUE) {
    int32_t id;
    int64_t value;
    // The take comes before the test of w->open, so a closed window's slot is emptied as well.
    if (vn_fb_access_take_value_request(r, lparam, &id, &value) && w->open)
      vn_fb_event_push({VN_EV_ACCESS, VN_ACCESS_SET_VALUE, value, 0, 0, 0, id});
    return 0;
  }
  if (!vn_fb_access_action_allowed(r, static_cast<int64_t>(wparam), lparam)) return 0;
  if (wparam == VN_ACCESS_FOCUS) vnp_focus_set(w->native);
  vn_fb_event_post(VN_EV_ACCESS, static_cast<int32_t>(wparam), 0, lparam);
  return 0;
}

void vn_fb_access_notify_focus(const vn_access_root* r) {
  if (r != nullptr && r->window != 0 && r->current->focused != 0)
    vnp_access_notify(r->window, VNP_EVENT_OBJECT_FOCUS, r->current->focused);
}

// Only focus on the window's own handle is reported; the default procedure runs either way.
int64_t vn_fb_on_set_focus(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (h == w->native) vn_fb_access_notify_focus(w->access);
  return vnp_default_proc(h, message, wparam, lparam);
}

int64_t vn_fb_access_announce_text(vn_access_root* r, int64_t id, const char* text) {
  if (r == nullptr || r->window == 0 || current_node(r, id) == nullptr || text == nullptr || text[0] == '\0') return -1;
  char16_t units[kMaxTextUnits + 1];
  if (vn_fb_utf16_from_utf8(text, strlen(text), units, kMaxTextUnits + 1) < 0) return -1;
  vnp_access_announce(r->window, static_cast<int32_t>(id), units);
  return 0;
}

// A null or empty name is passed on as null, and the name change is notified only once setting it
// succeeded.
int64_t vn_fb_access_set_window_name(vnp_hwnd hwnd, const char* name) {
  if (hwnd == 0) return -1;
  char16_t units[kMaxTextUnits + 1];
  const char16_t* given = nullptr;
  if (name != nullptr && name[0] != '\0') {
    if (vn_fb_utf16_from_utf8(name, strlen(name), units, kMaxTextUnits + 1) < 0) return -1;
    given = units;
  }
  if (!vnp_access_set_window_name(hwnd, given)) return -1;
  vnp_access_notify(hwnd, VNP_EVENT_OBJECT_NAMECHANGE, 0);
  return 0;
}

VN_API int64_t vn_fb_access_announce(int64_t id, const char* text) {
  if (!vn_fb_window_owned()) return -1;
  return vn_fb_access_announce_text(vn_fb_current_window()->access, id, text);
}
