// vn-sanitize: address
// The pointer in edit controls on the headless desktop: a click places the
// caret and focuses, a drag and Shift+click select, a double click selects
// a word (ICU's words, or the control's own rule without them), the wheel
// scrolls a multi-line edit, and Up, Down, Home and End follow the lines
// as wrapped.
#include <string>

#include "edit_fixture.h"

using namespace vn_window_test;

namespace {

// Drives edit controls with simulated pointer, wheel and key input and compares the resulting
// selection, scroll position and capture. Points are not fixed numbers: they are worked out from
// the control's own layout for a given text offset, so the tests do not depend on glyph widths.
// Input is queued first and takes effect in the pump that follows, so state is read after pumping.
class EditPointer : public EditTest {
 protected:
  static int64_t edit(const char* text, int64_t flags = 0, int64_t height = 30) {
    const int64_t id = vn_fb_edit_add(20, 20, 200, height, flags, 1000);
    EXPECT_GT(id, 0);
    EXPECT_EQ(vn_fb_edit_set_text(id, text), 0);
    EXPECT_EQ(vn_fb_present(), 0);  // laid out as shown
    return id;
  }

  // The screen point in the middle of the caret's cell before unit `at`,
  // moved by dx.
  static vnp_point at_offset(int64_t id, int32_t at, int32_t dx = 0) {
    // The layout is brought up to date before positions are asked of it, as the text may have
    // changed since it was last computed.
    vnp_edit_layout_update(control(id), state(id));
    vnp_point p = vnp_edit_pos_of(control(id), state(id), at);
    p.x += dx;
    p.y += vnp_edit_line_height(control(id)) / 2;
    vnp_client_to_screen(control(id), &p);
    return p;
  }

  // With pump false the click stays queued, which lets a caller put a second one right behind it.
  static void click(vnp_point p, bool pump = true) {
    vnp_headless_pointer_move(p.x, p.y);
    vnp_headless_pointer_button(1, true);
    vnp_headless_pointer_button(1, false);
    if (pump) vn_fb_pump_events();
  }
};

TEST_F(EditPointer, AClickFocusesTheEditAndPlacesTheCaretAtTheNearestBoundary) {
  const int64_t id = edit("hello world");
  // One pixel right of boundary 5 is still nearer to 5 than to 6.
  click(at_offset(id, 5, 1));
  EXPECT_EQ(vn_fb_edit_focused(), id);
  EXPECT_EQ(selection(id), std::make_pair(int64_t{5}, int64_t{5}));
  click(at_offset(id, 0, -1));
  EXPECT_EQ(selection(id), std::make_pair(int64_t{0}, int64_t{0})) << "left of the text: its start";
  click(at_offset(id, 11, 40));
  EXPECT_EQ(selection(id), std::make_pair(int64_t{11}, int64_t{11})) << "right of the text: its end";
}

TEST_F(EditPointer, DraggingSelectsAndGoesOnPastTheEdgeWhileTheButtonIsDown) {
  const int64_t id = edit("hello world");
  const vnp_point from = at_offset(id, 2), to = at_offset(id, 7);
  vnp_headless_pointer_move(from.x, from.y);
  vnp_headless_pointer_button(1, true);
  vnp_headless_pointer_move(to.x, to.y);
  vn_fb_pump_events();
  EXPECT_EQ(selection(id), std::make_pair(int64_t{2}, int64_t{7}));
  EXPECT_EQ(vnp_capture(), control(id)) << "the control holds the pointer while dragging";
  // The edit is 200 wide and 30 high, so this point lies beyond it both ways; the selection's end
  // stops at 11, the length of the text.
  vnp_headless_pointer_move(to.x + 400, to.y + 100);
  vn_fb_pump_events();
  EXPECT_EQ(selection(id), std::make_pair(int64_t{2}, int64_t{11})) << "outside the control, still selecting";
  vnp_headless_pointer_button(1, false);
  // Going back to the starting point would shrink the selection to 2..2 if the drag were still on.
  vnp_headless_pointer_move(from.x, from.y);
  vn_fb_pump_events();
  EXPECT_EQ(selection(id), std::make_pair(int64_t{2}, int64_t{11})) << "released, moving selects nothing";
  EXPECT_EQ(vnp_capture(), 0u);
}

TEST_F(EditPointer, ShiftClickExtendsFromTheAnchor) {
  const int64_t id = edit("hello world");
  click(at_offset(id, 8));
  // Shift is queued down before the click and up after it, so it is held while the click is
  // handled.
  vnp_headless_key(VNP_VK_LSHIFT, true, 0);
  click(at_offset(id, 3));
  vnp_headless_key(VNP_VK_LSHIFT, false, 0);
  vn_fb_pump_events();
  // The selection is reported in ascending order although it was made backwards, from 8 to 3.
  EXPECT_EQ(selection(id), std::make_pair(int64_t{3}, int64_t{8}));
  EXPECT_EQ(state(id)->anchor, 8) << "the anchor stays where the first click put it";
}

TEST_F(EditPointer, ADoubleClickSelectsTheWordUnderThePointer) {
  // The rows with and without ICU differ where punctuation sits inside a word: "don't" is 0..5
  // with it and 0..3 without, and the point in "3.14" (unit 7) belongs to 6..10 or stands alone as
  // 7..8.
  const struct {
    const char* text;
    int32_t under;
    bool icu;
    int64_t start, end;
  } cases[] = {
      {"hello brave world", 7, true, 6, 11}, {"hello brave world", 5, true, 5, 6}, {"don't stop", 1, true, 0, 5},
      {"don't stop", 1, false, 0, 3},        {"pi is 3.14 here", 7, true, 6, 10},  {"pi is 3.14 here", 7, false, 7, 8},
  };
  for (const auto& c : cases) {
    const int64_t id = edit(c.text);
    if (!c.icu) vnp_send(control(id), VNP_EM_SETWORDBREAKPROC, 0, 0);
    // Two pixels to the right puts the pointer on the character itself rather than on the boundary
    // before it.
    const vnp_point p = at_offset(id, c.under, 2);
    click(p, false);
    click(p);  // both queued before either is taken: a double click however busy the machine
    EXPECT_EQ(selection(id), std::make_pair(c.start, c.end)) << c.text << " at " << c.under << " icu " << c.icu;
    click(p);
    EXPECT_EQ(selection(id).first, selection(id).second) << "a third click is a single one again";
    // The next row's edit goes to the same place, so this one must be gone or the two would
    // overlap.
    ASSERT_EQ(vn_fb_edit_remove(id), 0);
  }
}

TEST_F(EditPointer, TheWheelScrollsAMultiLineEditThreeLinesANotchWithinItsText) {
  const int64_t id = edit("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12", 1, 60);
  const vnp_point p = at_offset(id, 0);
  // The wheel call takes no position, so the pointer is put over the edit beforehand.
  vnp_headless_pointer_move(p.x, p.y);
  // The greatest top line that still fills the control: with 3 of the 12 lines visible it is 9.
  const int32_t most = 12 - vnp_edit_visible_lines(control(id), state(id));
  const struct {
    int32_t delta, top;
  } steps[] = {{-120, 3}, {-240, most < 9 ? most : 9}, {-1200, most}, {120, most - 3}, {1200, 0}};
  for (const auto& s : steps) {
    vnp_headless_wheel(s.delta, false);
    vn_fb_pump_events();
    EXPECT_EQ(state(id)->top_line, s.top) << s.delta;
  }
  EXPECT_EQ(selection(id), std::make_pair(int64_t{0}, int64_t{0})) << "scrolling moves no caret";
}

TEST_F(EditPointer, UpDownHomeAndEndFollowTheLinesAsWrapped) {
  const int64_t id = vn_fb_edit_add(20, 20, 120, 200, 1, 1000);
  ASSERT_EQ(vn_fb_edit_set_text(id, "one two three four five six"), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  ASSERT_EQ(vn_fb_edit_focus(id), 0);
  vn_fb_pump_events();
  // At this width the lines start at 0 ("one two"), 8 ("three four") and 19 ("five six"). End
  // gives 18, before the space at the wrap, and Down from 8 reaches 19.
  const struct {
    uint32_t vk;
    int64_t caret;
  } keys[] = {{VNP_VK_DOWN, 8}, {VNP_VK_END, 18}, {VNP_VK_HOME, 8}, {VNP_VK_DOWN, 19}, {VNP_VK_UP, 8}, {VNP_VK_UP, 0}};
  for (const auto& k : keys) {
    vnp_headless_key(k.vk, true, 0);
    vnp_headless_key(k.vk, false, 0);
    vn_fb_pump_events();
    EXPECT_EQ(selection(id), std::make_pair(k.caret, k.caret)) << k.vk;
  }
}

}  // namespace
