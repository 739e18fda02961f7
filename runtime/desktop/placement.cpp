// Where windows are: frames, rectangles, moving and sizing, show states.
#include "desktop/backend.h"
#include "desktop/menu.h"

namespace {

// The frame of a captioned, sizable window at 96 DPI: borders and caption.
constexpr int32_t kFrameSide = 8;
// Both sizes scale with vnp_mul_div: at 120 DPI the side becomes 10 and the top 39, rounded from
// 38.75.
constexpr int32_t kFrameTop = 31;

// A child's rectangle is relative to its parent's client area. This and vnp_desk_client_screen
// call each other up the parent chain until a window without a parent, whose rectangle is already
// in screen coordinates.
vnp_rect outer_screen(const vnp_win* w) {
  vnp_rect r = w->rect;
  if (w->parent != nullptr) {
    vnp_rect pc;
    vnp_desk_client_screen(w->parent, &pc);
    r = {r.left + pc.left, r.top + pc.top, r.right + pc.left, r.bottom + pc.top};
  }
  return r;
}

vnp_point client_size(const vnp_win* w) {
  if (w->show == VNP_SHOW_MINIMIZED) return {0, 0};
  int32_t cw = w->rect.right - w->rect.left - w->insets.left - w->insets.right;
  int32_t ch = w->rect.bottom - w->rect.top - w->insets.top - w->insets.bottom;
  // A window smaller than its frame has a client area of zero, never a negative one.
  return {cw > 0 ? cw : 0, ch > 0 ? ch : 0};
}

// A child shows only its clip: the pointer elsewhere goes to its parent.
bool outside_clip(const vnp_win* c, vnp_point p) {
  if (!c->clipped) return false;
  vnp_rect client;
  // The clip is in the child's client coordinates, so it is moved to the screen before the test.
  vnp_desk_client_screen(c, &client);
  return !vnp_rect_contains(
      {client.left + c->clip.left, client.top + c->clip.top, client.left + c->clip.right, client.top + c->clip.bottom},
      p);
}

int32_t size_kind(int32_t show) {
  return show == VNP_SHOW_MINIMIZED   ? VNP_SIZE_MINIMIZED
         : show == VNP_SHOW_MAXIMIZED ? VNP_SIZE_MAXIMIZED
                                      : VNP_SIZE_RESTORED;
}

}  // namespace

void vnp_desk_frame(uint32_t style, uint32_t ex_style, int32_t dpi, vnp_rect* insets) {
  *insets = {};
  // Children and popups have no frame, whatever the backend would say.
  if (style & (VNP_WS_CHILD | VNP_WS_POPUP)) return;
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (b != nullptr && b->frame != nullptr) {
    b->frame(style, ex_style, dpi, insets);
    return;
  }
  int32_t side = vnp_mul_div(kFrameSide, dpi, 96), top = vnp_mul_div(kFrameTop, dpi, 96);
  *insets = {side, top, side, side};
}

// Grows a wanted client rectangle to the outer one. With the built-in frame at 96 DPI, {100, 100,
// 500, 400} becomes {92, 69, 508, 408}. A DPI of zero or less counts as 96.
bool vnp_frame_adjust(vnp_rect* r, uint32_t style, uint32_t ex_style, int32_t dpi) {
  if (r == nullptr || vnp_desk_fails(VNP_CALL_FRAME_ADJUST)) return false;
  vnp_rect in;
  vnp_desk_frame(style, ex_style, dpi > 0 ? dpi : 96, &in);
  *r = {r->left - in.left, r->top - in.top, r->right + in.right, r->bottom + in.bottom};
  return true;
}

void vnp_desk_client_screen(const vnp_win* w, vnp_rect* r) {
  vnp_rect o = outer_screen(w);
  vnp_point s = client_size(w);
  *r = {o.left + w->insets.left, o.top + w->insets.top, o.left + w->insets.left + s.x, o.top + w->insets.top + s.y};
}

// Goes down one level per turn to the innermost visible child under the point. A point on a
// window's own frame lies outside its client area and so ends the search at that window.
vnp_win* vnp_desk_child_at(vnp_win* top, vnp_point p) {
  vnp_win* w = top;
  for (;;) {
    vnp_rect client;
    vnp_desk_client_screen(w, &client);
    if (!vnp_rect_contains(client, p)) return w;
    vnp_win* hit = nullptr;
    // The first match wins, so the list of children runs from front to back.
    for (vnp_win* c = w->children; c != nullptr && hit == nullptr; c = c->sibling)
      if (c->visible && vnp_rect_contains(outer_screen(c), p) && !outside_clip(c, p)) hit = c;
    if (hit == nullptr) return w;
    w = hit;
  }
}

bool vnp_desk_track_limits(vnp_win* w, vnp_rect* r) {
  vnp_minmax mm{};
  // The defaults the window's handler may change: at least the frame itself, and at most a quarter
  // of the integer range, which leaves room for adding a position.
  mm.min_track = {w->insets.left + w->insets.right, w->insets.top + w->insets.bottom};
  mm.max_track = {INT32_MAX / 4, INT32_MAX / 4};
  vnp_desk_call(w, VNP_WM_GETMINMAXINFO, 0, reinterpret_cast<int64_t>(&mm));
  // The handler may have destroyed the window; on false the caller must not go on with it.
  if (w->dead) return false;
  w->min_track = mm.min_track;
  w->max_track = mm.max_track;
  int32_t width = r->right - r->left, height = r->bottom - r->top;
  // With limits of 200 and 800, a width of 900 becomes 800 and one of 150 becomes 200. The top
  // left corner stays where it is.
  width = width > mm.max_track.x ? mm.max_track.x : width < mm.min_track.x ? mm.min_track.x : width;
  height = height > mm.max_track.y ? mm.max_track.y : height < mm.min_track.y ? mm.min_track.y : height;
  r->right = r->left + width;
  r->bottom = r->top + height;
  return true;
}

bool vnp_window_limits_refresh(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || w->parent != nullptr) return false;
  vnp_desk_scope scope(w->thread);
  // A copy, because only the limits are wanted here: the clamped rectangle is dropped and the
  // window keeps its size.
  vnp_rect r = w->rect;
  if (!vnp_desk_track_limits(w, &r)) return false;
  if (w->backend != nullptr) vnp_desk_backend()->window_sync(w);
  return true;
}

// Every change of a window's rectangle or show state in this file ends here. The old size, state
// and client position are taken first, since they decide afterwards which messages are sent.
void vnp_desk_apply_place(vnp_win* w, const vnp_rect& outer, int32_t show, bool tell_backend, const vnp_rect* insets) {
  const vnp_point old_size = client_size(w);
  const int32_t old_show = w->show;
  vnp_rect old_client;
  vnp_desk_client_screen(w, &old_client);
  // Done before and after the change, so that the parent draws both the place left and the place
  // taken.
  vnp_desk_invalidate_in_parent(w);
  if (insets != nullptr) {
    // The desktop's frame; the menu bar strip lies inside it.
    w->insets = *insets;
    w->insets.top += w->bar;
  }
  w->rect = outer;
  w->show = show;
  // Only a normal placement is remembered, so a minimized or maximized window still knows where to
  // return.
  if (show == VNP_SHOW_NORMAL) w->restore = outer;
  vnp_menu_bar_follow_dpi(w);
  if (tell_backend && w->backend != nullptr) vnp_desk_backend()->window_sync(w);
  vnp_desk_invalidate_in_parent(w);
  const vnp_point size = client_size(w);
  vnp_rect client;
  vnp_desk_client_screen(w, &client);
  // The handle is kept because a handler of the messages below may destroy the window; the lookup
  // before the move message finds out.
  const vnp_hwnd h = w->handle;
  // A new show state alone also sends the size message, even when the size is equal.
  if (size.x != old_size.x || size.y != old_size.y || show != old_show) {
    vnp_invalidate(h, nullptr);
    if (size.x != old_size.x) vnp_menu_bar_invalidate(w);
    vnp_send(h, VNP_WM_SIZE, static_cast<uint64_t>(size_kind(show)), vnp_make_lparam(size.x, size.y));
  }
  // Client origins are compared, not outer corners, so a change of the left or top inset counts as
  // a move too. The position sent is in screen coordinates.
  if (vnp_desk_find(h) != nullptr && (client.left != old_client.left || client.top != old_client.top)) {
    vnp_point origin{0, 0};
    vnp_client_to_screen(h, &origin);
    vnp_send(h, VNP_WM_MOVE, 0, vnp_make_lparam(origin.x, origin.y));
  }
}

bool vnp_window_rect(vnp_hwnd hwnd, vnp_rect* r) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || r == nullptr || vnp_desk_fails(VNP_CALL_WINDOW_RECT)) return false;
  *r = outer_screen(w);
  return true;
}

bool vnp_window_client_rect(vnp_hwnd hwnd, vnp_rect* r) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || r == nullptr || vnp_desk_fails(VNP_CALL_CLIENT_RECT)) return false;
  vnp_point s = client_size(w);
  *r = {0, 0, s.x, s.y};
  return true;
}

namespace {

// Moves a point by the client area's origin on the screen, forth or back.
bool by_client_origin(vnp_hwnd hwnd, vnp_point* p, int32_t sign) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || p == nullptr || vnp_desk_fails(VNP_CALL_SCREEN_TO_CLIENT)) return false;
  vnp_rect c;
  vnp_desk_client_screen(w, &c);
  p->x += sign * c.left;
  p->y += sign * c.top;
  return true;
}

}  // namespace

bool vnp_client_to_screen(vnp_hwnd hwnd, vnp_point* p) { return by_client_origin(hwnd, p, 1); }
bool vnp_screen_to_client(vnp_hwnd hwnd, vnp_point* p) { return by_client_origin(hwnd, p, -1); }

// Placing never changes the stacking order or the activation.
bool vnp_window_place(vnp_hwnd hwnd, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || vnp_desk_fails(VNP_CALL_PLACE)) return false;
  vnp_desk_thread* t = w->thread;
  // While minimized or maximized, the rectangle to be edited is the one the window will return to.
  vnp_rect r = w->show == VNP_SHOW_NORMAL ? w->rect : w->restore;
  // The move comes first and keeps the size; sizing then works from the new corner. {10, 10, 110,
  // 60} moved to (50, 20) is {50, 20, 150, 70}, and sized to 200 by 80 it is {50, 20, 250, 100}.
  if (!(flags & VNP_SWP_NOMOVE)) r = {x, y, x + (r.right - r.left), y + (r.bottom - r.top)};
  if (!(flags & VNP_SWP_NOSIZE)) {
    r.right = r.left + (width > 0 ? width : 0);
    r.bottom = r.top + (height > 0 ? height : 0);
  }
  vnp_desk_scope scope(t);
  if (w->show == VNP_SHOW_NORMAL)
    vnp_desk_apply_place(w, r, VNP_SHOW_NORMAL, true);
  else
    w->restore = r;  // shown once the window is restored
  return true;
}

bool vnp_window_place_behind(vnp_hwnd hwnd, vnp_hwnd sibling) {
  vnp_win* w = vnp_desk_find(hwnd);
  vnp_win* s = vnp_desk_find(sibling);
  // Only two different children of the same parent can be reordered.
  if (w == nullptr || s == nullptr || w == s || w->parent == nullptr || w->parent != s->parent) return false;
  // Walking the links rather than the windows lets the first child be taken out like any other.
  // With children A, B, C, placing A behind C gives B, C, A.
  for (vnp_win** p = &w->parent->children; *p != nullptr; p = &(*p)->sibling)
    if (*p == w) {
      *p = w->sibling;
      break;
    }
  w->sibling = s->sibling;
  s->sibling = w;
  vnp_desk_invalidate_in_parent(w);
  return true;
}

bool vnp_window_visible(vnp_hwnd hwnd) {
  for (vnp_win* w = vnp_desk_find(hwnd); w != nullptr; w = w->parent)
    if (!w->visible) return false;
  // The loop also ends at once for an unknown handle, so the window is looked up again before
  // saying yes.
  return hwnd != 0 && vnp_desk_find(hwnd) != nullptr;
}

bool vnp_window_has_children(vnp_hwnd hwnd) {
  const vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr && w->children != nullptr;
}

bool vnp_window_minimized(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr && w->show == VNP_SHOW_MINIMIZED;
}

bool vnp_window_maximized(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr && w->show == VNP_SHOW_MAXIMIZED;
}

// Returns whether the window was visible before, not whether the call worked.
bool vnp_window_show(vnp_hwnd hwnd, int32_t command) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return false;
  const bool was = w->visible;
  if (vnp_desk_fails(VNP_CALL_SHOW) || w->destroying) return was;
  vnp_desk_thread* t = w->thread;
  const bool top = w->parent == nullptr;
  vnp_desk_scope scope(t);
  if (command == VNP_SW_HIDE) {
    if (was) {
      // The message goes out before the flag changes, so its handler still sees the old
      // visibility; showing works the same way.
      vnp_send(hwnd, VNP_WM_SHOWWINDOW, 0, 0);
      vnp_desk_invalidate_in_parent(w);
      w->visible = false;
      if (w->backend != nullptr) vnp_desk_backend()->window_sync(w);
      if (t->active == hwnd) vnp_desk_deactivate(t, hwnd);
    }
  } else {
    if (!was) {
      vnp_send(hwnd, VNP_WM_SHOWWINDOW, 1, 0);
      w->visible = true;
      if (w->backend != nullptr) vnp_desk_backend()->window_sync(w);
      vnp_invalidate(hwnd, nullptr);
    }
    // Commands not named below keep the present state, so a minimized window can be made visible
    // and stay minimized.
    int32_t show = w->show;
    if (command == VNP_SW_MINIMIZE) show = VNP_SHOW_MINIMIZED;
    if (command == VNP_SW_MAXIMIZE) show = VNP_SHOW_MAXIMIZED;
    if (command == VNP_SW_RESTORE || command == VNP_SW_SHOWNORMAL) show = VNP_SHOW_NORMAL;
    // The desktop may have a say (a window manager minimises and maximises).
    const vnp_desktop_backend* b = vnp_desk_backend();
    // The backend's answer replaces the wish; if it is the present state, nothing is placed here.
    if (top && show != w->show && w->backend != nullptr && b->show_state != nullptr) show = b->show_state(w, show);
    if (top && show != w->show) {
      // Restoring uses the remembered rectangle, minimizing keeps the current one and maximizing
      // takes the monitor's work area. If the monitor can't be read, maximizing falls back to the
      // remembered rectangle.
      vnp_rect r = w->restore;
      if (show == VNP_SHOW_MINIMIZED) r = w->rect;
      if (show == VNP_SHOW_MAXIMIZED) {
        vnp_monitor m{};
        if (vnp_monitor_info(vnp_monitor_from_window(hwnd, VNP_MONITOR_NEAREST), &m)) r = m.work;
      }
      vnp_desk_apply_place(w, r, show, true);
    }
    // Placing sends messages whose handlers may destroy the window, so the old pointer can't be
    // used for the activation below.
    w = vnp_desk_find(hwnd);
    if (w != nullptr && top) {
      if (w->show == VNP_SHOW_MINIMIZED) {
        if (t->active == hwnd) vnp_desk_deactivate(t, hwnd);
      } else if (command != VNP_SW_SHOWNOACTIVATE) {
        vnp_desk_activate(t, w, VNP_WA_ACTIVE);
      }
    }
  }
  return was;
}
