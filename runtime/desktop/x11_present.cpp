// Showing pixels on X: two staging images per window in memory shared with
// the server (or plain requests where it cannot share), the next frame of
// the screen through the Present extension, and reading the root's pixels.
#include <cstdlib>
#include <cstring>

#include "desktop/x11.h"
#include "platform/clock.h"
#include "platform/poll.h"
#include "platform/shared_memory.h"

namespace {

constexpr int64_t kImageWaitMs = 1000;  // a server that takes longer is stuck
constexpr int64_t kFrameWaitMs = 250;   // at least one frame at any rate a screen has

vnp_x11_window* window_of(vnp_win* w) { return static_cast<vnp_x11_window*>(w->backend); }

}  // namespace

// A lost server is asked nothing: only our side of the image goes.
void vnp_x11_image_release(vnp_x11_thread* xt, vnp_x11_image* im) {
  if (im->image == nullptr) return;
  if (im->attached) {
    if (!xt->d.lost.load()) vnp_x.XShmDetach(xt->d.dpy, &im->shm);
    vnp_shared_segment_detach(im->shm.shmaddr);
    im->image->data = nullptr;
  }
  XDestroyImage(im->image);  // frees plain image memory with it
  *im = {};
}

namespace {

// A staging image of the client area's size in memory the server reads
// directly; plain memory when it cannot (a remote server, no MIT-SHM),
// unless only shared memory will do.
bool image_create(vnp_x11_window* xw, vnp_x11_image* im, int width, int height, bool shared_only = false) {
  vnp_x11_display& d = xw->thread->d;
  Visual* visual = xw->argb ? d.argb_visual : DefaultVisual(d.dpy, d.screen);
  const unsigned depth = xw->argb ? 32 : 24;
  *im = {};
  if (d.shm) {
    im->image = vnp_x.XShmCreateImage(d.dpy, visual, depth, ZPixmap, nullptr, &im->shm, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height));
    const int id = im->image != nullptr ? vnp_shared_segment_create(
                                              static_cast<size_t>(im->image->bytes_per_line) * height)
                                        : -1;
    void* at = id >= 0 ? vnp_shared_segment_attach(id) : nullptr;
    if (at != nullptr) {
      im->shm.shmid = id;
      im->shm.shmaddr = im->image->data = static_cast<char*>(at);
      im->shm.readOnly = False;
      vnp_x11_errors_clear();
      vnp_x.XShmAttach(d.dpy, &im->shm);
      vnp_x.XSync(d.dpy, False);
      im->attached = vnp_x11_errors() == 0;
      if (!im->attached) vnp_shared_segment_detach(at);
    }
    // The segment goes once both sides let go of it.
    if (id >= 0) vnp_shared_segment_remove(id);
    if (im->attached) return true;
    if (im->image != nullptr) {
      im->image->data = nullptr;
      XDestroyImage(im->image);
      im->image = nullptr;
    }
    d.shm = false;  // not on this display: plain requests from now on
  }
  if (shared_only) return false;
  char* data = static_cast<char*>(malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4));
  if (data == nullptr) return false;
  im->image = vnp_x.XCreateImage(d.dpy, visual, depth, ZPixmap, 0, data, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 32, width * 4);
  if (im->image == nullptr) free(data);
  return im->image != nullptr;
}

bool images_ready(vnp_x11_window* xw, int width, int height) {
  if (xw->image_w == width && xw->image_h == height && xw->images[0].image != nullptr) return true;
  vnp_x11_images_free(xw);
  for (vnp_x11_image& im : xw->images)
    if (!image_create(xw, &im, width, height)) {
      vnp_x11_images_free(xw);
      return false;
    }
  xw->image_w = width;
  xw->image_h = height;
  return true;
}

bool image_free_to_use(vnp_x11_window* xw, void* im) {
  return !static_cast<vnp_x11_image*>(im)->busy || xw->thread->d.lost.load();
}

// Copies the area from the image into the staging image, stretched
// nearest-neighbour when the sizes differ.  Opaque pixels of a 32-bit
// window get alpha 0xFF, which it shows even under a compositor; a 24-bit
// window ignores the byte, so its rows are plain copies.
void stage(XImage* to, const vnp_rect& a, const uint32_t* pixels, int32_t width, int32_t height, int64_t pitch,
           int32_t cw, int32_t ch, bool alpha, bool argb) {
  const uint32_t opaque = alpha ? 0 : 0xFF000000u;
  const bool same = width == cw && height == ch;
  const size_t row_bytes = static_cast<size_t>(a.right - a.left) * 4;
  for (int32_t y = a.top; y < a.bottom; y++) {
    const int64_t sy = same ? y : int64_t{y} * height / ch;
    const auto* src = reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(pixels) + sy * pitch);
    auto* dst = reinterpret_cast<uint32_t*>(to->data + int64_t{y} * to->bytes_per_line);
    if (same && (alpha || !argb)) {
      memcpy(dst + a.left, src + a.left, row_bytes);
    } else if (same) {
      for (int32_t x = a.left; x < a.right; x++) dst[x] = src[x] | opaque;
    } else {
      for (int32_t x = a.left; x < a.right; x++) dst[x] = src[int64_t{x} * width / cw] | opaque;
    }
  }
}

// One plain request from the caller's pixels, which the request copies, so
// nothing waits for the server and no notice of its completion comes.
bool put_plain(vnp_x11_window* xw, const uint32_t* pixels, int32_t width, int32_t height, const vnp_rect& a,
               int32_t to_y) {
  vnp_x11_display& d = xw->thread->d;
  Visual* visual = xw->argb ? d.argb_visual : DefaultVisual(d.dpy, d.screen);
  XImage* im = vnp_x.XCreateImage(d.dpy, visual, xw->argb ? 32 : 24, ZPixmap, 0,
                                  const_cast<char*>(reinterpret_cast<const char*>(pixels)),
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
  if (im == nullptr) return false;
  if (xw->gc == nullptr) xw->gc = vnp_x.XCreateGC(d.dpy, xw->xid, 0, nullptr);
  vnp_x.XPutImage(d.dpy, xw->xid, xw->gc, im, a.left, a.top, a.left, to_y, static_cast<unsigned>(a.right - a.left),
                  static_cast<unsigned>(a.bottom - a.top));
  im->data = nullptr;  // the caller's
  XDestroyImage(im);
  vnp_x.XFlush(d.dpy);
  return !d.lost.load();
}

}  // namespace

void vnp_x11_images_free(vnp_x11_window* xw) {
  for (vnp_x11_image& im : xw->images) vnp_x11_image_release(xw->thread, &im);
  xw->image_w = xw->image_h = 0;
}

void vnp_x11_image_done(vnp_x11_thread* xt, XEvent* ev) {
  const auto* e = reinterpret_cast<const XShmCompletionEvent*>(ev);
  vnp_x11_window* xw = vnp_x11_find(xt, e->drawable);
  if (xw == nullptr) return;
  for (vnp_x11_image& im : xw->images)
    if (im.attached && im.shm.shmseg == e->shmseg) im.busy = false;
  for (vnp_x11_image& im : xw->surfaces)
    if (im.attached && im.shm.shmseg == e->shmseg) im.busy = false;
}

// Framebuffers of 24-bit windows live in shared memory, so that a 1:1
// present is one request and no copy; 32-bit windows need their alpha
// made opaque on the way, so theirs are plain memory.
uint32_t* vnp_x11_surface_alloc(vnp_win* w, int32_t width, int32_t height) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_display& d = xw->thread->d;
  if (d.lost.load() || !d.shm || xw->argb) return nullptr;
  for (vnp_x11_image& im : xw->surfaces) {
    if (im.image != nullptr) continue;
    if (!image_create(xw, &im, width, height, true)) return nullptr;
    if (im.image->bytes_per_line == width * 4) return reinterpret_cast<uint32_t*>(im.image->data);
    vnp_x11_image_release(xw->thread, &im);
    return nullptr;
  }
  return nullptr;
}

bool vnp_x11_surface_free(vnp_win* w, uint32_t* pixels) {
  vnp_x11_window* xw = window_of(w);
  for (vnp_x11_image& im : xw->surfaces) {
    if (im.image == nullptr || reinterpret_cast<uint32_t*>(im.image->data) != pixels) continue;
    vnp_x11_image_release(xw->thread, &im);
    return true;
  }
  return false;
}

bool vnp_x11_present(vnp_win* w, const uint32_t* pixels, int32_t width, int32_t height, int64_t pitch,
                     const vnp_rect* area, bool alpha, int64_t* handover_us) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_thread* xt = xw->thread;
  vnp_x11_display& d = xt->d;
  if (d.lost.load()) return false;
  // A translucent image needs a compositor; one that left fails the hand-over.
  if (alpha && (!xw->layered || !xt->compositor)) return false;
  vnp_rect c;
  vnp_desk_client_screen(w, &c);
  const int32_t cw = c.right - c.left, ch = c.bottom - c.top;
  if (cw < 1 || ch < 1) return true;
  const vnp_rect a{area->left, area->top, area->right < cw ? area->right : cw, area->bottom < ch ? area->bottom : ch};
  if (a.right <= a.left || a.bottom <= a.top) return true;
  const int32_t to_y = a.top + w->bar;  // the menu bar strip lies above the client area
  // The glass is the overlay's, small and handed over twice a second while
  // idle: as a plain request, no completion notice wakes the program.
  if (alpha && width == cw && height == ch && pitch == int64_t{width} * 4) {
    const int64_t start = vnp_monotonic_ns();
    const bool ok = put_plain(xw, pixels, width, height, a, to_y);
    if (handover_us != nullptr) *handover_us += (vnp_monotonic_ns() - start) / 1000;
    return ok;
  }
  // The framebuffer itself, when the server shares it: one request, waited
  // for, so that the program may draw again as soon as the present returns.
  if (!alpha && width == cw && height == ch && pitch == int64_t{width} * 4) {
    for (vnp_x11_image& im : xw->surfaces) {
      if (im.image == nullptr || reinterpret_cast<const uint32_t*>(im.image->data) != pixels) continue;
      if (xw->gc == nullptr) xw->gc = vnp_x.XCreateGC(d.dpy, xw->xid, 0, nullptr);
      const int64_t start = vnp_monotonic_ns();
      im.busy =
          vnp_x.XShmPutImage(d.dpy, xw->xid, xw->gc, im.image, a.left, a.top, a.left, to_y,
                             static_cast<unsigned>(a.right - a.left), static_cast<unsigned>(a.bottom - a.top), True);
      vnp_x.XFlush(d.dpy);
      const bool done = !im.busy || vnp_x11_wait_until(xt, image_free_to_use, xw, &im, kImageWaitMs);
      if (handover_us != nullptr) *handover_us += (vnp_monotonic_ns() - start) / 1000;
      return done && !d.lost.load();
    }
  }
  if (!images_ready(xw, cw, ch)) return false;
  vnp_x11_image* im = &xw->images[xw->next_image];
  // Only the image about to be written waits for the server to be done.
  if (im->busy && !vnp_x11_wait_until(xt, image_free_to_use, xw, im, kImageWaitMs)) return false;
  if (d.lost.load()) return false;
  stage(im->image, a, pixels, width, height, pitch, cw, ch, alpha, xw->argb);
  if (xw->gc == nullptr) xw->gc = vnp_x.XCreateGC(d.dpy, xw->xid, 0, nullptr);
  const unsigned aw = static_cast<unsigned>(a.right - a.left), ah = static_cast<unsigned>(a.bottom - a.top);
  const int64_t start = vnp_monotonic_ns();
  if (im->attached) {
    im->busy = vnp_x.XShmPutImage(d.dpy, xw->xid, xw->gc, im->image, a.left, a.top, a.left, to_y, aw, ah, True);
  } else {
    vnp_x.XPutImage(d.dpy, xw->xid, xw->gc, im->image, a.left, a.top, a.left, to_y, aw, ah);
  }
  xw->next_image ^= 1;
  vnp_x.XFlush(d.dpy);
  if (handover_us != nullptr) *handover_us += (vnp_monotonic_ns() - start) / 1000;
  return !d.lost.load();
}

// The strip is small and drawn seldom.
bool vnp_x11_bar_present(vnp_win* w, const uint32_t* pixels, int32_t width, int32_t height) {
  vnp_x11_window* xw = window_of(w);
  if (xw->thread->d.lost.load()) return false;
  if (pixels == nullptr) return true;  // the client area takes the room back
  return put_plain(xw, pixels, width, height, {0, 0, width, height}, 0);
}


bool vnp_x11_native(vnp_win* w, vnp_native_window* out) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_display& d = xw->thread->d;
  if (d.lost.load()) return false;
  const Visual* visual = xw->argb ? d.argb_visual : DefaultVisual(d.dpy, d.screen);
  *out = {d.dpy, xw->xid, visual->visualid, xw->obscured};
  return true;
}

int vnp_x11_vsync(vnp_win* w) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_display& d = xw->thread->d;
  if (d.lost.load() || !d.present) return -1;
  xcb_connection_t* c = vnp_x.XGetXCBConnection(d.dpy);
  if (xw->present_events == nullptr) {
    xw->present_eid = vnp_x.xcb_generate_id(c);
    vnp_x.xcb_present_select_input(c, xw->present_eid, static_cast<xcb_window_t>(xw->xid),
                                   XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
    xw->present_events = vnp_x.xcb_register_for_special_xge(c, vnp_x.xcb_present_id, xw->present_eid, nullptr);
    if (xw->present_events == nullptr) return -1;
  }
  // Xlib's requests go first, so the two libraries' requests keep their order.
  vnp_x.XFlush(d.dpy);
  const uint32_t serial = ++xw->present_serial;
  // The next frame: the first count at or after now that divides by one.
  vnp_x.xcb_present_notify_msc(c, static_cast<xcb_window_t>(xw->xid), serial, 0, 1, 0);
  vnp_x.xcb_flush(c);
  const int64_t deadline = vnp_tick_ms() + kFrameWaitMs;
  for (;;) {
    while (xcb_generic_event_t* ev = vnp_x.xcb_poll_for_special_event(c, xw->present_events)) {
      const auto* done = reinterpret_cast<const xcb_present_complete_notify_event_t*>(ev);
      const bool ours = done->event_type == XCB_PRESENT_EVENT_COMPLETE_NOTIFY &&
                        done->kind == XCB_PRESENT_COMPLETE_KIND_NOTIFY_MSC && done->serial == serial;
      free(ev);
      if (ours) return 0;
    }
    const int64_t left = deadline - vnp_tick_ms();
    if (left <= 0 || vnp_x.xcb_connection_has_error(c)) return -1;
    vnp_poll_readable(vnp_x.xcb_get_file_descriptor(c), left);
  }
}

bool vnp_x11_root_read(vnp_x11_display* d, const vnp_rect& r, uint32_t* out) {
  const unsigned w = static_cast<unsigned>(r.right - r.left), h = static_cast<unsigned>(r.bottom - r.top);
  vnp_x11_errors_clear();
  XImage* im = vnp_x.XGetImage(d->dpy, d->root, r.left, r.top, w, h, AllPlanes, ZPixmap);
  if (im == nullptr) return false;
  const bool ok = im->bits_per_pixel == 32;
  if (ok) {
    for (unsigned y = 0; y < h; y++) {
      const auto* src = reinterpret_cast<const uint32_t*>(im->data + int64_t{y} * im->bytes_per_line);
      for (unsigned x = 0; x < w; x++) out[size_t{y} * w + x] = src[x] | 0xFF000000u;
    }
  }
  XDestroyImage(im);
  return ok;
}

namespace {

struct capture {
  const vnp_rect* r;
  uint32_t* out;
  bool ok;
};

void read_root(vnp_x11_display* d, void* arg) {
  auto* c = static_cast<capture*>(arg);
  c->ok = vnp_x11_root_read(d, *c->r, c->out);
}

}  // namespace

bool vnp_x11_screen_capture(const vnp_rect& r, uint32_t* out) {
  capture c{&r, out, false};
  return vnp_x11_shared(read_root, &c) && c.ok;
}
