// vn-sanitize: address
// Files dropped on the window on the headless desktop: the paths of a drop
// in order, the length asked for without consuming, a small buffer, the
// ring of 16 with its lost count in the notice, and disabling.
#include <string>

#include "window_fixture.h"

using namespace vn_window_test;

namespace {

// Posts drops to a window as desktop messages and reads them back through the public calls. The
// set-up drains the start-up events, so a test sees only what it causes. A drop must be enabled
// first; pumping then queues its paths and one notice event, and the paths are read one at a time
// until 0 comes back.
class Drop : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Drop", 200, 100), 0);
    vn_fb_pump_events();
    drain();
  }

  // A drop delivered to the window the way the desktop delivers one.
  static void drop(std::initializer_list<const char*> paths, vnp_hwnd to = 0) {
    std::vector<const char*> v(paths);
    vnp_drop* d = vnp_drop_make(v.data(), static_cast<int32_t>(v.size()));
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(
        vnp_post(to != 0 ? to : vn_fb_current_window()->native, VNP_WM_DROPFILES, reinterpret_cast<uint64_t>(d), 0));
    vn_fb_pump_events();
  }

  static std::string read() {
    char buf[256];
    const int64_t n = vn_fb_drop_read(buf, sizeof buf);
    // Zero and negative results become text such as "<0>" or "<-2>", so one comparison covers both
    // a path and a failure.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<" + std::to_string(n) + ">";
  }

  // The last field carries the number of drops lost.
  static Event notice(int64_t lost) { return {VN_EV_FILES, 0, 0, 0, 0, 0, lost}; }
};

TEST_F(Drop, PathsOfADropComeInOrderAndTheLengthQueryConsumesNothing) {
  ASSERT_EQ(vn_fb_drop_enable(1), 0);
  drop({"/tmp/a file.txt", "/tmp/gr\xC3\xBC\xC3\x9F", "/tmp/c"});
  EXPECT_EQ(drain(), (std::vector<Event>{notice(0)}));
  EXPECT_EQ(vn_fb_drop_read(nullptr, 0), 15);
  EXPECT_EQ(vn_fb_drop_read(nullptr, 0), 15);
  char small[15];
  // The path has 15 bytes and needs a sixteenth for the terminator. The refusal leaves an empty
  // string and keeps the path, which the next read still returns.
  EXPECT_EQ(vn_fb_drop_read(small, sizeof small), -2);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(read(), "/tmp/a file.txt");
  EXPECT_EQ(read(), "/tmp/gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(read(), "/tmp/c");
  EXPECT_EQ(read(), "<0>");
}

TEST_F(Drop, SeventeenthDropIsLostAndCountedInTheNoticeAfterQueuedEvents) {
  ASSERT_EQ(vn_fb_drop_enable(1), 0);
  for (int i = 0; i < 17; i++) drop({("/d/" + std::to_string(i)).c_str()});
  ASSERT_EQ(vn_fb_close_guard(1), 0);
  // The close request comes before the edit event is posted, yet must be delivered last, so a
  // program hears of its files before it is asked to close.
  vnp_headless_close_box(vn_fb_current_window()->native);
  vn_fb_event_post(VN_EV_EDIT, 1, 0, 7);
  vn_fb_pump_events();
  // Only the last three events are checked, since others may precede them.
  const std::vector<Event> events = drain();
  ASSERT_GE(events.size(), 3u) << testing::PrintToString(events);
  EXPECT_EQ(events[events.size() - 3].kind, VN_EV_EDIT);
  EXPECT_EQ(events[events.size() - 2], notice(1));
  EXPECT_EQ(events.back().kind, VN_EV_WINDOW);
  EXPECT_EQ(events.back().code, VN_WIN_CLOSE);
  // The newest drop is the one lost: paths 0 to 15 survive and 16 is gone.
  for (int i = 0; i < 16; i++) EXPECT_EQ(read(), "/d/" + std::to_string(i));
  EXPECT_EQ(read(), "<0>");
}

TEST_F(Drop, DisablingFinishesPendingDropsAndRefusesLaterOnes) {
  EXPECT_EQ(vn_fb_drop_read(nullptr, 0), -1) << "not enabled";
  drop({"/ignored"});
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(vn_fb_drop_enable(1), 0);
  drop({"/pending"});
  ASSERT_EQ(vn_fb_drop_enable(0), 0);
  EXPECT_EQ(vn_fb_drop_read(nullptr, 0), -1);
  // Enabling again shows that the pending path was discarded, not merely hidden.
  ASSERT_EQ(vn_fb_drop_enable(1), 0);
  EXPECT_EQ(read(), "<0>");
  EXPECT_TRUE(drain().empty()) << "the notice went with the drops";
}

TEST_F(Drop, DropOnAnEditReachesTheWindowsQueue) {
  ASSERT_EQ(vn_fb_drop_enable(1), 0);
  const int64_t id = vn_fb_edit_add(0, 0, 100, 20, 0, 100);
  // The drop goes to the edit's own native control instead of the window.
  drop({"/via/edit"}, vn_fb_edit_find(id)->control);
  EXPECT_EQ(read(), "/via/edit");
}

TEST_F(Drop, PendingDropsAreFinishedWhenTheWindowCloses) {
  ASSERT_EQ(vn_fb_drop_enable(1), 0);
  drop({"/a", "/b"});
  drop({"/c"});
  ASSERT_EQ(vn_fb_close(), 0);  // the leak checker sees what stays behind
  EXPECT_EQ(vn_fb_drop_read(nullptr, 0), -1);
}

}  // namespace
