// vn-sanitize: address
// Child windows drawn over the framebuffer at paint time: each in its
// rectangle, the topmost last, cut to its clip and to its parent, again
// when it changes, gone when it hides or moves.
#include <vector>

#include "window_fixture.h"

using namespace vn_window_test;

namespace {

// A child that fills what it may draw with the colour in its user data.
int64_t solid_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  // Drawing happens only for the print message, whose wparam carries a pointer to the canvas;
  // everything else gets the default handling.
  if (message != VNP_WM_PRINTCLIENT) return vnp_default_proc(h, message, wparam, lparam);
  const auto* cv = reinterpret_cast<const vnp_canvas*>(wparam);
  const auto color = static_cast<uint32_t>(vnp_window_data(h));
  // The clip's right and bottom are exclusive. The pitch counts bytes, so the row offset is added
  // to a char pointer before the pixel index x applies. Filling the whole clip and nothing past it
  // lets the tests read the clip's extent straight from the screen.
  for (int32_t y = cv->clip.top; y < cv->clip.bottom; y++)
    for (int32_t x = cv->clip.left; x < cv->clip.right; x++)
      reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(cv->pixels) + y * cv->pitch)[x] = color;
  return 0;
}

class ChildCompose : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    ASSERT_NE(vnp_class_register("SolidChild", 0, solid_proc), VNP_CLASS_FAILED);
    ASSERT_EQ(vn_fb_init_ex("Compose", 40, 30), 0);
    ASSERT_EQ(vn_fb_fill(0x000010), 0);
  }

  // The colour is stored only after the window exists, so it must be in place before the caller
  // presents or pumps and the child is asked to draw.
  static vnp_hwnd child(vnp_hwnd parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    vnp_create_params p{};
    p.class_name = "SolidChild";
    p.style = VNP_WS_CHILD | VNP_WS_VISIBLE;
    p.x = x;
    p.y = y;
    p.width = w;
    p.height = h;
    p.parent = parent;
    const vnp_hwnd c = vnp_window_create(&p);
    EXPECT_NE(c, 0u);
    vnp_window_set_data(c, color);
    return c;
  }

  static vnp_hwnd native() { return vn_fb_current_window()->native; }

  // The client area as the screen shows it, one letter per pixel: '.' the
  // framebuffer, else the first letter whose colour is there.
  static std::vector<std::string> shown() {
    std::vector<uint32_t> px(40 * 30);
    const vnp_point at = screen_of(0, 0);
    EXPECT_TRUE(vnp_headless_read(at.x, at.y, 40, 30, px.data()));
    std::vector<std::string> rows;
    for (int y = 0; y < 30; y++) {
      std::string r;
      for (int x = 0; x < 40; x++) {
        // The top byte is masked off so that only the colour is compared. A colour no test uses
        // becomes '?', so a stray or blended pixel fails instead of passing for framebuffer.
        const uint32_t c = px[static_cast<size_t>(y) * 40 + x] & 0xFFFFFF;
        r += c == 0x000010 ? '.' : c == 0xAA0000 ? 'a' : c == 0x00BB00 ? 'b' : c == 0x0000CC ? 'c' : '?';
      }
      rows.push_back(r);
    }
    return rows;
  }

  // Each call reads the whole client area afresh, so it sees what the latest pump or present drew.
  // A test with many points should call shown() once instead.
  static char at(int x, int y) { return shown()[static_cast<size_t>(y)][static_cast<size_t>(x)]; }
};

TEST_F(ChildCompose, ChildrenDrawInTheirRectanglesTheNewestOnTop) {
  const vnp_hwnd a = child(native(), 5, 5, 10, 10, 0xAA0000);
  const vnp_hwnd b = child(native(), 10, 10, 10, 10, 0x00BB00);
  child(a, 8, 2, 10, 10, 0x0000CC);  // a grandchild, cut to its parent
  ASSERT_EQ(vn_fb_present(), 0);
  // In client pixels a covers 5 to 14 both ways and b 10 to 19. The grandchild starts at 5+8=13,
  // 5+2=7 and would reach 22, 16, but its parent cuts it to 13 to 14 across and 7 to 14 down. So
  // 15,9 is framebuffer, and at 14,14, where all three meet, b wins as a's newer sibling.
  const struct {
    int x, y;
    char want;
  } cases[] = {{4, 4, '.'},  {5, 5, 'a'},  {9, 9, 'a'},   {10, 10, 'b'}, {19, 19, 'b'}, {20, 20, '.'},
               {13, 9, 'c'}, {12, 7, 'a'}, {14, 14, 'b'}, {14, 9, 'c'},  {15, 9, '.'}};
  const std::vector<std::string> s = shown();
  for (const auto& c : cases)
    EXPECT_EQ(s[static_cast<size_t>(c.y)][static_cast<size_t>(c.x)], c.want) << c.x << "," << c.y;
  (void)b;
}

TEST_F(ChildCompose, AClipNarrowsWhatShowsAndWhereThePointerHits) {
  const vnp_hwnd a = child(native(), 5, 5, 20, 10, 0xAA0000);
  // The clip is in the child's own coordinates: 0 to 5 across leaves client columns 5 to 9 of the
  // child's 5 to 24.
  const vnp_rect clip{0, 0, 5, 10};
  ASSERT_TRUE(vnp_window_set_clip(a, &clip));
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(at(9, 8), 'a');
  EXPECT_EQ(at(10, 8), '.') << "outside the clip the framebuffer shows";
  vnp_win* top = vnp_desk_find(native());
  EXPECT_EQ(vnp_desk_child_at(top, screen_of(7, 8))->handle, a);
  EXPECT_EQ(vnp_desk_child_at(top, screen_of(12, 8))->handle, native())
      << "the pointer outside the clip is the parent's";
  ASSERT_TRUE(vnp_window_set_clip(a, nullptr));
  // No present follows the clip's removal, so the pump alone must repaint the uncovered part.
  vn_fb_pump_events();
  EXPECT_EQ(at(10, 8), 'a') << "the clip removed, the whole child shows at the next paint";
}

TEST_F(ChildCompose, AChildThatChangesHidesOrMovesIsDrawnAgainByThePump) {
  const vnp_hwnd a = child(native(), 5, 5, 10, 10, 0xAA0000);
  ASSERT_EQ(vn_fb_present(), 0);
  vnp_window_set_data(a, 0x00BB00);
  // Invalidating the child marks its rectangle on the top-level window instead: left 5, bottom
  // 5+10=15 in the parent's client pixels.
  ASSERT_TRUE(vnp_invalidate(a, nullptr));
  EXPECT_FALSE(vnp_update_rect(a, nullptr)) << "the child has nothing of its own to paint";
  vnp_rect r{};
  ASSERT_TRUE(vnp_update_rect(native(), &r));
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.bottom, 15);
  vn_fb_pump_events();
  EXPECT_EQ(at(6, 6), 'b');
  // The child moves from columns 5 to 14 to columns 20 to 29. The two do not overlap, so 6,6 tests
  // the restored background and 21,6 the new place.
  ASSERT_TRUE(vnp_window_place(a, 20, 5, 10, 10, VNP_SWP_NOZORDER | VNP_SWP_NOACTIVATE));
  vn_fb_pump_events();
  EXPECT_EQ(at(6, 6), '.') << "where it was, the framebuffer again";
  EXPECT_EQ(at(21, 6), 'b');
  vnp_window_show(a, VNP_SW_HIDE);
  vn_fb_pump_events();
  EXPECT_EQ(at(21, 6), '.');
  vnp_window_show(a, VNP_SW_SHOWNOACTIVATE);
  vn_fb_pump_events();
  EXPECT_EQ(at(21, 6), 'b');
  ASSERT_TRUE(vnp_window_destroy(a));
  vn_fb_pump_events();
  EXPECT_EQ(at(21, 6), '.');
}

TEST_F(ChildCompose, ChildrenLieInClientPixelsOverAStretchedFramebuffer) {
  // The client area doubles while the framebuffer stays 40 x 30. A child scaled along with it
  // would start at 60,60; placed in client pixels it covers 30 to 39, so 29 and 40 are the first
  // pixels outside.
  vnp_headless_resize(native(), 80, 60);
  vn_fb_pump_events();
  child(native(), 30, 30, 10, 10, 0xAA0000);
  ASSERT_EQ(vn_fb_present(), 0);
  std::vector<uint32_t> px(80 * 60);
  const vnp_point o = screen_of(0, 0);
  ASSERT_TRUE(vnp_headless_read(o.x, o.y, 80, 60, px.data()));
  EXPECT_EQ(px[29 * 80 + 29] & 0xFFFFFF, 0x000010u);
  EXPECT_EQ(px[30 * 80 + 30] & 0xFFFFFF, 0xAA0000u);
  EXPECT_EQ(px[39 * 80 + 39] & 0xFFFFFF, 0xAA0000u);
  EXPECT_EQ(px[40 * 80 + 40] & 0xFFFFFF, 0x000010u);
}

}  // namespace
