// The window's icon in the notification area: shown, changed and removed,
// added again when a new host appears (for the overlay), its clicks turned
// into kind 16 events, and the overlay's own one-item menu.
#include <cstring>

#include "window/window.h"

namespace {

constexpr uint32_t kTrayCallback = 0x802A;
constexpr uint32_t kColorA = 0xA8BDFF, kColorB = 0x6AE6C1;
constexpr int32_t kSmall = 16, kLarge = 32;
constexpr size_t kMaxTextBytes = 4096;
constexpr uint32_t kExit = 1;
constexpr char16_t kExitLabel[] = u"E&xit";

enum : uint32_t { kNinSelect = VNP_NIN_SELECT, kNinKeySelect = VNP_NIN_SELECT + 1 };
enum : int64_t { kCodeSelect = 1, kCodeMiddle = 2, kCodeContext = 3 };

// What the host's notifications become; the left-button release counts only
// from a host that does not select by itself (below version 4).
struct tray_note {
  uint32_t note;
  int64_t code;
  bool old_hosts_only;
};
constexpr tray_note kNotes[] = {
    {VNP_WM_CONTEXTMENU, kCodeContext, false}, {VNP_WM_RBUTTONUP, kCodeContext, false},
    {kNinSelect, kCodeSelect, false},          {kNinKeySelect, kCodeSelect, false},
    {VNP_WM_LBUTTONUP, kCodeSelect, true},     {VNP_WM_MBUTTONUP, kCodeMiddle, false},
};

// Non-null tray_icon pixels mark the icon as present, so clearing them ends that state. The host
// is not told here; a caller with an icon showing removes it there first.
void tray_free(vn_window* w) {
  vn_image_free(&w->tray_icon);
  vn_image_free(&w->tray_icon_large);
  w->tray_version4 = 0;
}

bool image_copy(vn_image* out, const vn_image& in) {
  if (!vn_image_ensure(out, in.width, in.height)) return false;
  memcpy(out->pixels, in.pixels, static_cast<size_t>(in.width) * static_cast<size_t>(in.height) * 4);
  return true;
}

// The tray icon: the window's own pair when it has one, else generated.
bool tray_icon_make(vn_window* w, int32_t style) {
  const bool made = w->small_icon.pixels != nullptr
                        ? image_copy(&w->tray_icon, w->small_icon) && image_copy(&w->tray_icon_large, w->big_icon)
                        : vn_fb_icon_build(&w->tray_icon, kSmall, kColorA, kColorB, style) &&
                              vn_fb_icon_build(&w->tray_icon_large, kLarge, kColorA, kColorB, style);
  // Half a pair is dropped, or the small image alone would make the icon count as present.
  if (!made) tray_free(w);
  return made;
}

bool tray_show(vn_window* w, const char16_t* tip) {
  const vnp_tray_icon icon{kTrayCallback, {{w->tray_icon.pixels, kSmall}, {w->tray_icon_large.pixels, kLarge}}, tip};
  return vnp_tray_set(w->native, &icon);
}

}  // namespace

bool vn_fb_text_valid(const char* text, bool empty_allowed) {
  if (text == nullptr) return false;
  // Scans at most one byte past the limit, enough to tell that a text is too long without reading
  // all of it.
  const size_t n = strnlen(text, kMaxTextBytes + 1);
  if (n == 0) return empty_allowed;
  return n <= kMaxTextBytes && vn_utf8_valid(text, n);
}

// Shows the icon from the stored images and tip, so it can be repeated for a new host. 1 when
// shown, 0 when there is no icon or the host refuses.
int32_t vn_fb_tray_add(vn_window* w) {
  if (w->tray_icon.pixels == nullptr) return 0;
  if (!tray_show(w, w->tray_tip)) return 0;
  // Our hosts report every click with its position, as version 4 does.
  w->tray_version4 = 1;
  return 1;
}

// Adds the icon, changes the tip of one already there, or removes it. 0 on success, -3 without a
// host, -2 for a tip too long to store, -1 for bad arguments or failure.
VN_API int64_t vn_fb_tray(const char* tip, int64_t on) {
  vn_window* w = vn_fb_current_window();
  if (!w->open || (on != 0 && on != 1) || (on == 1 && !vn_fb_text_valid(tip, false))) return -1;
  if (on == 0) {
    // Comes before the release, which clears the pixels this test relies on.
    if (w->tray_icon.pixels != nullptr) vnp_tray_remove(w->native);
    tray_free(w);
    return 0;
  }
  if (!vnp_tray_host()) return -3;
  char16_t* wide = vn_fb_wide_from_utf8(tip);
  if (wide == nullptr) return -1;
  size_t units = 0;
  while (wide[units] != 0) units++;
  // Equality is too long as well, because the NUL needs a unit.
  int64_t result = units >= kVnTrayTip ? -2 : 0;
  if (result == 0 && w->tray_icon.pixels != nullptr) {
    // If the change is refused, the stored tip stays the earlier one, and that is what a later
    // host would be given.
    if (!tray_show(w, wide)) result = -1;
  } else if (result == 0) {
    // Stored ahead of the add, which reads the tip from the window.
    memcpy(w->tray_tip, wide, (units + 1) * sizeof(char16_t));
    if (!tray_icon_make(w, 0) || vn_fb_tray_add(w) == 0) {
      tray_free(w);
      result = -1;
    }
  }
  if (result == 0) memcpy(w->tray_tip, wide, (units + 1) * sizeof(char16_t));
  free(wide);
  return result;
}

void vn_fb_overlay_tray_open(vn_window* w) {
  w->taskbar_created = vnp_message_register("TaskbarCreated");
  // The images are kept even when the add fails, so the taskbar message can add the icon later.
  if (tray_icon_make(w, 1)) vn_fb_tray_add(w);
}

// Zero means no message was registered and matches nothing. True says the message was handled,
// whether or not the add worked.
bool vn_fb_taskbar_created(vn_window* w, vnp_hwnd hwnd, uint32_t message) {
  if (!w->overlay || hwnd != w->native || w->taskbar_created == 0 || message != w->taskbar_created) return false;
  vn_fb_tray_add(w);
  return true;
}

int64_t vn_fb_on_tray(vn_window* w, vnp_hwnd h, uint32_t, uint64_t wparam, int64_t lparam) {
  if (h != w->native || w->tray_icon.pixels == nullptr) return 0;
  uint32_t note;
  vnp_point at{-1, -1};
  // Version 4 packs the note in the low 16 bits of lparam and the icon's number above it, with the
  // position in wparam: 0x0001007B is note 0x7B for icon 1.
  if (w->tray_version4) {
    if (((static_cast<uint64_t>(lparam) >> 16) & 0xFFFF) != 1) return 0;
    note = static_cast<uint32_t>(lparam) & 0xFFFF;
    at = {vnp_lparam_x(static_cast<int64_t>(wparam)), vnp_lparam_y(static_cast<int64_t>(wparam))};
  } else {
    // The older form has the icon's number in wparam and no position, so the cursor is asked; -1,
    // -1 stands for unknown.
    if (wparam != 1) return 0;
    note = static_cast<uint32_t>(lparam);
    if (!vnp_cursor_pos(&at)) at = {-1, -1};
  }
  for (const tray_note& n : kNotes) {
    // Skipping the plain button release under version 4 keeps one click from counting twice, as
    // such a host sends a select of its own.
    if (n.note != note || (n.old_hosts_only && w->tray_version4)) continue;
    if (n.code == kCodeContext && w->overlay) {
      // The overlay opens its menu here instead of queuing an event, and opens none if no position
      // can be found.
      if ((at.x != -1 || at.y != -1) || vnp_cursor_pos(&at)) vn_fb_overlay_context_menu(w, at);
      return 0;
    }
    vn_fb_event_push({VN_EV_TRAY, n.code, at.x, at.y, 0, 0, 0});
    return 0;
  }
  return 0;
}

void vn_fb_overlay_context_menu(vn_window* w, vnp_point at) {
  vnp_menu* menu = vnp_menu_create();
  if (menu == nullptr) return;
  const uint32_t chosen =
      vnp_menu_append_item(menu, kExit, kExitLabel)
          ? vnp_menu_track(menu, VNP_TPM_RETURNCMD | VNP_TPM_NONOTIFY | VNP_TPM_RIGHTBUTTON, at.x, at.y, w->native)
          : 0;
  vnp_menu_destroy(menu);
  // The menu runs its own message loop, during which the window may have closed, hence the second
  // look at open. A dismissed menu gives 0 and does nothing.
  if (chosen == kExit && w->open) vnp_post(w->native, VNP_WM_CLOSE, 0, 0);
}

// Gives the overlay the same menu on a right click in its caption area; everything else gets the
// default handling.
int64_t vn_fb_on_nc_right_up(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (!w->overlay || h != w->native || wparam != VNP_HTCAPTION) return vnp_default_proc(h, message, wparam, lparam);
  vn_fb_overlay_context_menu(w, {vnp_lparam_x(lparam), vnp_lparam_y(lparam)});
  return 0;
}

void vn_fb_shell_teardown(vn_window* w) {
  // The host drops the icon before its images are released.
  if (w->tray_icon.pixels != nullptr) vnp_tray_remove(w->native);
  tray_free(w);
  vn_image_free(&w->big_icon);
  vn_image_free(&w->small_icon);
  if (w->menus[0] != nullptr) {
    // Detached first, so the window does not keep a handle to a destroyed menu.
    vnp_window_set_menu(w->native, nullptr);
    vnp_menu_destroy(w->menus[0]);
  }
  free(w->accels);
}
