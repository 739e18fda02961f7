// The window procedure of the window class and the table that hands each
// message to the part of the window layer that handles it.
#include <algorithm>
#include <cstring>

#include "window/window.h"

namespace {

int64_t on_set_cursor(vn_window*, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if ((lparam & 0xFFFF) != VNP_HTCLIENT) return vnp_default_proc(h, message, wparam, lparam);
  vnp_cursor_set(VNP_CURSOR_ARROW);
  return 1;
}

// The overlay is all caption: dragging anywhere moves it, and it never sees
// client pointer input.
int64_t on_hit_test(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (w->overlay && h == w->native) return VNP_HTCAPTION;
  return vnp_default_proc(h, message, wparam, lparam);
}

// A command names its control in lParam; menus and shortcuts name none.
int64_t on_command(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (lparam == 0) return vn_fb_on_menu_command(w, h, message, wparam, lparam);
  vn_fb_edit_command(static_cast<vnp_hwnd>(lparam), static_cast<uint32_t>(wparam >> 16));
  vn_fb_collection_command(static_cast<vnp_hwnd>(lparam), static_cast<uint32_t>(wparam >> 16));
  return 0;
}

int64_t on_notify(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (!w->open || lparam == 0) return vnp_default_proc(h, message, wparam, lparam);
  return vn_fb_collection_notify(reinterpret_cast<const vnp_nm_header*>(lparam));
}

struct message_entry {
  uint32_t message;
  vn_message_handler handle;  // null: default processing until its part is built
};

// By message number.  The null entries belong to controls and their
// colours and file drop.
constexpr message_entry kMessages[] = {
    {VNP_WM_SIZE, vn_fb_on_size},
    {VNP_WM_SETFOCUS, vn_fb_on_set_focus},
    {VNP_WM_KILLFOCUS, vn_fb_on_focus_lost},
    {VNP_WM_PAINT, vn_fb_on_paint},
    {VNP_WM_CLOSE, vn_fb_on_close},
    {VNP_WM_SYSCOLORCHANGE, vn_fb_on_collection_theme},
    {VNP_WM_SETTINGCHANGE, vn_fb_on_collection_theme},
    {VNP_WM_CANCELMODE, vn_fb_on_focus_lost},
    {VNP_WM_SETCURSOR, on_set_cursor},
    {VNP_WM_GETMINMAXINFO, vn_fb_on_minmax},
    {VNP_WM_DRAWITEM, vn_fb_on_collection_draw_item},
    {VNP_WM_GETOBJECT, nullptr},
    {VNP_WM_NOTIFY, on_notify},
    {VNP_WM_DISPLAYCHANGE, vn_fb_on_display_change},
    {VNP_WM_NCDESTROY, vn_fb_on_nc_destroy},
    {VNP_WM_NCHITTEST, on_hit_test},
    {VNP_WM_NCRBUTTONUP, vn_fb_on_nc_right_up},
    {VNP_WM_KEYDOWN, vn_fb_on_key},
    {VNP_WM_KEYUP, vn_fb_on_key},
    {VNP_WM_CHAR, vn_fb_on_char},
    {VNP_WM_SYSKEYDOWN, vn_fb_on_key},
    {VNP_WM_SYSKEYUP, vn_fb_on_key},
    {VNP_WM_UNICHAR, vn_fb_on_unichar},
    {VNP_WM_IME_STARTCOMPOSITION, vn_fb_on_ime},
    {VNP_WM_IME_ENDCOMPOSITION, vn_fb_on_ime},
    {VNP_WM_IME_COMPOSITION, vn_fb_on_ime},
    {VNP_WM_COMMAND, on_command},
    {VNP_WM_TIMER, vn_fb_on_timer},
    {VNP_WM_CTLCOLORLISTBOX, vn_fb_on_collection_color},
    {VNP_WM_CTLCOLORSTATIC, vn_fb_on_collection_color},
    {VNP_WM_MOUSEMOVE, vn_fb_on_mouse_move},
    {VNP_WM_LBUTTONDOWN, vn_fb_on_button},
    {VNP_WM_LBUTTONUP, vn_fb_on_button},
    {VNP_WM_RBUTTONDOWN, vn_fb_on_button},
    {VNP_WM_RBUTTONUP, vn_fb_on_button},
    {VNP_WM_MBUTTONDOWN, vn_fb_on_button},
    {VNP_WM_MBUTTONUP, vn_fb_on_button},
    {VNP_WM_MOUSEWHEEL, vn_fb_on_wheel},
    {VNP_WM_XBUTTONDOWN, vn_fb_on_button},
    {VNP_WM_XBUTTONUP, vn_fb_on_button},
    {VNP_WM_MOUSEHWHEEL, vn_fb_on_wheel},
    {VNP_WM_PARENTNOTIFY, nullptr},
    {VNP_WM_CAPTURECHANGED, vn_fb_on_capture_changed},
    {VNP_WM_ENTERSIZEMOVE, vn_fb_on_size_move},
    {VNP_WM_EXITSIZEMOVE, vn_fb_on_size_move},
    {VNP_WM_DROPFILES, vn_fb_on_drop_files},
    {VNP_WM_TOUCH, vn_fb_on_touch},
    {VNP_WM_MOUSELEAVE, vn_fb_on_mouse_leave},
    {VNP_WM_DPICHANGED, vn_fb_on_dpi_changed},
    {VNP_WM_THEMECHANGED, vn_fb_on_collection_theme},
    {0x802A, vn_fb_on_tray},  // the tray icon's callback
    {kVnAccessActionMessage, vn_fb_on_access_action},
};

constexpr bool sorted() {
  for (size_t i = 1; i < sizeof(kMessages) / sizeof(kMessages[0]); i++)
    if (kMessages[i - 1].message >= kMessages[i].message) return false;
  return true;
}
static_assert(sorted(), "the message table is searched by halves");

}  // namespace

int64_t vn_fb_handle_message(vn_window* w, vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (vn_fb_taskbar_created(w, hwnd, message)) return 0;
  const message_entry* end = kMessages + sizeof(kMessages) / sizeof(kMessages[0]);
  const message_entry* e =
      std::lower_bound(kMessages, end, message, [](const message_entry& m, uint32_t v) { return m.message < v; });
  if (e != end && e->message == message && e->handle != nullptr) return e->handle(w, hwnd, message, wparam, lparam);
  return vnp_default_proc(hwnd, message, wparam, lparam);
}

int64_t vn_fb_wndproc(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (message == VNP_WM_NCCREATE) {
    const auto* p = reinterpret_cast<const vnp_create_params*>(lparam);
    // Every window of the class has its record; one made without is refused.
    if (p == nullptr || p->param == nullptr || !vnp_window_set_data(hwnd, reinterpret_cast<uintptr_t>(p->param)))
      return 0;
    static_cast<vn_window*>(p->param)->native = hwnd;
  }
  auto* w = reinterpret_cast<vn_window*>(vnp_window_data(hwnd));
  vn_window_state* s = vn_fb_state(false);
  if (w == nullptr || s == nullptr) return vnp_default_proc(hwnd, message, wparam, lparam);
  // For the length of the message its window is the current one, so that
  // everything the handlers do acts on it.
  vn_window* previous = s->selected;
  s->selected = w;
  int64_t r = vn_fb_handle_message(w, hwnd, message, wparam, lparam);
  s->selected = previous;
  if (message == VNP_WM_NCDESTROY) vnp_window_set_data(hwnd, 0);
  return r;
}

int64_t vn_fb_on_nc_destroy(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (h == w->native) {
    vn_fb_event_post(VN_EV_WINDOW, VN_WIN_DESTROYED, 0, 0);
    vn_fb_window_teardown(w);
  }
  return vnp_default_proc(h, message, wparam, lparam);
}

void vn_fb_window_teardown(vn_window* w) {
  if (w->open) {
    vn_window_state* s = vn_fb_state(false);
    if (s != nullptr) s->open_count--;
  }
  w->open = 0;
  vn_fb_shell_teardown(w);
  vn_fb_surface_free(w);
  vn_image_free(&w->glass);
  vn_image_free(&w->glass_source);
  vn_image_free(&w->backdrop);
  vn_image_free(&w->text_scratch);
  vn_fb_font_cache_free(w);
  vn_fb_access_root_release(w);
  vn_fb_gpu_release(w);
  vn_fb_layer_table_free(w);
  vn_image_free(&w->composed);
  vn_fb_color_text_context_free(w);
  vn_fb_drop_clear(w);
  if (w->ui_font != nullptr) vnp_font_close(w->ui_font);
  // Everything up to the owner id goes; the id, the owner and the queued
  // events stay for the program to read.
  static_assert(offsetof(vn_window, owner_id) < offsetof(vn_window, events), "the kept fields come last");
  memset(static_cast<void*>(w), 0, offsetof(vn_window, owner_id));
  w->in_use = 1;
}
