// vn-sanitize: address thread
// Window records and their lifecycle: opening, the overlay's size and place,
// ids across threads, release, ownership, the close protocol, teardown, a
// thread without state, and failures of the desktop on the way.
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "window_fixture.h"

using namespace vn_window_test;

namespace {

// Opens, links, closes and releases windows and checks the record behind each along with the
// native window on the simulated desktop. Calls act on the thread's current record, which is the
// default one, id 0, or one created and then selected; injected input reaches a record's queue
// through pump() and is read with drain(). Closing leaves the record and its events readable,
// while releasing removes a created one. Ids come from a counter shared by the process, and
// several tests expect the first to be 1, so they need a process in which nothing was created
// before.
std::string title_of(vnp_hwnd h) {
  char16_t buf[64];
  int32_t n = vnp_window_title(h, buf, 64);
  std::string out;
  // Keeps just the low byte of each unit, which is enough for ASCII titles. The bound of 63 keeps
  // the loop inside the buffer should the returned length be larger.
  for (int32_t i = 0; i < n && i < 63; i++) out.push_back(static_cast<char>(buf[i]));
  return out;
}

vnp_rect outer_of(vnp_hwnd h) {
  vnp_rect r{};
  vnp_window_rect(h, &r);
  return r;
}

vnp_rect client_of(vnp_hwnd h) {
  vnp_rect r{};
  vnp_window_client_rect(h, &r);
  return r;
}

void pump() { vn_fb_pump_events(); }

class Windows : public Desktop {};

}  // namespace

// Each side is settled by itself: 0 or less takes the default, so -5 by 10 opens 1024 x 10, and
// 16384 is the largest accepted. A null or empty title becomes VeltNative, while the bytes C3 28,
// which aren't valid UTF-8, refuse the open. A refused open reports a size of 0 x 0.
TEST_F(Windows, OpenTable) {
  struct Case {
    const char* title;
    int64_t width, height;
    int64_t result, fb_width, fb_height;
    const char* shown;
  } cases[] = {
      {"App", 0, 0, 0, 1024, 768, "App"},           {"", 300, 200, 0, 300, 200, "VeltNative"},
      {nullptr, -5, 10, 0, 1024, 10, "VeltNative"}, {"Wide", 16384, 1, 0, 16384, 1, "Wide"},
      {"x", 16385, 10, -1, 0, 0, nullptr},          {"x", 10, 16385, -1, 0, 0, nullptr},
      {"\xC3\x28", 10, 10, -1, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown != nullptr ? c.shown : "refused");
    ASSERT_EQ(vn_fb_init_ex(c.title, c.width, c.height), c.result);
    EXPECT_EQ(vn_fb_is_open(), c.result == 0);
    EXPECT_EQ(vn_fb_width(), c.fb_width);
    EXPECT_EQ(vn_fb_height(), c.fb_height);
    if (c.result != 0) continue;
    EXPECT_EQ(vn_fb_pitch(), c.fb_width * 4);
    EXPECT_EQ(vn_fb_bpp(), 32);
    EXPECT_EQ(client_of(vn_fb_current_window()->native).right, c.fb_width);
    EXPECT_EQ(title_of(vn_fb_current_window()->native), c.shown);
    EXPECT_EQ(vn_fb_dpi(), 96);
    EXPECT_EQ(vn_fb_close(), 0);
    EXPECT_EQ(vn_fb_is_open(), 0);
    EXPECT_EQ(vn_fb_dpi(), 0);
  }
}

// A second open of the same kind answers 0 yet keeps the title, size and handle of the first; only
// the other kind is an error. Plain and scaled sizes count as one kind, so init_dip is accepted
// here too.
TEST_F(Windows, OpeningAnOpenWindowChangesNothingOrRefusesTheOtherKind) {
  ASSERT_EQ(vn_fb_init_ex("First", 300, 200), 0);
  const vnp_hwnd h = vn_fb_current_window()->native;
  EXPECT_EQ(vn_fb_init_ex("Second", 10, 10), 0);
  EXPECT_EQ(vn_fb_init_dip("Third", 10, 10), 0);
  EXPECT_EQ(vn_fb_init_overlay("Overlay", 10, 10), -1);
  EXPECT_EQ(vn_fb_width(), 300);
  EXPECT_EQ(vn_fb_current_window()->native, h);
  EXPECT_EQ(title_of(h), "First");
  ASSERT_EQ(vn_fb_close(), 0);
  ASSERT_EQ(vn_fb_init_overlay("Overlay", 148, 30), 0);
  EXPECT_EQ(vn_fb_init_ex("Plain", 10, 10), -1);
  EXPECT_EQ(vn_fb_init_overlay("Again", 10, 10), 0);
  EXPECT_EQ(vn_fb_width(), 148);
}

TEST_F(Windows, OverlayIsScaledAndPlacedInTheCornerOfTheMonitorUnderThePointer) {
  struct Case {
    // Size and margin both grow with the monitor: at 144 dpi, 148 * 144 / 96 = 222 and 16 * 144 /
    // 96 = 24. The right edge is then at 4480 - 24 = 4456 and the top at 30 + 24 = 54, measured
    // from the work area.
    int32_t dpi, width, height, margin;
  } cases[] = {{96, 148, 30, 16}, {144, 222, 45, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    const vnp_monitor monitors[] = {
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96},
        {{1920, 0, 4480, 1440}, {1920, 30, 4480, 1440}, c.dpi},
    };
    ASSERT_TRUE(vnp_headless_set_monitors(monitors, 2));
    // The pointer has to be on the second monitor before the open, as it picks the monitor; the
    // first stays at 96 dpi, so a wrong choice shows in the size for the second case.
    vnp_headless_pointer_move(2500, 700);
    ASSERT_EQ(vn_fb_init_overlay("Gauge", 148, 30), 0);
    EXPECT_EQ(vn_fb_width(), c.width);
    EXPECT_EQ(vn_fb_height(), c.height);
    EXPECT_EQ(vn_fb_dpi(), c.dpi);
    const vnp_rect r = outer_of(vn_fb_current_window()->native);
    EXPECT_EQ(r.right, 4480 - c.margin);
    EXPECT_EQ(r.top, 30 + c.margin);
    EXPECT_EQ(r.right - r.left, c.width) << "the overlay has no frame";
    EXPECT_NE(vnp_headless_active(), vn_fb_current_window()->native);
    ASSERT_EQ(vn_fb_close(), 0);
    drain();
  }
}

TEST_F(Windows, OverlayIsAllCaptionAndNeverTakesTheFocus) {
  ASSERT_EQ(vn_fb_init_ex("Other", 200, 200), 0);
  const vnp_hwnd other = vn_fb_current_window()->native;
  ASSERT_EQ(vn_fb_window_create("Spare", 10, 10, 0), 1);
  ASSERT_EQ(vn_fb_window_select(1), 0);
  ASSERT_EQ(vn_fb_close(), 0);  // the default record is needed for the overlay
  ASSERT_EQ(vn_fb_window_select(0), 0);
  ASSERT_EQ(vn_fb_close(), 0);
  ASSERT_EQ(vn_fb_init_overlay("Gauge", 148, 30), 0);
  const vnp_hwnd overlay = vn_fb_current_window()->native;
  pump();
  drain();
  const vnp_rect before = outer_of(overlay);
  vnp_headless_pointer_move(before.left + 10, before.top + 10);
  vnp_headless_pointer_button(1, true);
  pump();  // the drag holds the pointer from here on
  vnp_headless_pointer_move(before.left + 60, before.top + 30);
  vnp_headless_pointer_button(1, false);
  vnp_headless_key('A', true, 'a');
  pump();
  const std::vector<Event> events = drain();
  for (const Event& e : events)
    EXPECT_TRUE(e.kind != VN_EV_POINTER && e.kind != VN_EV_BUTTON && e.kind != VN_EV_KEY_DOWN) << e;
  const vnp_rect after = outer_of(overlay);
  EXPECT_EQ(after.left - before.left, 50) << "dragged by its caption";
  EXPECT_EQ(after.top - before.top, 20);
  EXPECT_NE(vnp_headless_active(), overlay);
  EXPECT_NE(vnp_focus(), overlay);
  (void)other;
}

TEST_F(Windows, DipWindowsScaleAndFitKeepingEachSideAtLeastOnePixel) {
  // At 144 dpi 400 grows to 600. The room for the client area is 1920 - 16 = 1904 by 1040 - 39 =
  // 1001: 3808 x 100 is halved to 1904 x 50, while 16384 x 1 would shrink to a height of about
  // 0.12 and is held at 1.
  struct Case {
    int32_t dpi;
    int64_t width, height, fb_width, fb_height;
  } cases[] = {
      {144, 400, 300, 600, 450},
      // Wider or taller than the work area (1920 x 1040 less the frame of
      // 16 x 39): fitted, with the aspect kept and the short side 1 at least.
      {96, 16384, 1, 1904, 1},
      {96, 1, 16384, 1, 1001},
      {96, 3808, 100, 1904, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const vnp_monitor m = {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, c.dpi};
    ASSERT_TRUE(vnp_headless_set_monitors(&m, 1));
    ASSERT_EQ(vn_fb_init_dip("Fit", c.width, c.height), 0);
    EXPECT_EQ(vn_fb_width(), c.fb_width);
    EXPECT_EQ(vn_fb_height(), c.fb_height);
    const vnp_rect r = outer_of(vn_fb_current_window()->native);
    EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= 1920 && r.bottom <= 1040) << "inside the work area";
    ASSERT_EQ(vn_fb_close(), 0);
  }
}

TEST_F(Windows, IdsCountUpAcrossThreadsAndStayWithTheirThread) {
  ASSERT_EQ(vn_fb_window_create("Main", 100, 100, 0), 1);
  std::vector<int64_t> ids[4];
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 2; i++) list.push_back(vn_fb_window_create("T", 50, 50, 0));
      // The main thread's window is not this thread's to select or release.
      list.push_back(vn_fb_window_select(1));
      list.push_back(vn_fb_window_release(1));
      for (int i = 0; i < 2; i++) vn_fb_window_release(list[i]);
      // Runs inside the thread, as it looks up the calling thread's own state, and after the
      // releases.
      abandon_thread_state();
    });
  }
  for (auto& t : threads) t.join();
  // The main thread took 1 and four threads took two each, which makes 1 to 9. A set drops
  // duplicates, so an id given twice would leave it short.
  std::set<int64_t> seen{1};
  for (const auto& list : ids) {
    ASSERT_EQ(list.size(), 4u);
    seen.insert(list[0]);
    seen.insert(list[1]);
    EXPECT_EQ(list[2], -1);
    EXPECT_EQ(list[3], -1);
  }
  EXPECT_EQ(seen, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(vn_fb_window_create("Next", 10, 10, 0), 10) << "released ids are not reused";
  EXPECT_EQ(vn_fb_window_select(10), 0);
  EXPECT_EQ(vn_fb_current_window()->id, 10);
  EXPECT_EQ(vn_fb_window_select(0), 0);
  EXPECT_EQ(vn_fb_current_window()->id, 0);
  EXPECT_EQ(vn_fb_window_select(-1), -1);
  EXPECT_EQ(vn_fb_window_select(2), -1);
}

TEST_F(Windows, CreationRefusesBadArgumentsAndRunsOutOfIds) {
  // Zero is an error here, unlike in vn_fb_init_ex, where it asks for the default size. The last
  // argument is a choice between 0 and 1, so 2 and -1 are refused too.
  struct Case {
    int64_t width, height, dip;
  } refused[] = {{0, 10, 0}, {10, 0, 0}, {16385, 10, 0}, {10, 16385, 0}, {10, 10, 2}, {10, 10, -1}};
  for (const Case& c : refused) EXPECT_EQ(vn_fb_window_create("x", c.width, c.height, c.dip), -1);
  // The counter holds the last id given out, so this leaves exactly one. The creation after it is
  // refused instead of wrapping round, and the counter isn't put back, which leaves the process
  // unable to create more windows.
  vn_fb_window_ids.store(INT64_MAX - 1);
  EXPECT_EQ(vn_fb_window_create("Last", 10, 10, 0), INT64_MAX);
  EXPECT_EQ(vn_fb_window_create("None", 10, 10, 0), -1);
  EXPECT_EQ(vn_fb_window_select(INT64_MAX), 0);
}

TEST_F(Windows, ReleaseSelectsTheDefaultAndOwnedWindowsForgetTheirOwner) {
  const int64_t a = vn_fb_window_create("A", 100, 100, 0), b = vn_fb_window_create("B", 100, 100, 0);
  ASSERT_EQ(vn_fb_window_select(b), 0);
  ASSERT_EQ(vn_fb_window_owner(a), 0);
  ASSERT_EQ(vn_fb_window_select(a), 0);
  // A failed destroy changes nothing.
  ASSERT_TRUE(vnp_headless_fail("window_destroy", 1));
  EXPECT_EQ(vn_fb_window_release(a), -1);
  EXPECT_EQ(vn_fb_current_window()->id, a);
  EXPECT_EQ(vn_fb_window_release(a), 0);
  EXPECT_EQ(vn_fb_current_window()->id, 0);
  EXPECT_EQ(vn_fb_window_find(b)->owner_id, 0);
  for (int64_t id : {a, int64_t{0}, int64_t{-1}, int64_t{99}}) EXPECT_EQ(vn_fb_window_release(id), -1) << id;
}

TEST_F(Windows, OwnershipRefusesCyclesAndTheOverlay) {
  const int64_t a = vn_fb_window_create("A", 100, 100, 0), b = vn_fb_window_create("B", 100, 100, 0),
                c = vn_fb_window_create("C", 100, 100, 0);
  ASSERT_EQ(vn_fb_window_select(b), 0);
  EXPECT_EQ(vn_fb_window_owner(a), 0);
  EXPECT_EQ(vn_fb_window_owner(a), 0) << "the same owner again";
  EXPECT_EQ(vnp_window_owner(vn_fb_current_window()->native), vn_fb_window_find(a)->native);
  ASSERT_EQ(vn_fb_window_select(c), 0);
  EXPECT_EQ(vn_fb_window_owner(b), 0);
  struct Case {
    // Each row selects a record and then names its owner. The chain is c owned by b owned by a, so
    // a may have neither c nor b above it, nor itself. The last row uses 0 to cut b loose, which
    // the checks after the loop rely on, as b is still current there.
    int64_t current, owner, result;
  } cases[] = {
      {a, c, -1},                                                               // c -> b -> a would close the circle
      {a, b, -1}, {a, a, -1}, {a, -1, -1}, {a, 99, -1}, {0, a, -1}, {b, 0, 0},  // and back to no owner
  };
  for (const Case& k : cases) {
    ASSERT_EQ(vn_fb_window_select(k.current), 0);
    EXPECT_EQ(vn_fb_window_owner(k.owner), k.result) << k.current << " owned by " << k.owner;
  }
  EXPECT_EQ(vnp_window_owner(vn_fb_window_find(b)->native), 0u);
  // The desktop refusing the owner leaves none recorded.
  ASSERT_TRUE(vnp_headless_fail("set_owner", 1));
  EXPECT_EQ(vn_fb_window_owner(a), -1);
  EXPECT_EQ(vn_fb_current_window()->owner_id, 0);
  // No created window can be the overlay; the check stands for records that
  // are marked so.
  vn_fb_window_find(a)->overlay = 1;
  ASSERT_EQ(vn_fb_window_select(c), 0);
  // A different code from the -1 for cycles and unknown ids, so the overlay check is known to be
  // the one that answered.
  EXPECT_EQ(vn_fb_window_owner(a), -3);
  vn_fb_window_find(a)->overlay = 0;
}

// Notes the window's id when its destruction message arrives; data is the address of the vector to
// fill, which therefore has to outlive the window. Each message is passed on, since holding it
// back would keep the window's own procedure from running.
int64_t record_nc_destroy(vnp_hwnd h, uint32_t m, uint64_t wp, int64_t lp, uintptr_t id, uintptr_t data) {
  if (m == VNP_WM_NCDESTROY) reinterpret_cast<std::vector<int64_t>*>(data)->push_back(static_cast<int64_t>(id));
  return vnp_subclass_next(h, m, wp, lp);
}

TEST_F(Windows, OwnedWindowsDieBeforeTheirOwner) {
  const int64_t a = vn_fb_window_create("A", 100, 100, 0), b = vn_fb_window_create("B", 100, 100, 0);
  ASSERT_EQ(vn_fb_window_select(b), 0);
  ASSERT_EQ(vn_fb_window_owner(a), 0);
  std::vector<int64_t> order;
  for (int64_t id : {a, b})
    vnp_subclass_set(vn_fb_window_find(id)->native, record_nc_destroy, static_cast<uintptr_t>(id),
                     reinterpret_cast<uintptr_t>(&order));
  ASSERT_EQ(vn_fb_window_release(a), 0);
  EXPECT_EQ(order, (std::vector<int64_t>{b, a}));
  // Its native window went along with a's, but b's record was never released, so it can still be
  // selected and its queue still holds the destroyed event.
  ASSERT_EQ(vn_fb_window_select(b), 0);
  EXPECT_EQ(vn_fb_is_open(), 0);
  const std::vector<Event> events = drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, VN_EV_WINDOW);
  EXPECT_EQ(events.back().code, VN_WIN_DESTROYED);
}

TEST_F(Windows, GuardedCloseAsksOnceAndWaitsForTheReply) {
  ASSERT_EQ(vn_fb_init_ex("Guarded", 200, 100), 0);
  const vnp_hwnd h = vn_fb_current_window()->native;
  ASSERT_EQ(vn_fb_close_guard(1), 0);
  EXPECT_EQ(vn_fb_close_reply(1), -1) << "nothing asked yet";
  for (int i = 0; i < 3; i++) vnp_headless_close_box(h);
  pump();
  EXPECT_EQ(vn_fb_close_reply(1), -1) << "asked, but not yet delivered";
  // Draining is the delivery; a reply is accepted only after it.
  std::vector<Event> events = drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{6, 5, 0, 0, 0, 0, 0}));
  EXPECT_EQ(of_kind(events, VN_EV_WINDOW).size(), 1u);
  // A reply of 0 keeps the window and clears the request, so the next close box asks again.
  EXPECT_EQ(vn_fb_close_reply(0), 0);
  EXPECT_EQ(vn_fb_is_open(), 1);
  vnp_headless_close_box(h);
  pump();
  EXPECT_EQ(drain(), std::vector<Event>{(Event{6, 5, 0, 0, 0, 0, 0})});
  EXPECT_EQ(vn_fb_close_reply(1), 0);
  EXPECT_EQ(vn_fb_is_open(), 0);
  EXPECT_EQ(vn_fb_width(), 0);
  EXPECT_EQ(vn_fb_addr(), nullptr);
  events = drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, VN_EV_WINDOW);
  EXPECT_EQ(events.back().code, VN_WIN_DESTROYED);
  EXPECT_EQ(drain(), std::vector<Event>{});
}

TEST_F(Windows, TurningTheGuardOffForgetsAPendingRequest) {
  ASSERT_EQ(vn_fb_init_ex("Guarded", 200, 100), 0);
  ASSERT_EQ(vn_fb_close_guard(1), 0);
  vnp_headless_close_box(vn_fb_current_window()->native);
  pump();
  // Falls between the pump and the drain, when the request is recorded but not yet delivered, so
  // no event comes of it.
  ASSERT_EQ(vn_fb_close_guard(0), 0);
  EXPECT_EQ(of_kind(drain(), VN_EV_WINDOW), std::vector<Event>{});
  vnp_headless_close_box(vn_fb_current_window()->native);
  pump();
  EXPECT_EQ(vn_fb_is_open(), 0);
  EXPECT_EQ(vn_kbd_read_char(), 27) << "an unguarded close types Escape";
}

TEST_F(Windows, NoticesComeInTheirOrderAroundTheQueuedEvents) {
  ASSERT_EQ(vn_fb_init_ex("Order", 200, 100), 0);
  ASSERT_EQ(vn_fb_close_guard(1), 0);
  vnp_headless_close_box(vn_fb_current_window()->native);
  pump();
  drain();
  // Set by hand, because the request from the close box was already delivered by the drain above.
  vn_fb_current_window()->close_state = VN_CLOSE_REQUESTED;
  // The 257th push overflows the queue: numbers 0 to 255 are lost and just 256 stays, whose letter
  // is 'a' + 22 = 'w'. The loss is reported first, then the survivor, and the close request last
  // although it was pending before the pushes.
  for (int i = 0; i < 257; i++) vn_fb_event_push({VN_EV_TEXT, 'a' + i % 26, 0, 0, 0, 0, i});
  EXPECT_EQ(drain(),
            (std::vector<Event>{{6, 3, 0, 0, 0, 0, 1}, {9, 'a' + 256 % 26, 0, 0, 0, 0, 256}, {6, 5, 0, 0, 0, 0, 0}}));
}

TEST_F(Windows, EventsQueuedBeforeTheWindowWentStayReadable) {
  ASSERT_EQ(vn_fb_init_ex("Going", 200, 100), 0);
  pump();
  drain();
  vnp_headless_text("hi");
  pump();
  ASSERT_EQ(vn_fb_close(), 0);
  EXPECT_EQ(vn_fb_close(), 0) << "closing a closed window";
  // Losing the focus on the way out resets the input too.
  const std::vector<Event> events = drain();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].code, 'h');
  EXPECT_EQ(events[1].code, 'i');
  EXPECT_EQ(events.back().kind, VN_EV_WINDOW);
  EXPECT_EQ(events.back().code, VN_WIN_DESTROYED);
  EXPECT_EQ(vn_kbd_has_event(), 0) << "the key ring goes with the window";
}

TEST_F(Windows, LimitsShowStateAndTitleFollowTheOwnerRule) {
  ASSERT_EQ(vn_fb_init_overlay("Gauge", 148, 30), 0);
  EXPECT_EQ(vn_fb_window_limits(0, 0, 0, 0), -1);
  EXPECT_EQ(vn_fb_close_guard(1), -1);
  EXPECT_EQ(vn_fb_window_show(0), -1);
  EXPECT_EQ(vn_fb_window_state(), -1);
  EXPECT_EQ(vn_fb_window_title("x"), -1);
  ASSERT_EQ(vn_fb_window_create("Plain", 200, 100, 0), 1);
  ASSERT_EQ(vn_fb_window_select(1), 0);
  // The values are least width and height, then largest width and height, where 0 sets no limit; a
  // least above a nonzero largest is refused. The last row stays in force for the resizes, so 100
  // x 100 becomes 200 x 150 and 1000 x 1000 becomes 400 x 300.
  struct Limits {
    int64_t a, b, c, d, result;
  } limits[] = {
      {-1, 0, 0, 0, -1}, {0, 0, 16385, 0, -1}, {300, 0, 200, 0, -1},    {0, 300, 0, 200, -1},
      {0, 0, 0, 0, 0},   {300, 0, 0, 0, 0},    {200, 150, 400, 300, 0},
  };
  for (const Limits& l : limits)
    EXPECT_EQ(vn_fb_window_limits(l.a, l.b, l.c, l.d), l.result) << l.a << l.b << l.c << l.d;
  const vnp_hwnd h = vn_fb_current_window()->native;
  struct Resize {
    int32_t w, h, want_w, want_h;
  } sizes[] = {{100, 100, 200, 150}, {1000, 1000, 400, 300}, {250, 250, 250, 250}};
  for (const Resize& r : sizes) {
    vnp_headless_resize(h, r.w, r.h);
    pump();
    EXPECT_EQ(client_of(h).right, r.want_w);
    EXPECT_EQ(client_of(h).bottom, r.want_h);
  }
  // State 1 is asked for twice in a row, and the count below still expects a single event for it.
  // The values 3 and -1 are out of range.
  struct Show {
    int64_t state, result;
  } shows[] = {{1, 0}, {1, 0}, {2, 0}, {0, 0}, {3, -1}, {-1, -1}};
  for (const Show& s : shows) {
    EXPECT_EQ(vn_fb_window_show(s.state), s.result) << s.state;
    if (s.result == 0) {
      EXPECT_EQ(vn_fb_window_state(), s.state);
    }
  }
  pump();
  const std::vector<Event> resized = of_kind(drain(), VN_EV_WINDOW);
  ASSERT_FALSE(resized.empty());
  EXPECT_EQ(std::count_if(resized.begin(), resized.end(), [](const Event& e) { return e.extra == 1; }), 1)
      << "one report of the minimised window";
  EXPECT_EQ(vn_fb_window_title("Renamed \xE2\x9C\x93"), 0);
  EXPECT_EQ(title_of(h).substr(0, 8), "Renamed ");
  EXPECT_EQ(vn_fb_window_title(nullptr), -1);
  EXPECT_EQ(vn_fb_window_title("\xED\xA0\x80"), -1) << "a surrogate in UTF-8";
  ASSERT_TRUE(vnp_headless_fail("set_title", 1));
  EXPECT_EQ(vn_fb_window_title("x"), -1);
}

TEST_F(Windows, AFailedOpenLeavesTheSelectionAndNoWindowBehind) {
  ASSERT_EQ(vn_fb_window_create("Selected", 100, 100, 0), 1);
  ASSERT_EQ(vn_fb_window_select(1), 0);
  // Each name makes a different step of opening fail. Whichever it is, the default record must be
  // back to closed, with no valid native window, and the count must stay at 1 for the window that
  // was selected before.
  for (const char* call : {"window_create", "surface", "frame_adjust", "set_data"}) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(vnp_headless_fail(call, 1));
    EXPECT_EQ(vn_fb_init_ex("Fails", 100, 100), -1);
    EXPECT_EQ(vn_fb_current_window()->id, 1);
    EXPECT_EQ(vn_fb_window_find(0)->open, 0);
    EXPECT_FALSE(vnp_window_valid(vn_fb_window_find(0)->native));
    EXPECT_EQ(vn_fb_state(false)->open_count, 1);
  }
  ASSERT_TRUE(vnp_headless_fail("window_create", 1));
  EXPECT_EQ(vn_fb_window_create("Fails", 10, 10, 0), -1);
  // The four failed opens above took no id, as the default record has its own; only the failed
  // creation did.
  EXPECT_EQ(vn_fb_window_create("Works", 10, 10, 0), 3) << "the failed creation used id 2";
  EXPECT_EQ(vn_fb_current_window()->id, 1);
}

void* refuse(size_t, size_t) { return nullptr; }

TEST_F(Windows, AThreadWithoutStateAnswersAsForANeverOpenedWindow) {
  // In place before the thread's first window call, since the state is made on demand and one
  // already made would be used.
  vn_fb_state_alloc.store(refuse);
  EXPECT_EQ(vn_fb_init_ex("x", 10, 10), -1);
  EXPECT_EQ(vn_fb_window_create("x", 10, 10, 0), -1);
  ASSERT_NE(vn_fb_current_window(), nullptr);
  int64_t e[7];
  struct Call {
    const char* name;
    int64_t (*call)();
    int64_t result;
  } calls[] = {
      {"is_open", [] { return vn_fb_is_open(); }, 0},
      {"poll",
       [] {
         int64_t ev[7];
         return vn_fb_poll_event(ev, 7);
       },
       0},
      {"pump", [] { return vn_fb_pump_events(); }, 0},
      {"wait", [] { return vn_fb_wait_events_ms(0); }, 0},
      {"read key", [] { return vn_kbd_read_char(); }, 0},
      {"packet", [] { return vn_mouse_read_packet(); }, 0},
      {"width", [] { return vn_fb_width(); }, 0},
      {"fill", [] { return vn_fb_fill(0); }, -1},
      {"close", [] { return vn_fb_close(); }, 0},
      {"guard", [] { return vn_fb_close_guard(1); }, -1},
      {"select 0", [] { return vn_fb_window_select(0); }, 0},
      {"select 1", [] { return vn_fb_window_select(1); }, -1},
      {"release", [] { return vn_fb_window_release(1); }, -1},
      {"dpi", [] { return vn_fb_dpi(); }, 0},
  };
  for (const Call& c : calls) EXPECT_EQ(c.call(), c.result) << c.name;
  vn_fb_event_push({9, 'x', 0, 0, 0, 0, 0});
  vn_kbd_queue_push('x');
  EXPECT_EQ(vn_fb_poll_event(e, 7), 0) << "nothing was written";
  // Asking with false looks without creating; null shows the thread still has no state. With
  // calloc back, the same thread can open a window, so the failure isn't remembered.
  EXPECT_EQ(vn_fb_state(false), nullptr);
  vn_fb_state_alloc.store(calloc);
  EXPECT_EQ(vn_fb_init_ex("Later", 10, 10), 0);
}

TEST_F(Windows, ManyOpenAndCloseCyclesLeaveNothingBehind) {
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(vn_fb_init_ex("Cycle", 64, 48), 0);
    ASSERT_EQ(vn_fb_fill(i), 0);
    const int64_t id = vn_fb_window_create("Extra", 32, 32, i & 1);
    ASSERT_GT(id, 0);
    vn_fb_pump_events();
    ASSERT_EQ(vn_fb_close(), 0);
    ASSERT_EQ(vn_fb_window_release(id), 0);
    drain();
  }
  // Both kinds of record are covered: the count would show a window still open, the list a created
  // record not released.
  EXPECT_EQ(vn_fb_state(false)->open_count, 0);
  EXPECT_EQ(vn_fb_state(false)->created, nullptr);
}

TEST_F(Windows, MessagesActOnTheWindowTheyBelongTo) {
  ASSERT_EQ(vn_fb_init_ex("Default", 100, 100), 0);
  ASSERT_EQ(vn_fb_window_create("Second", 100, 100, 0), 1);
  pump();
  drain();
  // The created window was shown last, so it is the active one.
  vnp_headless_text("k");
  pump();
  EXPECT_EQ(vn_fb_current_window()->id, 0);
  EXPECT_EQ(of_kind(drain(), VN_EV_TEXT), std::vector<Event>{});
  ASSERT_EQ(vn_fb_window_select(1), 0);
  const std::vector<Event> text = of_kind(drain(), VN_EV_TEXT);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].code, 'k');
}

// A plain TEST, because the Windows fixture would select the headless desktop before the body
// runs. The first open settles the choice for the process, so this has to run where no desktop was
// used before.
TEST(NoDesktop, OpeningFailsAndTheScreenHasNoSize) {
  unsetenv("DISPLAY");  // no display named: nothing to open
  EXPECT_EQ(vn_fb_init_ex("Nowhere", 100, 100), -1);
  EXPECT_EQ(vn_fb_init_overlay("Nowhere", 100, 100), -1);
  EXPECT_EQ(vn_fb_window_create("Nowhere", 100, 100, 0), -1);
  EXPECT_EQ(vn_fb_is_open(), 0);
  EXPECT_EQ(vn_screen_width(), 0);
  EXPECT_EQ(vn_screen_height(), 0);
  EXPECT_FALSE(vnp_headless_select()) << "too late: the process has settled on no desktop";
}

// The class's windows carry their record; one made without it is refused
// instead of being read through a null record.
TEST_F(Windows, AWindowOfTheClassWithoutARecordIsRefused) {
  ASSERT_EQ(vn_fb_init_ex("First", 10, 10), 0);
  vnp_create_params p{"VeltGuiWnd", nullptr, VNP_WS_POPUP, 0, 0, 0, 10, 10, 0, 0, nullptr};
  EXPECT_EQ(vnp_window_create(&p), 0u);
  EXPECT_EQ(vn_fb_is_open(), 1);
}
