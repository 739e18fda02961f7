// vn-sanitize: address
// Edit controls as the screen shows them on the headless desktop: text in
// the control's rectangle over the framebuffer, the selection while
// focused, the blinking caret, bullets for passwords, the read-only shade,
// word wrap and scrolling that keeps the caret in view.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/desktop/controls_edit.h"
#include "window_fixture.h"

using namespace vn_window_test;

namespace {

// Presents the window, reads an edit's rectangle back from the headless screen and judges it by
// its pixels, often by counting those of one colour. A present also brings the layout and
// scrolling up to date, so the tests call shown() before they look at either. The selection band
// and the caret appear with the focus alone, so edits whose pictures are compared whole stay
// unfocused. The colours have no alpha byte, since shown() strips it.
constexpr uint32_t kBackground = 0xFFFFFF, kText = 0x000000, kSelection = 0x0078D7, kReadOnly = 0xF0F0F0;

class EditDraw : public Desktop {
 protected:
  void SetUp() override {
    // Fontconfig reads this variable when it loads its configuration, so it is set before the
    // desktop starts. The line breaks expected below depend on the test fonts.
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    Desktop::SetUp();
    ASSERT_EQ(vn_fb_init_ex("EditDraw", 400, 300), 0);
    // A fill unlike the edit colours, so framebuffer pixels can be told from the control's.
    ASSERT_EQ(vn_fb_fill(0x102030), 0);
    vn_fb_pump_events();
  }

  // The id must name a live edit: the entry found is dereferenced at once, here and in state().
  static vnp_hwnd control(int64_t id) { return vn_fb_edit_find(id)->control; }
  static vnp_edit_state* state(int64_t id) { return vnp_edit_of(control(id)); }

  // The control's pixels as the screen shows them after a present.
  static std::vector<uint32_t> shown(int64_t id, int32_t* width = nullptr) {
    // Present first, or the screen would still show the state before the last change.
    EXPECT_EQ(vn_fb_present(), 0);
    vnp_rect r{};
    vnp_window_rect(control(id), &r);
    const int32_t w = r.right - r.left, h = r.bottom - r.top;
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    EXPECT_TRUE(vnp_headless_read(r.left, r.top, w, h, px.data()));
    for (uint32_t& p : px) p &= 0xFFFFFF;
    if (width != nullptr) *width = w;
    return px;
  }

  static int count(const std::vector<uint32_t>& px, uint32_t color) {
    return static_cast<int>(std::count(px.begin(), px.end(), color));
  }

  // Pixels that are neither the background nor the edge: ink.
  static int ink(const std::vector<uint32_t>& px, int32_t width, uint32_t background = kBackground) {
    // The three outermost pixels on each side are skipped to leave out the edge; of a 200 x 30
    // edit, 194 x 24 are examined.
    int n = 0;
    const int32_t height = static_cast<int32_t>(px.size()) / width;
    for (int32_t y = 3; y < height - 3; y++)
      for (int32_t x = 3; x < width - 3; x++) n += px[static_cast<size_t>(y) * width + x] != background;
    return n;
  }

  static void focus(int64_t id) {
    ASSERT_EQ(vn_fb_edit_focus(id), 0);
    vn_fb_pump_events();
  }

  // The caret's column: ink exactly where the caret stands.
  static bool caret_shown(int64_t id) {
    int32_t w = 0;
    const std::vector<uint32_t> px = shown(id, &w);
    const vnp_edit_state* e = state(id);
    // The caret's position indexes the window's pixels directly, so both must share one origin,
    // the control's top left corner. The sample is taken three rows down, inside the caret's
    // height.
    const vnp_point p = vnp_edit_pos_of(control(id), e, e->caret);
    return px[static_cast<size_t>(p.y + 3) * w + p.x] == kText;
  }
};

TEST_F(EditDraw, TheControlShowsItsTextInsideItsSunkenEdgeOverTheFramebuffer) {
  const int64_t id = vn_fb_edit_add(20, 20, 200, 30, 0, 100);
  int32_t w = 0;
  std::vector<uint32_t> empty = shown(id, &w);
  EXPECT_EQ(ink(empty, w), 0) << "an empty unfocused edit is its background";
  EXPECT_EQ(empty[0], 0x7A7A7Au) << "the edge, darker at the top left";
  EXPECT_EQ(empty[empty.size() - 1], 0xE3E3E3u);
  ASSERT_EQ(vn_fb_edit_set_text(id, "Hello"), 0);
  const std::vector<uint32_t> hello = shown(id, &w);
  EXPECT_GT(count(hello, kText), 10) << "the text is drawn";
  EXPECT_EQ(ink(hello, w), ink(shown(id), w)) << "drawn the same every time";
  std::vector<uint32_t> around(10);
  // Ten pixels from x 10 to 19, just left of the edit that starts at 20, in a row that crosses it.
  const vnp_point o = screen_of(10, 30);
  ASSERT_TRUE(vnp_headless_read(o.x, o.y, 10, 1, around.data()));
  for (uint32_t p : around) EXPECT_EQ(p & 0xFFFFFF, 0x102030u) << "the framebuffer shows around it";
}

TEST_F(EditDraw, TheSelectionIsHighlightedOnlyWhileTheControlHasTheFocus) {
  const int64_t id = vn_fb_edit_add(20, 20, 200, 30, 0, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "Hello world"), 0);
  ASSERT_EQ(vn_fb_edit_select(id, 0, 5), 0);
  EXPECT_EQ(count(shown(id), kSelection), 0);
  focus(id);
  const std::vector<uint32_t> half = shown(id);
  EXPECT_GT(count(half, kSelection), 50);
  EXPECT_GT(count(half, 0xFFFFFF), 50) << "selected text in the highlight's own text colour";
  ASSERT_EQ(vn_fb_edit_select(id, 0, -1), 0);
  EXPECT_GT(count(shown(id), kSelection), count(half, kSelection)) << "a longer selection, a wider band";
  ASSERT_EQ(vn_fb_edit_focus(0), 0);
  vn_fb_pump_events();
  EXPECT_EQ(count(shown(id), kSelection), 0);
}

TEST_F(EditDraw, TheCaretBlinksOnItsTimerWhileFocusedAndStopsWithoutFocus) {
  const int64_t id = vn_fb_edit_add(20, 20, 200, 30, 0, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "ab"), 0);
  EXPECT_FALSE(caret_shown(id));
  focus(id);
  EXPECT_TRUE(caret_shown(id));
  const vnp_desk_thread* t = vnp_desk_self(false);
  // Looks through this thread's timers for the control's blink timer and gives its interval, or 0
  // if none is running.
  auto blink_timer = [&] {
    for (uint32_t i = 0; i < t->timer_count; i++)
      if (t->timers[i].hwnd == control(id) && t->timers[i].id == kVnpEditBlinkTimer) return t->timers[i].interval;
    return int64_t{0};
  };
  EXPECT_EQ(blink_timer(), kVnpEditBlinkMs) << "a timer drives the blink";
  // Focusing left the caret visible, so the first tick hides it. The ticks are posted by hand
  // instead of waiting out the interval, and the sequence ends hidden so that the key press below
  // has to bring the caret back.
  const bool phases[] = {false, true, false};
  for (bool on : phases) {
    vnp_post(control(id), VNP_WM_TIMER, kVnpEditBlinkTimer, 0);
    vn_fb_pump_events();
    EXPECT_EQ(caret_shown(id), on);
  }
  vnp_headless_key(VNP_VK_LEFT, true, 0);
  vnp_headless_key(VNP_VK_LEFT, false, 0);
  vn_fb_pump_events();
  EXPECT_TRUE(caret_shown(id)) << "moving the caret shows it at once";
  ASSERT_EQ(vn_fb_edit_focus(0), 0);
  vn_fb_pump_events();
  EXPECT_EQ(blink_timer(), 0) << "no timer without the focus";
  EXPECT_FALSE(caret_shown(id));
}

TEST_F(EditDraw, APasswordShowsOneBulletPerCharacterAndNeverItsText) {
  const int64_t pass = vn_fb_edit_add(20, 20, 200, 30, 4, 100);
  const int64_t plain = vn_fb_edit_add(20, 60, 200, 30, 0, 100);
  ASSERT_EQ(vn_fb_edit_set_text(pass, "ab\xF0\x9F\x98\x80"), 0);  // a surrogate pair is one character
  // Three bullets to match: "ab" and the emoji are 4 units but 3 characters. The edits have the
  // same size, so their pixels can be compared whole.
  ASSERT_EQ(vn_fb_edit_set_text(plain, "\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F"), 0);
  EXPECT_EQ(shown(pass), shown(plain));
  // With the same text in the clear the pictures must differ, which shows that the match above
  // came from the bullets.
  ASSERT_EQ(vn_fb_edit_set_text(plain, "ab\xF0\x9F\x98\x80"), 0);
  EXPECT_NE(shown(pass), shown(plain));
}

TEST_F(EditDraw, AReadOnlyEditIsShaded) {
  const int64_t id = vn_fb_edit_add(20, 20, 200, 30, 2, 100);
  int32_t w = 0;
  const std::vector<uint32_t> shaded = shown(id, &w);
  EXPECT_EQ(ink(shaded, w, kReadOnly), 0);
  ASSERT_EQ(vn_fb_edit_state(id, 1, 1, 0), 0);
  const std::vector<uint32_t> plain = shown(id, &w);
  EXPECT_EQ(ink(plain, w), 0) << "writable again, the plain background";
}

// Lines as the layout made them, the text of each without its break.
std::vector<std::u16string> lines_of(const vnp_edit_state* e) {
  // Reads the line table as it stands, so the text must have been laid out since its last change;
  // the caller presents and checks layout.valid first.
  std::vector<std::u16string> out;
  for (int32_t k = 0; k < e->layout.line_count; k++) {
    const int32_t a = e->layout.line_starts[k];
    out.emplace_back(e->text.units + a, e->text.units + vnp_edit_line_end(e, k));
  }
  return out;
}

TEST_F(EditDraw, AMultiLineEditWrapsAtSpacesAndBreaksWordsTooLongForALine) {
  const int64_t id = vn_fb_edit_add(20, 20, 120, 200, 1, 1000);
  EXPECT_EQ(vnp_window_style(control(id)) & VNP_ES_AUTOHSCROLL, 0u) << "multi-line edits never scroll sideways";
  // A line breaks after a space, and the space stays on the line it ends, even in a run wider than
  // the control. A word with no space is cut where it stops fitting: 20 letters w become 7 + 7 +
  // 6. An empty line between two breaks keeps an entry of its own.
  const struct {
    const char* text;
    std::vector<std::u16string> lines;
  } cases[] = {
      {"one two three four five six", {u"one two ", u"three four ", u"five six"}},
      {"ab\ncd", {u"ab", u"cd"}},
      {"a\r\n\r\nb", {u"a", u"", u"b"}},
      {"wwwwwwwwwwwwwwwwwwww", {u"wwwwwww", u"wwwwwww", u"wwwwww"}},
      {"aaa                                        b", {u"aaa                                        ", u"b"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(vn_fb_edit_set_text(id, c.text), 0);
    shown(id);
    ASSERT_TRUE(state(id)->layout.valid);
    EXPECT_EQ(lines_of(state(id)), c.lines) << c.text;
  }
  vnp_rect r{};
  vnp_window_rect(control(id), &r);
  ASSERT_EQ(vn_fb_edit_bounds(id, 20, 20, 300, 200), 0);
  ASSERT_EQ(vn_fb_edit_set_text(id, "one two three four five six"), 0);
  shown(id);
  EXPECT_EQ(lines_of(state(id)), (std::vector<std::u16string>{u"one two three four five six"})) << "wider, one line";
}

TEST_F(EditDraw, ScrollingKeepsTheCaretInView) {
  const int64_t single = vn_fb_edit_add(20, 20, 80, 30, 0, 1000);
  ASSERT_EQ(vn_fb_edit_set_text(single, "the quick brown fox jumps over the lazy dog"), 0);
  // 43 is the length of the text, so the caret stands at its end, far beyond an 80 pixel wide
  // edit.
  ASSERT_EQ(vn_fb_edit_select(single, 43, 43), 0);
  shown(single);
  const vnp_rect a = vnp_edit_text_area(control(single), state(single));
  vnp_point p = vnp_edit_pos_of(control(single), state(single), 43);
  EXPECT_GT(state(single)->scroll_x, 0);
  EXPECT_GE(p.x, a.left);
  EXPECT_LT(p.x, a.right);
  ASSERT_EQ(vn_fb_edit_select(single, 0, 0), 0);
  shown(single);
  EXPECT_EQ(state(single)->scroll_x, 0);

  const int64_t multi = vn_fb_edit_add(20, 60, 120, 60, 1, 1000);
  ASSERT_EQ(vn_fb_edit_set_text(multi, "1\n2\n3\n4\n5\n6\n7\n8\n9"), 0);
  // Nine digits and eight CR LF breaks make 9 + 16 = 25 units; offset 24 is just before the "9" on
  // the last line.
  ASSERT_EQ(vn_fb_edit_select(multi, 24, 24), 0);
  shown(multi);
  const vnp_edit_state* e = state(multi);
  const int32_t visible = vnp_edit_visible_lines(control(multi), e);
  // Scrolled no further than needed: the last line sits at the bottom, so with 3 lines visible the
  // top line would be 6.
  EXPECT_EQ(e->top_line, 9 - visible);
  p = vnp_edit_pos_of(control(multi), e, 24);
  EXPECT_GE(p.y, vnp_edit_text_area(control(multi), e).top);
  ASSERT_EQ(vn_fb_edit_select(multi, 0, 0), 0);
  shown(multi);
  EXPECT_EQ(state(multi)->top_line, 0);
}

}  // namespace
