// vn-sanitize: address
// Files dropped from another program on a real X server: a drag source of
// the test's own (a connection and thread of its own speaking XDND 5)
// drops lists of file URIs with spaces, escapes and host names; a drop
// without files, a drag without a list and a window that takes no drops
// are all finished without anything reaching the program.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "window/x11_fixture.h"
#include "window_fixture.h"

using namespace vn_x11_test;
using vn_window_test::drain;
using vn_window_test::Event;
using vn_window_test::of_kind;

namespace {

enum source_atom { AWARE, ENTER, POSITION, STATUS, DROP, FINISHED, SELECTION, COPY, URI_LIST, TEXT, COUNT };

// What the drag source saw of the target.
struct drag_result {
  bool status = false, accepted = false, finished = false, succeeded = false;
  long version = 0;  // of the target's XdndAware, 0 without it
};

// Drags `list` (offered as text/uri-list, or as plain text only) over the
// window, drops it and waits for the target to finish; then wakes the
// window's thread.
class DragSource {
 public:
  drag_result run(Window target, const std::string& list, bool offer_uri_list, std::atomic<bool>* done) {
    drag_result r;
    Display* dpy = vnp_x.XOpenDisplay(nullptr);
    if (dpy == nullptr) {
      *done = true;
      return r;
    }
    const char* names[COUNT] = {"XdndAware",    "XdndEnter",     "XdndPosition",   "XdndStatus",    "XdndDrop",
                                "XdndFinished", "XdndSelection", "XdndActionCopy", "text/uri-list", "text/plain"};
    vnp_x.XInternAtoms(dpy, const_cast<char**>(names), COUNT, False, atoms_);
    const Window source =
        vnp_x.XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    xlib().XSetSelectionOwner(dpy, atoms_[SELECTION], source, CurrentTime);
    long aware = 0;
    {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      if (vnp_x.XGetWindowProperty(dpy, target, atoms_[AWARE], 0, 1, False, XA_ATOM, &type, &format, &n, &after,
                                   &data) == Success &&
          n == 1)
        aware = *reinterpret_cast<long*>(data);
      if (data != nullptr) vnp_x.XFree(data);
    }
    r.version = aware;
    const long types[3] = {offer_uri_list ? static_cast<long>(atoms_[URI_LIST]) : 0, static_cast<long>(atoms_[TEXT]),
                           0};
    send(dpy, target, ENTER, source, 5L << 24, types[0], types[1], types[2]);
    send(dpy, target, POSITION, source, 0, 10L << 16 | 10, CurrentTime, static_cast<long>(atoms_[COPY]));
    // Without XdndAware no status comes: the drop follows at once.
    bool dropped = aware == 0;
    if (dropped) send(dpy, target, DROP, source, 0, CurrentTime, 0, 0);
    const int64_t deadline = vnp_tick_ms() + kPatienceMs;
    XEvent ev;
    while (!r.finished && aware != 0 && next_event(dpy, deadline, &ev)) {
      if (ev.type == ClientMessage && ev.xclient.message_type == atoms_[STATUS]) {
        r.status = true;
        r.accepted = (ev.xclient.data.l[1] & 1) != 0;
        if (!dropped) send(dpy, target, DROP, source, 0, CurrentTime, 0, 0);
        dropped = true;
      } else if (ev.type == ClientMessage && ev.xclient.message_type == atoms_[FINISHED]) {
        r.finished = true;
        r.succeeded = (ev.xclient.data.l[1] & 1) != 0;
      } else if (ev.type == SelectionRequest) {
        const XSelectionRequestEvent& q = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = q.requestor;
        reply.xselection.selection = q.selection;
        reply.xselection.target = q.target;
        if (q.target == atoms_[URI_LIST] && offer_uri_list) {
          vnp_x.XChangeProperty(dpy, q.requestor, q.property, q.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.xselection.property = q.property;
        }
        vnp_x.XSendEvent(dpy, q.requestor, False, NoEventMask, &reply);
      }
    }
    // The window's thread may be asleep with nothing more to hear: an
    // exposure wakes it, once it can see that the drag is over.
    *done = true;
    XEvent expose{};
    expose.xexpose.type = Expose;
    expose.xexpose.window = target;
    expose.xexpose.width = expose.xexpose.height = 1;
    vnp_x.XSendEvent(dpy, target, False, NoEventMask, &expose);
    vnp_x.XFlush(dpy);
    vnp_x.XDestroyWindow(dpy, source);
    vnp_x.XCloseDisplay(dpy);
    return r;
  }

 private:
  void send(Display* dpy, Window to, int type, Window source, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = to;
    ev.xclient.message_type = atoms_[type];
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(source);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    vnp_x.XSendEvent(dpy, to, False, NoEventMask, &ev);
    vnp_x.XFlush(dpy);
  }

  Atom atoms_[COUNT] = {};
};

class X11Drop : public X11 {
 protected:
  void SetUp() override {
    X11::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Drops", 200, 100), 0);
    vn_fb_pump_events();
    drain();
  }

  // One drag while the window's loop runs.
  drag_result drag(const std::string& list, bool offer_uri_list = true) {
    std::atomic<bool> done{false};
    drag_result r;
    const Window target = xid_of_current();
    std::thread source([&] { r = DragSource().run(target, list, offer_uri_list, &done); });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    source.join();
    vn_fb_pump_events();
    return r;
  }

  std::vector<std::string> read_all() {
    std::vector<std::string> paths;
    char buf[256];
    int64_t n;
    while ((n = vn_fb_drop_read(buf, sizeof buf)) > 0) paths.emplace_back(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    return paths;
  }
};

}  // namespace

TEST_F(X11Drop, FilesWithSpacesAndEscapesArriveInOrderAsOneDrop) {
  ASSERT_EQ(vn_fb_drop_enable(1), 0);
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  const std::string list = std::string("file:///tmp/a%20b.txt\r\n") + "# a comment\r\n" +
                           "file://localhost/tmp/caf%C3%A9\r\n" + "http://example.com/skipped\r\n" + "file://" + host +
                           "/x/100%25 sure\r\n" + "file://elsewhere/not/ours\r\n" + "file:///nul%00refused\r\n";
  const drag_result r = drag(list);
  EXPECT_EQ(r.version, 5);
  EXPECT_TRUE(r.status && r.accepted);
  EXPECT_TRUE(r.finished && r.succeeded);
  EXPECT_EQ(of_kind(drain(), 13), (std::vector<Event>{{13, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(read_all(), (std::vector<std::string>{"/tmp/a b.txt", "/tmp/caf\xC3\xA9", "/x/100% sure"}));
}

TEST_F(X11Drop, WhatHoldsNoFilesIsFinishedAndIgnored) {
  ASSERT_EQ(vn_fb_drop_enable(1), 0);
  struct drag_case {
    const char* name;
    std::string list;
    bool offer_uri_list, accepted;
  };
  const drag_case cases[] = {
      {"no file URIs", "http://example.com/a\r\nfile://elsewhere/b\r\n", true, true},
      {"an empty list", "", true, true},
      {"no list offered", "", false, false},
  };
  for (const drag_case& c : cases) {
    const drag_result r = drag(c.list, c.offer_uri_list);
    EXPECT_EQ(r.accepted, c.accepted) << c.name;
    EXPECT_TRUE(r.finished) << c.name;
    EXPECT_FALSE(r.succeeded) << c.name;
    EXPECT_TRUE(of_kind(drain(), 13).empty()) << c.name;
    EXPECT_EQ(vn_fb_drop_read(nullptr, 0), 0) << c.name;
  }
}

TEST_F(X11Drop, OnlyAWindowThatTakesDropsSaysSo) {
  EXPECT_EQ(drag("file:///tmp/x\r\n").version, 0);
  ASSERT_EQ(vn_fb_drop_enable(1), 0);
  ASSERT_EQ(vn_fb_drop_enable(0), 0);
  const drag_result r = drag("file:///tmp/x\r\n");
  EXPECT_EQ(r.version, 0);
  EXPECT_TRUE(of_kind(drain(), 13).empty());
  ASSERT_EQ(vn_fb_drop_enable(1), 0);
  EXPECT_EQ(drag("file:///tmp/x\r\n").version, 5);
  EXPECT_EQ(read_all(), (std::vector<std::string>{"/tmp/x"}));
}
