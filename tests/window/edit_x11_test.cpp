// vn-sanitize: address
// An edit control on a real X server: keys xdotool types reach the focused
// edit as text with its change event, and the window shows the control
// drawn over the framebuffer.
#include <string>

#include "window/x11_fixture.h"
#include "window_fixture.h"

using namespace vn_x11_test;
using vn_window_test::drain;
using vn_window_test::Event;
using vn_window_test::of_kind;

namespace {

// Types into an edit control through a real X server, with xdotool as the source of the keys, then
// reads the window's pixels back. The setup opens a 300 x 200 window with a plain background and
// discards the opening events. The test focuses an edit, pumps until the whole text has arrived,
// presents, and counts black and white pixels inside the control.
class X11Edit : public X11 {
 protected:
  void SetUp() override {
    // Fontconfig reads this variable when it loads its configuration, so it is set before anything
    // can open a font.
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    X11::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Typing", 300, 200), 0);
    ASSERT_EQ(vn_fb_fill(0x102030), 0);
    vn_fb_pump_events();
    drain();
  }

  static std::string text(int64_t id) {
    char buf[256];
    return vn_fb_edit_get_text(id, buf, sizeof buf) >= 0 ? buf : "";
  }
};

}  // namespace

TEST_F(X11Edit, TypedKeysReachTheFocusedEditAsTextAndAChange) {
  const int64_t id = vn_fb_edit_add(20, 20, 200, 30, 0, 100);
  ASSERT_GT(id, 0);
  ASSERT_EQ(vn_fb_edit_focus(id), 0);
  vn_fb_pump_events();
  drain();
  ASSERT_TRUE(run({"/usr/bin/xdotool", "type", "--delay", "0", "hello world"}));
  std::vector<Event> edits;
  ASSERT_TRUE(pump_until([&] {
    // The keys may arrive over several rounds and drain empties the ring, so the events are
    // gathered across rounds.
    for (const Event& e : of_kind(drain(), VN_EV_EDIT)) edits.push_back(e);
    return text(id) == "hello world";
  })) << text(id);
  ASSERT_FALSE(edits.empty());
  // Changes of one control can merge while they wait, so the number of events is left open and
  // their content is checked.
  for (const Event& e : edits) EXPECT_EQ(e, (Event{VN_EV_EDIT, 1, 0, 0, 0, 0, id}));

  ASSERT_EQ(vn_fb_present(), 0);
  runtime_sync();
  const vnp_x11_window* xw = static_cast<vnp_x11_window*>(vnp_desk_find(vn_fb_current_window()->native)->backend);
  const std::vector<uint32_t> px = window_image(server, xw->xid, 300, 200);
  ASSERT_EQ(px.size(), 300u * 200u);
  int ink = 0, paper = 0;
  // The edit covers 20..219 by 20..49; staying two pixels inside keeps its border out of both
  // counts.
  for (int y = 22; y < 48; y++)
    for (int x = 22; x < 218; x++) {
      // Exact colours are counted, so the blended edges of smoothed glyphs add to neither sum.
      ink += px[static_cast<size_t>(y) * 300 + x] == 0x000000;
      paper += px[static_cast<size_t>(y) * 300 + x] == 0xFFFFFF;
    }
  EXPECT_GT(ink, 30) << "the text is drawn";
  EXPECT_GT(paper, 1000) << "on the control's own background";
  EXPECT_EQ(px[10 * 300 + 10], 0x102030u) << "the framebuffer around it";
}
