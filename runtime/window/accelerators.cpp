// Keyboard shortcuts of menu commands: the window's table, replaced whole on
// every change so that a failed change leaves the old one, and its
// translation in the pump into WM_COMMAND code 1.
#include <cstring>

#include "window/window.h"

namespace {

constexpr int32_t kMaxEntries = 128;
// The entry's flags: the key is a virtual key, and the modifiers it needs.
enum : uint8_t { kVirtKey = 0x01, kShift = 0x04, kControl = 0x08, kAlt = 0x10 };

struct modifier_flag {
  int64_t bit;  // of the export's modifiers
  uint8_t flag;
  uint32_t vk;  // the key that holds it
};
constexpr modifier_flag kModifiers[] = {
    {1, kShift, VNP_VK_SHIFT},
    {2, kControl, VNP_VK_CONTROL},
    {4, kAlt, VNP_VK_MENU},
};

}  // namespace

struct vn_accel {
  uint8_t flags;
  uint8_t key;
  uint16_t id;
};

struct vn_accel_table {
  int32_t count;
  vn_accel entries[kMaxEntries];
};

VN_API int64_t vn_fb_menu_shortcut(int64_t id, int64_t key, int64_t modifiers) {
  if (vn_fb_menu_command_state(id) == -1 || key < 0 || key > 254 || modifiers < 0 || modifiers > 7 ||
      (key == 0 && modifiers != 0))
    return -1;
  vn_window* w = vn_fb_current_window();
  vn_accel_table next{};
  if (w->accels != nullptr) next = *w->accels;
  int32_t mine = -1;  // the last entry of this command
  for (int32_t i = 0; i < next.count; i++)
    if (next.entries[i].id == id) mine = i;
  if (key != 0) {
    uint8_t flags = kVirtKey;
    for (const modifier_flag& m : kModifiers)
      if (modifiers & m.bit) flags |= m.flag;
    for (int32_t i = 0; i < next.count; i++)
      if (next.entries[i].id != id && next.entries[i].key == key && next.entries[i].flags == flags) return -1;
    if (mine < 0) {
      if (next.count == kMaxEntries) return -1;
      mine = next.count++;
    }
    next.entries[mine] = {flags, static_cast<uint8_t>(key), static_cast<uint16_t>(id)};
  } else {
    if (mine < 0) return 0;
    next.entries[mine] = next.entries[--next.count];
  }
  vn_accel_table* table = nullptr;
  if (next.count > 0) {
    table = static_cast<vn_accel_table*>(malloc(sizeof(vn_accel_table)));
    if (table == nullptr) return -1;
    *table = next;
  }
  free(w->accels);
  w->accels = table;
  return 0;
}

bool vn_fb_accelerator_translate(const vnp_msg& msg) {
  if (msg.message != VNP_WM_KEYDOWN && msg.message != VNP_WM_SYSKEYDOWN) return false;
  vn_window_state* s = vn_fb_state(false);
  const vnp_hwnd root = vnp_window_root(msg.hwnd);
  if (s == nullptr || root == 0) return false;
  vn_window* w = s->default_window.native == root ? &s->default_window : nullptr;
  for (vn_window* c = s->created; w == nullptr && c != nullptr; c = c->next)
    if (c->native == root) w = c;
  if (w == nullptr || w->accels == nullptr) return false;
  uint8_t flags = kVirtKey;
  for (const modifier_flag& m : kModifiers)
    if (vnp_key_state(m.vk) < 0) flags |= m.flag;
  for (int32_t i = 0; i < w->accels->count; i++) {
    const vn_accel& a = w->accels->entries[i];
    if (a.key != (msg.wparam & 0xFF) || a.flags != flags) continue;
    vnp_send(root, VNP_WM_COMMAND, uint64_t{1} << 16 | a.id, 0);
    return true;
  }
  return false;
}
