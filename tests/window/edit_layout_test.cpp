// vn-sanitize: address
// A multi-line edit lays out again only the paragraphs an edit touched and
// moves the rest: after every kind of edit its line table and pen positions
// must be exactly those of a layout made afresh from the whole text.
#include <string>
#include <vector>

#include "edit_fixture.h"

using namespace vn_window_test;

namespace {

// Forty paragraphs, some wrapped over several lines, some empty, one ended
// by a lone CR and the rest by CR LF.
std::u16string paragraphs() {
  std::u16string t;
  for (int i = 0; i < 40; i++) {
    if (i % 7 == 3) {
      t += u"\r\n";
      continue;
    }
    std::u16string p = u"paragraph " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    for (int w = 0; w < i % 5 * 2; w++) p += u" some words to wrap";
    t += p + (i == 20 ? u"\r" : u"\r\n");
  }
  return t;
}

struct layout_copy {
  std::vector<int32_t> lines, x;
  bool operator==(const layout_copy&) const = default;
};

layout_copy copy_of(const vnp_edit_state* e) {
  const vnp_edit_layout& l = e->layout;
  return {{l.line_starts, l.line_starts + l.line_count}, {l.x, l.x + e->text.length + 1}};
}

class EditLayout : public EditTest {
 protected:
  void SetUp() override {
    EditTest::SetUp();
    open();
  }

  // A new control with the whole text laid out.
  void open() {
    id_ = vn_fb_edit_add(10, 10, 220, 200, 1, 100000);
    ASSERT_GT(id_, 0);
    const std::u16string t = paragraphs();
    ASSERT_EQ(vnp_send(control(id_), VNP_WM_SETTEXT, 0, reinterpret_cast<int64_t>(t.c_str())), 1);
    ASSERT_TRUE(update());
    ASSERT_GT(state(id_)->layout.line_count, 60) << "the text should wrap";
  }

  bool update() const { return vnp_edit_layout_update(control(id_), state(id_)); }

  void replace(int32_t start, int32_t end, const char16_t* with) const {
    vnp_send(control(id_), VNP_EM_SETSEL, static_cast<uint64_t>(start), end);
    vnp_send(control(id_), VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(with));
  }

  // The layout kept up to date against one made from nothing.
  void expect_fresh_layout() const {
    ASSERT_TRUE(update());
    vnp_edit_state* e = state(id_);
    const layout_copy kept = copy_of(e);
    e->layout.valid = false;
    e->layout.edited = false;
    ASSERT_TRUE(update());
    const layout_copy fresh = copy_of(e);
    EXPECT_EQ(kept.lines, fresh.lines);
    EXPECT_EQ(kept.x, fresh.x);
  }

  int64_t id_ = 0;
};

// Offsets are in the text above: paragraph 9 ends with CR LF at 763, 10 is
// empty (765), 12 starts at 818, 20 ends with a lone CR at 1568, and the text
// is 2999 units long.
struct edit_case {
  const char* name;
  int32_t start, end;
  const char16_t* with;
  bool undo_after;
};
constexpr edit_case kEdits[] = {
    {"a letter typed in a wrapped paragraph", 830, 830, u"x", false},
    {"a word long enough to wrap anew", 830, 830, u"overlongwordthatcannotfitononelineatallhere", false},
    {"a letter deleted", 830, 831, u"", false},
    {"a deletion across paragraphs", 830, 1300, u"", false},
    {"a paste with breaks", 1000, 1010, u"one\r\ntwo\r\n\r\nthree and more words to wrap around", false},
    {"an LF typed after a lone CR", 1569, 1569, u"\n", false},
    {"a CR typed before an LF", 764, 764, u"\r", false},
    {"the LF of a CR LF deleted", 764, 765, u"", false},
    {"the CR of a CR LF deleted", 763, 764, u"", false},
    {"an empty paragraph removed", 765, 767, u"", false},
    {"a break typed at the start", 0, 0, u"\r\n", false},
    {"text typed at the end", 2999, 2999, u" tail", false},
    {"the last break deleted", 2997, 2999, u"", false},
    {"everything deleted", 0, 2999, u"", false},
    {"a deletion across paragraphs undone", 830, 1300, u"", true},
    {"a paste with breaks undone", 1000, 1010, u"a\r\nb\r\nc", true},
};

TEST_F(EditLayout, EveryEditLeavesTheLayoutOfAFreshOne) {
  ASSERT_EQ(state(id_)->text.length, 2999);
  for (const edit_case& c : kEdits) {
    SCOPED_TRACE(c.name);
    vn_fb_edit_remove(id_);
    open();
    replace(c.start, c.end, c.with);
    expect_fresh_layout();
    if (c.undo_after) {
      ASSERT_EQ(vnp_send(control(id_), VNP_EM_UNDO, 0, 0), 1);
      expect_fresh_layout();
    }
  }
}

TEST_F(EditLayout, EditsBetweenTwoLayoutsAreMerged) {
  replace(2000, 2000, u"first\r\n");
  replace(500, 520, u"second");           // before the first
  replace(2500, 2520, u"");               // after both
  replace(1985, 1988, u"\r\nthird\r\n");  // overlapping the first
  expect_fresh_layout();
}

TEST_F(EditLayout, AnEditAfterAResizeOfTheSameWidthIsPatched) {
  replace(830, 830, u"typed");
  vn_fb_edit_bounds(id_, 10, 10, 220, 120);  // height only
  expect_fresh_layout();
  replace(830, 830, u"more");
  vn_fb_edit_bounds(id_, 10, 10, 160, 120);  // narrower: everything rewraps
  expect_fresh_layout();
}

}  // namespace
