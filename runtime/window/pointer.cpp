// The pointer: mapping client positions to framebuffer pixels, mouse and
// touch messages, and the vn_mouse_ exports.
#include "window/window.h"

namespace {

// Button messages: the bit each sets or clears.  The extra buttons say
// which one in the high word of wParam.
struct button_bit {
  uint32_t down, up;
  int32_t bit;
};
const button_bit kButtons[] = {
    {VNP_WM_LBUTTONDOWN, VNP_WM_LBUTTONUP, 1},
    {VNP_WM_RBUTTONDOWN, VNP_WM_RBUTTONUP, 2},
    {VNP_WM_MBUTTONDOWN, VNP_WM_MBUTTONUP, 4},
    {VNP_WM_XBUTTONDOWN, VNP_WM_XBUTTONUP, 8},
};

// A client coordinate in framebuffer pixels: -1 left of the client area,
// the framebuffer size at or beyond its far edge, scaled in between.
int32_t map(int32_t v, int32_t client, int32_t frame) {
  // An empty client area has no scale, so this returns 0 before the division below can divide by
  // zero.
  if (client <= 0) return 0;
  if (v < 0) return -1;
  if (v >= client) return frame;
  // The product is taken in 64 bits so that a large coordinate times the frame size cannot
  // overflow. With a client 800 wide and a framebuffer of 400, 799 maps to 399, while 800 was
  // already answered with 400.
  return static_cast<int32_t>(int64_t{v} * frame / client);
}

vnp_rect client_rect(vnp_hwnd h) {
  // Starts zeroed, so if the query writes nothing the sides are 0 and map() answers 0.
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  return c;
}

// Pointer input the desktop made from touch is left to WM_TOUCH while the
// window takes touch.
bool made_from_touch(const vn_window* w) {
  // The shift drops the low seven bits of the message's extra information, so they play no part in
  // the match.
  return w->touch_registered && (vnp_message_extra() >> 7) == kVnpTouchSignature;
}

}  // namespace

// Deltas add up in framebuffer pixels until vn_mouse_read_packet takes them: x going 10, 13, 11
// leaves acc_dx at 3 - 2 = 1. Positions outside the client area are clamped by map(), so moving
// further out adds nothing. The differences must be taken before x and y are overwritten.
void vn_fb_pointer_update(vn_window* w, int32_t client_x, int32_t client_y) {
  const vnp_rect c = client_rect(w->native);
  const int32_t x = map(client_x, c.right, w->width), y = map(client_y, c.bottom, w->height);
  vn_pointer_state& p = w->pointer;
  p.acc_dx += x - p.x;
  p.acc_dy += y - p.y;
  p.x = x;
  p.y = y;
  p.moved = 1;
}

int64_t vn_fb_on_mouse_move(vn_window* w, vnp_hwnd h, uint32_t, uint64_t, int64_t lparam) {
  if (made_from_touch(w)) return 0;
  vn_fb_pointer_update(w, vnp_lparam_x(lparam), vnp_lparam_y(lparam));
  const vn_pointer_state& p = w->pointer;
  // Leave tracking is requested once per entry, and only with the pointer over the framebuffer;
  // vn_fb_on_mouse_leave clears the flag so that the next entry asks again.
  if (!w->tracking && p.x >= 0 && p.x < w->width && p.y >= 0 && p.y < w->height) w->tracking = vnp_track_leave(h);
  vn_fb_event_post(VN_EV_POINTER, 0, vn_fb_modifier_mask(), 0);
  return 0;
}

int64_t vn_fb_on_button(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  const bool extra = message == VNP_WM_XBUTTONDOWN || message == VNP_WM_XBUTTONUP;
  if (made_from_touch(w)) return extra ? 1 : 0;
  bool down = false;
  int32_t bit = 0;
  for (const button_bit& b : kButtons) {
    if (message != b.down && message != b.up) continue;
    down = message == b.down;
    bit = b.bit;
  }
  // The table gives both extra buttons 8; one that is not XBUTTON1 becomes 16 here.
  if (extra && ((wparam >> 16) & 0xFFFF) != VNP_XBUTTON1) bit = 16;
  vn_fb_pointer_update(w, vnp_lparam_x(lparam), vnp_lparam_y(lparam));
  w->pointer.buttons = down ? w->pointer.buttons | bit : w->pointer.buttons & ~bit;
  vn_fb_event_post(VN_EV_BUTTON, 0, vn_fb_modifier_mask(), 0);
  // Capture keeps moves and releases coming while a button is held outside the window, and ends
  // only with the last button. The button bits are updated before the release, so
  // vn_fb_on_capture_changed then finds 0 and does not reset the input.
  if (down)
    vnp_capture_set(h);
  else if (w->pointer.buttons == 0 && vnp_capture() == h)
    vnp_capture_release();
  // Windows expects a nonzero result for a handled extra button message, zero for the others.
  return extra ? 1 : 0;
}

// Wheels carry a screen position.
int64_t vn_fb_on_wheel(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  vnp_point p{vnp_lparam_x(lparam), vnp_lparam_y(lparam)};
  if (vnp_screen_to_client(h, &p)) vn_fb_pointer_update(w, p.x, p.y);
  // The high word is signed: 0xFF88 becomes -120.
  const int64_t delta = static_cast<int16_t>((wparam >> 16) & 0xFFFF);
  const bool horizontal = message == VNP_WM_MOUSEHWHEEL;
  vn_fb_event_post(VN_EV_WHEEL, 0, horizontal ? delta : 0, horizontal ? 0 : delta);
  return 0;
}

int64_t vn_fb_on_mouse_leave(vn_window* w, vnp_hwnd h, uint32_t, uint64_t, int64_t) {
  w->tracking = 0;
  // While a held button keeps the capture, the pointer still belongs to the window and no leave is
  // reported.
  if (w->pointer.buttons != 0 && vnp_capture() == h) return 0;
  // The event carries -1, -1 as its position; the stored pointer position stays as it was.
  vn_fb_event_push({VN_EV_POINTER, 0, -1, -1, w->pointer.buttons, vn_fb_modifier_mask(), 0});
  return 0;
}

int64_t vn_fb_on_capture_changed(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  // Losing the capture with a button still down means its release may go to another window, so the
  // held state is dropped here.
  if (w->pointer.buttons != 0) vn_fb_input_reset();
  return vnp_default_proc(h, message, wparam, lparam);
}

// Touch leaves the pointer alone: each contact is its own event.
int64_t vn_fb_on_touch(vn_window* w, vnp_hwnd h, uint32_t, uint64_t wparam, int64_t lparam) {
  if (!w->open || !w->touch_registered) {
    // Each path closes the touch handle itself, since the message is not passed on to the default
    // procedure.
    vnp_touch_close(lparam);
    return 0;
  }
  const uint32_t count = static_cast<uint32_t>(wparam & 0xFFFF);
  vnp_touch_point points[16];
  // The buffer holds 16 contacts; a message with more is closed without any events.
  if (count >= 1 && count <= 16 && vnp_touch_read(lparam, count, points)) {
    const vnp_rect c = client_rect(h);
    for (uint32_t i = 0; i < count; i++) {
      // Touch positions come in hundredths of a screen pixel: 12345 becomes 123.
      vnp_point p{points[i].x / 100, points[i].y / 100};
      if (!vnp_screen_to_client(h, &p)) continue;
      const int64_t phase = (points[i].flags & VNP_TOUCH_DOWN) ? VN_TOUCH_DOWN
                            : (points[i].flags & VNP_TOUCH_UP) ? VN_TOUCH_UP
                                                               : VN_TOUCH_MOVE;
      vn_fb_event_push(
          {VN_EV_TOUCH, points[i].id, map(p.x, c.right, w->width), map(p.y, c.bottom, w->height), phase, 0, 0});
    }
  }
  vnp_touch_close(lparam);
  return 0;
}

VN_API int64_t vn_mouse_pos_x(void) { return vn_fb_current_window()->pointer.x; }
VN_API int64_t vn_mouse_pos_y(void) { return vn_fb_current_window()->pointer.y; }
VN_API int64_t vn_mouse_buttons(void) { return vn_fb_current_window()->pointer.buttons; }
VN_API int64_t vn_mouse_has_packet(void) { return vn_fb_current_window()->pointer.moved != 0; }
VN_API int64_t vn_mouse_dx(void) { return vn_fb_current_window()->pointer.packet_dx; }
VN_API int64_t vn_mouse_dy(void) { return vn_fb_current_window()->pointer.packet_dy; }

VN_API int64_t vn_mouse_read_packet(void) {
  vn_window* w = vn_fb_current_window();
  if (!vn_fb_writable(w)) return 0;
  vn_pointer_state& p = w->pointer;
  if (!p.moved) {
    // Reading with no movement pending clears the packet, so vn_mouse_dx and vn_mouse_dy do not
    // repeat the last one.
    p.packet_dx = p.packet_dy = 0;
    return 0;
  }
  p.packet_dx = p.acc_dx;
  p.packet_dy = p.acc_dy;
  // Clearing the sums together with the flag starts the next packet from zero.
  p.acc_dx = p.acc_dy = p.moved = 0;
  return 1;
}

VN_API int64_t vn_screen_width(void) {
  int32_t w = 0, h = 0;
  return vnp_screen_size(&w, &h) ? w : 0;
}

VN_API int64_t vn_screen_height(void) {
  int32_t w = 0, h = 0;
  return vnp_screen_size(&w, &h) ? h : 0;
}
