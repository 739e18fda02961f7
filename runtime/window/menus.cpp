// The menu bar of an owned window: drop-down groups in creation order,
// their commands and states, and the kind 12 events their commands become.
#include "window/window.h"

namespace {

constexpr int32_t kMaxGroups = kVnMenus - 1;
constexpr int64_t kMaxCommand = 0xEFFF;  // the ids above belong to the desktop's own menus
enum : uint32_t { kFromMenu = 0, kFromAccelerator = 1 };

// A label in UTF-16: strictly converted, non-empty.
char16_t* label_copy(const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  return vn_fb_wide_from_utf8(text);
}

}  // namespace

int32_t vn_fb_menu_command_state(int64_t id) {
  if (!vn_fb_window_owned()) return -1;
  const vn_window* w = vn_fb_current_window();
  if (w->menus[0] == nullptr || id < 1 || id > kMaxCommand) return -1;
  return vnp_menu_state(w->menus[0], static_cast<uint32_t>(id));
}

VN_API int64_t vn_fb_menu_group(int64_t parent, const char* title) {
  if (!vn_fb_window_owned()) return -1;
  vn_window* w = vn_fb_current_window();
  if (parent < 0 || parent > w->group_count || w->group_count >= kMaxGroups) return -1;
  char16_t* wide = label_copy(title);
  if (wide == nullptr) return -1;
  const bool new_bar = w->menus[0] == nullptr;
  vnp_menu* bar = new_bar ? vnp_menu_create() : w->menus[0];
  vnp_menu* group = vnp_menu_create();
  // Appended, the group belongs to its parent; until then it is ours.
  const bool added =
      bar != nullptr && group != nullptr && vnp_menu_append_submenu(parent == 0 ? bar : w->menus[parent], group, wide);
  free(wide);
  if (!added) vnp_menu_destroy(group);
  if (!added || (new_bar && !vnp_window_set_menu(w->native, bar))) {
    if (new_bar) vnp_menu_destroy(bar);
    return -1;
  }
  w->menus[0] = bar;
  w->menus[++w->group_count] = group;
  vnp_window_menu_redraw(w->native);
  return w->group_count;
}

VN_API int64_t vn_fb_menu_item(int64_t group, int64_t id, const char* label) {
  if (!vn_fb_window_owned()) return -1;
  vn_window* w = vn_fb_current_window();
  if (group < 1 || group > w->group_count) return -1;
  if (id == 0 && label == nullptr) return vnp_menu_append_separator(w->menus[group]) ? 0 : -1;
  if (id < 1 || id > kMaxCommand || vn_fb_menu_command_state(id) != -1) return -1;
  char16_t* wide = label_copy(label);
  if (wide == nullptr) return -1;
  const bool ok = vnp_menu_append_item(w->menus[group], static_cast<uint32_t>(id), wide);
  free(wide);
  return ok ? 0 : -1;
}

VN_API int64_t vn_fb_menu_state(int64_t id, int64_t enabled, int64_t checked) {
  if (vn_fb_menu_command_state(id) == -1) return -1;
  uint32_t state = enabled == 0 ? VNP_MF_GRAYED | VNP_MF_DISABLED : 0;
  if (checked != 0) state |= VNP_MF_CHECKED;
  return vnp_menu_set_state(vn_fb_current_window()->menus[0], static_cast<uint32_t>(id), state) ? 0 : -1;
}

VN_API int64_t vn_fb_menu_clear(void) {
  if (!vn_fb_window_owned()) return -1;
  vn_window* w = vn_fb_current_window();
  if (w->menus[0] == nullptr) return 0;
  if (!vnp_window_set_menu(w->native, nullptr)) return -1;
  vnp_menu_destroy(w->menus[0]);
  for (vnp_menu*& m : w->menus) m = nullptr;
  w->group_count = 0;
  free(w->accels);
  w->accels = nullptr;
  return 0;
}

// Commands of items that exist and are enabled, from the bar or a
// shortcut, become events; a shortcut of a disabled item does nothing.
int64_t vn_fb_on_menu_command(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  const uint32_t code = static_cast<uint32_t>(wparam >> 16) & 0xFFFF, id = static_cast<uint32_t>(wparam) & 0xFFFF;
  if (!w->open || lparam != 0 || w->menus[0] == nullptr || (code != kFromMenu && code != kFromAccelerator))
    return vnp_default_proc(h, message, wparam, lparam);
  const int32_t state = vnp_menu_state(w->menus[0], id);
  if (state != -1 && (state & (VNP_MF_GRAYED | VNP_MF_DISABLED | VNP_MF_POPUP)) == 0)
    vn_fb_event_push({VN_EV_MENU, id, 0, 0, 0, 0, code});
  return 0;
}
