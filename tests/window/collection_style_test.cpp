// vn-sanitize: address
// Collection styling as the headless screen shows it: style colours in list
// rows and labels, high contrast taking them away and giving them back,
// text padding, the range of every style field, the face's length, the
// label height's relayout, rows too long to draw, and multi-selection trees
// highlighting their selection rather than their caret.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "window_fixture.h"

using namespace vn_window_test;

namespace {

// Colours as the screen shows them (0xRRGGBB).
constexpr uint32_t kGreen = 0x00FF00, kRed = 0xFF0000, kBlue = 0x0000FF, kYellow = 0xFFFF00, kGrey = 0x808080;
constexpr uint32_t kSystemHighlight = 0x0078D7, kHighContrastWindow = 0x000000;

// A copy of a control's screen area, stored row by row with 0, 0 at the control's top left corner.
// Lookups aren't bounds-checked, so rectangles must lie inside the control. Their right and bottom
// edges are exclusive.
struct Pixels {
  std::vector<uint32_t> px;
  int32_t width = 0, height = 0;
  uint32_t at(int32_t x, int32_t y) const { return px[static_cast<size_t>(y) * width + x]; }
  int count(uint32_t color, const vnp_rect& r) const {
    int n = 0;
    for (int32_t y = r.top; y < r.bottom; y++)
      for (int32_t x = r.left; x < r.right; x++) n += at(x, y) == color;
    return n;
  }
  // The leftmost column in a band of rows holding a pixel of neither colour.
  int32_t first_ink(const vnp_rect& r, uint32_t a, uint32_t b) const {
    // Columns are the outer loop, so the first hit is the leftmost one whatever its height. The
    // result is -1 when the area holds nothing but the two given colours.
    for (int32_t x = r.left; x < r.right; x++)
      for (int32_t y = r.top; y < r.bottom; y++)
        if (at(x, y) != a && at(x, y) != b) return x;
    return -1;
  }
};

class Style : public Desktop {
 protected:
  void SetUp() override {
    // Fontconfig reads this variable when it initialises, so it is set before anything opens a
    // window or loads a font. The settings are reset further down so that a test starts without
    // high contrast.
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    Desktop::SetUp();
    vnp_headless_set_settings({});
    ASSERT_EQ(vn_fb_init_ex("Style", 400, 400), 0);
    vn_fb_pump_events();
  }

  static int64_t make(int64_t kind) {
    const int64_t g[4] = {10, 10, 250, 200};
    return vn_fb_collection_create(kind, g, "Label");
  }

  static vn_collection* record(int64_t id) { return vn_fb_collection_find(id); }

  // What the screen shows of a control after a present.
  static Pixels shown(vnp_hwnd h) {
    // Pending work is pumped first and then presented, since the pixels are read back from the
    // screen. Tests index the result with client rectangles from row_rect, which relies on the
    // control's client area starting at its window's corner.
    vn_fb_pump_events();
    EXPECT_EQ(vn_fb_present(), 0);
    vnp_rect r{};
    vnp_window_rect(h, &r);
    Pixels p;
    p.width = r.right - r.left;
    p.height = r.bottom - r.top;
    p.px.resize(static_cast<size_t>(p.width) * p.height);
    EXPECT_TRUE(vnp_headless_read(r.left, r.top, p.width, p.height, p.px.data()));
    // Drops the top byte, so that pixels compare equal to plain 0xRRGGBB constants.
    for (uint32_t& v : p.px) v &= 0xFFFFFF;
    return p;
  }

  static vnp_rect row_rect(vnp_hwnd list, int32_t row) {
    vnp_rect r{};
    vnp_send(list, VNP_LB_GETITEMRECT, static_cast<uint64_t>(row), reinterpret_cast<int64_t>(&r));
    return r;
  }

  // A style with every colour unset and every size 0, then the changes.
  static std::vector<int64_t> style(std::initializer_list<std::pair<int, int64_t>> set = {}) {
    // Fields 0 to 7 are colours, where -1 means unset because 0 is black. The others are the font
    // size (8), weight (9), item height (10), label height (11) and text padding (12).
    std::vector<int64_t> s(13, 0);
    for (int i = 0; i < 8; i++) s[i] = -1;
    for (const auto& [i, v] : set) s[i] = v;
    return s;
  }

  // Replaces the whole settings record, so anything else set before goes back to its default. The
  // pump lets the window handle the change before the test looks.
  static void high_contrast(bool on) {
    vnp_desktop_settings s{};
    s.high_contrast = on;
    vnp_headless_set_settings(s);
    vn_fb_pump_events();
  }
};

// The style is applied once and only the setting changes between phases, so the third phase shows
// that the colours were kept and come back without another call. Row 0 is the selected one and row
// 1 shows the normal colours.
TEST_F(Style, ColoursReachRowsAndLabelUntilHighContrastTakesThem) {
  const int64_t id = make(1);
  vn_fb_collection_add(id, 0, "first row");
  vn_fb_collection_add(id, 0, "second row");
  ASSERT_EQ(vn_fb_collection_select(id, 1), 0);
  const std::vector<int64_t> s = style({{0, kGreen}, {1, kRed}, {2, kBlue}, {3, kYellow}, {5, kGrey}, {6, 0}});
  ASSERT_EQ(vn_fb_collection_style(id, s.data(), nullptr), 0);
  const vnp_hwnd list = record(id)->control, label = record(id)->label;
  const vnp_rect row0 = row_rect(list, 0), row1 = row_rect(list, 1);
  // A band under the last row, where the list draws no text: 199 by 18 pixels, and all 3,582 must
  // have the background colour.
  const vnp_rect below{1, row1.bottom + 2, 200, row1.bottom + 20};
  struct Phase {
    const char* name;
    bool high_contrast;
    uint32_t background, selection, label_back;
  } phases[] = {
      {"styled", false, kGreen, kBlue, kGrey},
      {"high contrast", true, kHighContrastWindow, 0x1AEBFF, 0x000000},
      {"styled again", false, kGreen, kBlue, kGrey},
  };
  for (const Phase& p : phases) {
    high_contrast(p.high_contrast);
    const Pixels l = shown(list);
    // Text covers part of a row, so the count only has to exceed two full pixel lines of it,
    // unlike the empty band below.
    EXPECT_GT(l.count(p.selection, row0), (row0.right - row0.left) * 2) << p.name;
    EXPECT_GT(l.count(p.background, row1), (row1.right - row1.left) * 2) << p.name;
    EXPECT_EQ(l.count(p.background, below), (below.right - below.left) * (below.bottom - below.top)) << p.name;
    if (!p.high_contrast) {
      EXPECT_GT(l.count(kYellow, row0), 0) << p.name << ": selected text";
      EXPECT_GT(l.count(kRed, row1), 0) << p.name << ": text";
    }
    const Pixels lb = shown(label);
    // The top right corner is out of reach of the short text, so it shows the label's background.
    EXPECT_EQ(lb.at(lb.width - 1, 0), p.label_back) << p.name;
  }
}

TEST_F(Style, PaddingInsetsRowTextAndTheUnstyledListKeepsTwoPixels) {
  const int64_t id = make(1);
  vn_fb_collection_add(id, 0, "Hello");
  const vnp_hwnd list = record(id)->control;
  // Applies a style, or clears it for null, and returns the column where the row's text begins.
  // Both ignored colours are white because none of these styles sets a background.
  auto text_left = [&](const std::vector<int64_t>* s) {
    EXPECT_EQ(vn_fb_collection_style(id, s != nullptr ? s->data() : nullptr, nullptr), 0);
    const Pixels p = shown(list);
    const vnp_rect r = row_rect(list, 0);
    return p.first_ink({r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, 0xFFFFFF, 0xFFFFFF);
  };
  // The interface font's size, so that only the padding differs.
  const std::vector<int64_t> zero = style({{8, 12}}), five = style({{8, 12}, {12, 5}}),
                             fifteen = style({{8, 12}, {12, 15}});
  // Everything is measured against a padding of 5, which leaves the glyph's own left bearing out
  // of the comparison: 15 starts 10 pixels further right, 0 starts 5 further left, and no style,
  // with its 2, starts 3 further left. The unstyled case runs last, which is why style_set is
  // false afterwards.
  const int32_t at5 = text_left(&five);
  EXPECT_EQ(text_left(&fifteen), at5 + 10);
  EXPECT_EQ(text_left(&zero), at5 - 5) << "a style's padding of 0";
  EXPECT_EQ(text_left(nullptr), at5 - 3) << "no style: 2";
  EXPECT_FALSE(record(id)->style_set);
}

TEST_F(Style, EveryFieldHasItsRangeAndAFailureKeepsTheStyle) {
  const int64_t id = make(2);
  const std::vector<int64_t> good = style({{0, 0x123456}, {11, 30}});
  ASSERT_EQ(vn_fb_collection_style(id, good.data(), nullptr), 0);
  struct Case {
    const char* name;
    int field;
    int64_t value;
    bool ok;
  } cases[] = {
      {"colour 0xFFFFFF", 0, 0xFFFFFF, true},
      {"colour 0x1000000", 1, 0x1000000, false},
      {"colour -2", 7, -2, false},
      {"size 96", 8, 96, true},
      {"size 97", 8, 97, false},
      {"weight 1,000", 9, 1000, true},
      {"weight 1,001", 9, 1001, false},
      {"item height 129", 10, 129, false},
      {"label height 129", 11, 129, false},
      {"padding 64", 12, 64, true},
      {"padding 65", 12, 65, false},
      {"size -1", 8, -1, false},
  };
  // Each case changes one field of the good style, and that style is applied again afterwards, so
  // no case depends on another. After a refusal the label height must still be 30, which would be
  // lost if the call had reset or partly applied the style.
  for (const Case& c : cases) {
    std::vector<int64_t> s = good;
    s[c.field] = c.value;
    EXPECT_EQ(vn_fb_collection_style(id, s.data(), nullptr) == 0, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(record(id)->label_height, 30) << c.name;
    }
    ASSERT_EQ(vn_fb_collection_style(id, good.data(), nullptr), 0);
  }
  // The control takes colours with red in the lowest byte, so 0x123456 comes back as 0x563412.
  EXPECT_EQ(vnp_send(record(id)->control, VNP_TVM_GETBKCOLOR, 0, 0), 0x563412);
  // A face name may have 31 characters at most, which with its terminator fills 32.
  const std::string face31(31, 'f'), face32(32, 'f');
  EXPECT_EQ(vn_fb_collection_style(id, good.data(), face31.c_str()), 0);
  EXPECT_EQ(vn_fb_collection_style(id, good.data(), face32.c_str()), -1);
  EXPECT_EQ(vn_fb_collection_style(id, good.data(), "\xFF"), -1);
  EXPECT_EQ(vn_fb_collection_style(id, good.data(), ""), 0);
  EXPECT_EQ(vn_fb_collection_style(999, good.data(), nullptr), -1);
  // High contrast gives trees their default colours; clearing the style too.
  high_contrast(true);
  EXPECT_EQ(vnp_send(record(id)->control, VNP_TVM_GETBKCOLOR, 0, 0), kVnpClrNone);
  high_contrast(false);
  // The colour returns from the stored style, which also shows that the refused calls above left
  // it in place.
  EXPECT_EQ(vnp_send(record(id)->control, VNP_TVM_GETBKCOLOR, 0, 0), 0x563412);
  ASSERT_EQ(vn_fb_collection_style(id, nullptr, nullptr), 0);
  EXPECT_EQ(vnp_send(record(id)->control, VNP_TVM_GETBKCOLOR, 0, 0), kVnpClrNone);
}

// The label grows from 24 to 40 inside the same outer geometry, so the control's top moves down by
// 16 while its bottom stays where it was.
TEST_F(Style, ALabelHeightMovesTheBorderBetweenLabelAndControl) {
  const int64_t id = make(1);
  vnp_rect label{}, control{};
  vnp_window_rect(record(id)->label, &label);
  vnp_window_rect(record(id)->control, &control);
  EXPECT_EQ(label.bottom - label.top, 24);
  const std::vector<int64_t> s = style({{11, 40}});
  ASSERT_EQ(vn_fb_collection_style(id, s.data(), nullptr), 0);
  vnp_rect label2{}, control2{};
  vnp_window_rect(record(id)->label, &label2);
  vnp_window_rect(record(id)->control, &control2);
  EXPECT_EQ(label2.bottom - label2.top, 40);
  EXPECT_EQ(control2.top, control.top + 16);
  EXPECT_EQ(control2.bottom, control.bottom);
}

TEST_F(Style, ARowTooLongToDrawShowsItsBackgroundAndFocusWithoutText) {
  const int64_t id = make(1);
  const vnp_hwnd list = record(id)->control;
  vn_fb_collection_add(id, 0, "W");
  // Programs cannot add such a row; the control itself can hold one.
  const std::u16string longest(1025, u'W');
  vnp_send(list, VNP_LB_ADDSTRING, 0, reinterpret_cast<int64_t>(longest.c_str()));
  // Sending the string directly goes round the collection's own bookkeeping. The row's item data
  // holds its id, so 2 is stored there, and last_item_id is raised to match; the select call below
  // can then find the row by id.
  vnp_send(list, VNP_LB_SETITEMDATA, 1, 2);
  record(id)->last_item_id = 2;
  ASSERT_EQ(vn_fb_collection_focus(id), 0);
  ASSERT_EQ(vn_fb_collection_select(id, 2), 0);
  const Pixels p = shown(list);
  const vnp_rect r = row_rect(list, 1), inner{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  // Text would leave pixels of another colour, so an inner area filled completely with the
  // highlight proves that none was drawn. The whole row has fewer highlight pixels than its area
  // because the focus rectangle runs along the one-pixel edge left out here.
  EXPECT_EQ(p.count(kSystemHighlight, inner), (inner.right - inner.left) * (inner.bottom - inner.top));
  EXPECT_LT(p.count(kSystemHighlight, r), (r.right - r.left) * (r.bottom - r.top)) << "the focus rectangle";
  const vnp_rect first = row_rect(list, 0);
  EXPECT_GE(p.first_ink({first.left + 1, first.top, first.right - 1, first.bottom}, 0xFFFFFF, 0xFFFFFF), 0)
      << "a short row has its text";
}

// Selecting 1 puts the caret there. Adding 2 and then deselecting 1 leaves the caret and the
// selection on different items, so the highlight can only be following one of them.
TEST_F(Style, MultiSelectionTreesHighlightTheSelectionNotTheCaret) {
  const int64_t id = make(5);
  vn_fb_collection_add(id, 0, "caret");
  vn_fb_collection_add(id, 0, "selected");
  ASSERT_EQ(vn_fb_collection_select(id, 1), 0);
  ASSERT_EQ(vn_fb_collection_set_selected(id, 2, 1), 0);
  ASSERT_EQ(vn_fb_collection_set_selected(id, 1, 0), 0);
  ASSERT_EQ(vn_fb_collection_focus(id), 0);
  const vnp_hwnd tree = record(id)->control;
  const Pixels p = shown(tree);
  auto label_of = [&](int64_t item) {
    vnp_rect r{};
    const vnp_tree_item h = vn_fb_collection_item_find(record(id), item)->handle;
    // The handle goes into the rectangle's first bytes as the message's input, and the label's
    // rectangle replaces it.
    memcpy(&r, &h, sizeof h);
    vnp_send(tree, VNP_TVM_GETITEMRECT, 1, reinterpret_cast<int64_t>(&r));
    return r;
  };
  EXPECT_EQ(p.count(kSystemHighlight, label_of(1)), 0);
  EXPECT_GT(p.count(kSystemHighlight, label_of(2)), 0);
}

}  // namespace
