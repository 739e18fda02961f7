// vn-sanitize: address
// Rich edits on the headless desktop: their creation rules, text with
// paragraph breaks, selection around surrogate pairs, character formats of
// the selection, undo and redo, and RTF out and in, where a failed import
// leaves the edit as it was.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "edit_fixture.h"
#include "window/rtf.h"

using namespace vn_window_test;

namespace {

// The sum of flag 8, rich, and flag 1, multi-line; an edit with 8 alone is refused.
constexpr int64_t kRich = 9;  // multi-line and rich

// The four values vn_fb_edit_format_get writes, in its order. The effect bits are 1 bold, 2
// italic, 4 underline and 8 strike-out. A mask bit is set where the whole selection agrees on that
// effect. Colour is -1 when automatic or mixed, and size is in points, or 0 when mixed.
struct Format {
  int64_t effects, mask, colour, size;
  bool operator==(const Format&) const = default;
};

// GoogleTest finds this operator through the type's namespace and prints a failed comparison with
// it. The stream goes back to decimal after the colour so that the size is not printed in
// hexadecimal.
std::ostream& operator<<(std::ostream& o, const Format& f) {
  return o << '{' << f.effects << ',' << f.mask << ',' << std::hex << f.colour << std::dec << ',' << f.size << '}';
}

class RichEdit : public EditTest {
 protected:
  // Code 1 is the change event, and the edit's id travels in the last field. Tests compare whole
  // events, so a stray value in another field fails as well.
  static Event changed(int64_t id) { return {VN_EV_EDIT, 1, 0, 0, 0, 0, id}; }

  static Format format_of(int64_t id) {
    // The -9 marks entries the call left unwritten, so a partly filled result cannot pass for a
    // real format.
    int64_t out[4] = {-9, -9, -9, -9};
    EXPECT_EQ(vn_fb_edit_format_get(id, out, 4), 0);
    return {out[0], out[1], out[2], out[3]};
  }

  // This moves the selection and leaves it moved. A test that needs its earlier selection or caret
  // afterwards has to set it again.
  static Format format_at(int64_t id, int64_t start, int64_t end) {
    EXPECT_EQ(vn_fb_edit_select(id, start, end), 0);
    return format_of(id);
  }

  static std::string exported(int64_t id) {
    // Null with capacity 0 asks for the length, which does not count the closing NUL. The real
    // call therefore needs n + 1 bytes, and the string is cut back to n afterwards.
    const int64_t n = vn_fb_edit_export_rtf(id, nullptr, 0);
    EXPECT_GT(n, 0);
    std::string s(static_cast<size_t>(n) + 1, '?');
    EXPECT_EQ(vn_fb_edit_export_rtf(id, s.data(), n + 1), n);
    s.resize(static_cast<size_t>(n));
    return s;
  }

  static int64_t import(int64_t id, const std::string& rtf) {
    return vn_fb_edit_import_rtf(id, rtf.data(), static_cast<int64_t>(rtf.size()));
  }

  // The text goes through the headless keyboard to whichever edit has the focus, so callers start
  // with focused_edit. Without the pump the input would still be waiting when the test reads the
  // text.
  static void type(const char* utf8) {
    vnp_headless_text(utf8);
    vn_fb_pump_events();
  }

  // Control is held down around the key, as on a real keyboard, and all four events are queued
  // before one pump delivers them.
  static void chord(uint32_t vk) {
    vnp_headless_key(VNP_VK_LCONTROL, true, 0);
    vnp_headless_key(vk, true, 0);
    vnp_headless_key(vk, false, 0);
    vnp_headless_key(VNP_VK_LCONTROL, false, 0);
    vn_fb_pump_events();
  }
};

TEST_F(RichEdit, AddTakesRichOnlyWithMultiLineAndWithoutPassword) {
  // Flag 8 lacks multi-line, 12 and 13 contain the password flag 4, and 9 and 11 contain both 8
  // and 1 without 4. Flag 2 makes no difference to whether a rich edit is accepted.
  struct Case {
    int64_t flags;
    bool ok;
  } cases[] = {{8, false}, {13, false}, {12, false}, {9, true}, {11, true}};
  for (const Case& c : cases) {
    const int64_t id = vn_fb_edit_add(0, 0, 100, 50, c.flags, 10);
    EXPECT_EQ(id > 0, c.ok) << c.flags;
    if (id > 0) {
      EXPECT_EQ(vn_fb_edit_remove(id), 0);
    }
  }
}

TEST_F(RichEdit, AParagraphBreakCountsOnceAndComesBackAsCrLf) {
  const int64_t id = vn_fb_edit_add(0, 0, 200, 100, kRich, 5);
  // Six units, one of them the CR LF pair: five against the limit.
  EXPECT_EQ(vn_fb_edit_set_text(id, "a\r\nb\nc"), 0);
  // Both the CR LF pair and the lone LF come back as CR LF.
  EXPECT_EQ(text(id), "a\r\nb\r\nc");
  // The length counts the bytes handed out, where a break takes two: 1 + 2 + 1 + 2 + 1 = 7.
  // Selection positions and the limit count a break once, which makes the same text five units
  // long.
  EXPECT_EQ(vn_fb_edit_get_text(id, nullptr, 0), 7);
  EXPECT_EQ(vn_fb_edit_select(id, 0, -1), 0);
  EXPECT_EQ(selection(id), (std::pair<int64_t, int64_t>{0, 5}));
  // Two letters, one break and three letters make six units, one above the limit of five.
  EXPECT_EQ(vn_fb_edit_set_text(id, "ab\r\ncde"), -2);
  EXPECT_EQ(text(id), "a\r\nb\r\nc") << "a refused text leaves the old one";
  EXPECT_TRUE(of_kind(drain(), VN_EV_EDIT).empty()) << "text set by the program raises no change";
}

TEST_F(RichEdit, EnterTypesOneBreakAndTypingRaisesChanges) {
  const int64_t id = focused_edit(kRich, 100);
  // The carriage return stands for the Enter key.
  type("ab\rc");
  EXPECT_EQ(text(id), "ab\r\nc");
  EXPECT_EQ(vn_fb_edit_select(id, 0, -1), 0);
  EXPECT_EQ(selection(id).second, 4);
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{changed(id)})) << "changes coalesce in the queue";
}

TEST_F(RichEdit, WithoutTheChangeMaskTypingRaisesNoChange) {
  const int64_t id = focused_edit(kRich, 100);
  // The typed text still arrives with the control's event mask at zero, but no change is reported:
  // the program's events depend on this mask.
  vnp_send(control(id), VNP_EM_SETEVENTMASK, 0, 0);
  type("ab");
  EXPECT_EQ(text(id), "ab");
  EXPECT_TRUE(of_kind(drain(), VN_EV_EDIT).empty());
}

TEST_F(RichEdit, SelectingIntoASurrogatePairIsRefused) {
  const int64_t id = vn_fb_edit_add(0, 0, 200, 100, kRich, 100);
  // The positions are UTF-16 units: x is unit 0, the pair takes units 1 and 2, and y is unit 3, so
  // the text ends at 4. Position 2 falls between the halves of the pair and is refused as either
  // end of a selection.
  ASSERT_EQ(vn_fb_edit_set_text(id, "x\xF0\x9F\x98\x80y"), 0);  // x, a pair, y
  struct Case {
    // An end of -1 means the end of the text, but the start is still checked, so {2, -1} is
    // refused. The last accepted row is the one the selection shows afterwards.
    int64_t start, end, result;
  } cases[] = {{2, 2, -1}, {0, 2, -1}, {2, -1, -1}, {1, 3, 0}, {0, -1, 0}, {3, 4, 0}, {4, 4, 0}};
  for (const Case& c : cases) EXPECT_EQ(vn_fb_edit_select(id, c.start, c.end), c.result) << c.start << ".." << c.end;
  EXPECT_EQ(selection(id), (std::pair<int64_t, int64_t>{4, 4}));
}

TEST_F(RichEdit, FormatChecksItsArgumentsAndSetsOnlyTheMaskedEffects) {
  const int64_t id = vn_fb_edit_add(0, 0, 200, 100, kRich, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "hello"), 0);
  ASSERT_EQ(vn_fb_edit_select(id, 0, 5), 0);
  // Earlier events are thrown away so that the count in the loop belongs to one case at a time.
  drain();
  // A colour of -1 and a size of 0 mean leave it as it is. In the last row the effects ask for
  // bold and italic, but mask 1 lets just bold through. An event is expected from that row alone,
  // not from refused calls or from a call that asks for nothing.
  struct Case {
    const char* name;
    int64_t effects, mask, colour, size, result;
    bool event;
  } cases[] = {
      {"nothing asked", 0, 0, -1, 0, 0, false},    {"size 3", 1, 1, -1, 3, -1, false},
      {"size 193", 1, 1, -1, 193, -1, false},      {"colour too large", 1, 1, 0x1000000, 0, -1, false},
      {"colour below -1", 1, 1, -2, 0, -1, false}, {"effects 16", 16, 1, -1, 0, -1, false},
      {"mask 16", 1, 16, -1, 0, -1, false},        {"bold and italic through mask 1", 3, 1, -1, 0, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vn_fb_edit_format(id, c.effects, c.mask, c.colour, c.size), c.result) << c.name;
    EXPECT_EQ(of_kind(drain(), VN_EV_EDIT).size(), c.event ? 1u : 0u) << c.name;
  }
  // Mask 15 says that all four effects are uniform over the selection, not that they are on.
  EXPECT_EQ(format_of(id), (Format{1, 15, -1, 12})) << "only bold went on; the colour stays automatic";
}

TEST_F(RichEdit, FormatGetTellsUniformPartsFromMixedOnes) {
  const int64_t id = vn_fb_edit_add(0, 0, 200, 100, kRich, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "hello world"), 0);
  EXPECT_EQ(format_at(id, 0, 11), (Format{0, 15, -1, 12})) << "the default: Segoe UI 12 pt, automatic colour";
  ASSERT_EQ(vn_fb_edit_select(id, 0, 5), 0);
  // Effects 5 under mask 15 turn bold and underline on and the other two off, for the first five
  // letters.
  ASSERT_EQ(vn_fb_edit_format(id, 5, 15, 0x123456, 20), 0);
  EXPECT_EQ(format_at(id, 0, 5), (Format{5, 15, 0x123456, 20}));
  EXPECT_EQ(format_at(id, 1, 3), (Format{5, 15, 0x123456, 20}));
  // Bold and underline differ between the words, so their bits leave the mask: 15 - 5 = 10. An
  // effect that is mixed is also reported as off.
  EXPECT_EQ(format_at(id, 0, 11), (Format{0, 10, -1, 0})) << "bold and underline, colour and size are mixed";
  // The caret stands where the formatted run ends, and it takes the format of the text before it.
  EXPECT_EQ(format_at(id, 5, 5), (Format{5, 15, 0x123456, 20})) << "a caret reports what it would type";
}

TEST_F(RichEdit, PlainEditsAndBadArgumentsAreRefused) {
  // The plain edit has the multi-line flag but not the rich one, so its refusals come from its
  // kind. The arguments passed to it are otherwise acceptable: the RTF is well formed and exactly
  // 9 bytes long.
  const int64_t plain = vn_fb_edit_add(0, 0, 200, 30, 1, 100), rich = vn_fb_edit_add(0, 40, 200, 100, kRich, 100);
  int64_t out[4];
  char buf[16];
  EXPECT_EQ(vn_fb_edit_format(plain, 1, 1, -1, 0), -1);
  EXPECT_EQ(vn_fb_edit_format_get(plain, out, 4), -1);
  EXPECT_EQ(vn_fb_edit_history(plain, 0), -1);
  EXPECT_EQ(vn_fb_edit_export_rtf(plain, nullptr, 0), -1);
  EXPECT_EQ(vn_fb_edit_import_rtf(plain, "{\\rtf1 x}", 9), -1);
  EXPECT_EQ(vn_fb_edit_format_get(rich, out, 3), -1);
  EXPECT_EQ(vn_fb_edit_format_get(rich, nullptr, 4), -1);
  // The operations run from 0 to 3: can undo, can redo, undo, redo.
  EXPECT_EQ(vn_fb_edit_history(rich, 4), -1);
  EXPECT_EQ(vn_fb_edit_history(rich, -1), -1);
  // Buffer and capacity must agree. Null goes with 0 to ask for the length; a buffer with no room,
  // or room without a buffer, is an error.
  EXPECT_EQ(vn_fb_edit_export_rtf(rich, buf, 0), -1);
  EXPECT_EQ(vn_fb_edit_export_rtf(rich, nullptr, 5), -1);
  EXPECT_EQ(vn_fb_edit_import_rtf(rich, nullptr, 5), -1);
  EXPECT_EQ(vn_fb_edit_import_rtf(rich, "{", 0), -1);
  // The length is one byte above 32 MiB while the string is a single character. Reading by that
  // length before checking it would run past the literal.
  EXPECT_EQ(vn_fb_edit_import_rtf(rich, "{", 33554433), -2) << "refused by its length before it is read";
}

TEST_F(RichEdit, UndoAndRedoStepByWordAndRaiseChanges) {
  const int64_t id = focused_edit(kRich, 100);
  EXPECT_EQ(vn_fb_edit_history(id, 0), 0);
  EXPECT_EQ(vn_fb_edit_history(id, 2), 0) << "nothing to undo";
  type("ab cd");
  drain();
  struct Step {
    int64_t op;
    // The text expected after the step. The first undo takes the space away together with "cd",
    // leaving "ab" without a trailing blank.
    const char* text;
  } steps[] = {{2, "ab"}, {2, ""}, {3, "ab"}, {3, "ab cd"}};
  for (const Step& s : steps) {
    EXPECT_EQ(vn_fb_edit_history(id, s.op), 1) << s.text;
    EXPECT_EQ(text(id), s.text);
    EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{changed(id)})) << s.text;
  }
  // Both undone steps have been redone, so nothing is left to redo, while undo is possible again.
  EXPECT_EQ(vn_fb_edit_history(id, 1), 0);
  EXPECT_EQ(vn_fb_edit_history(id, 3), 0);
  EXPECT_EQ(vn_fb_edit_history(id, 0), 1);
}

TEST_F(RichEdit, FormatsAreUndoneAndTheKeysToggleThem) {
  const int64_t id = focused_edit(kRich, 100);
  type("word");
  // The whole word stays selected from here on, so format_of can read the effects without moving
  // the selection between the keys.
  ASSERT_EQ(vn_fb_edit_select(id, 0, 4), 0);
  chord('B');
  EXPECT_EQ(format_of(id).effects, 1);
  chord('U');
  EXPECT_EQ(format_of(id).effects, 5);
  chord('B');
  EXPECT_EQ(format_of(id).effects, 4) << "a second Ctrl+B takes bold off again";
  // Undo takes back the last toggle alone, which brings bold back to the underlined word: 4
  // becomes 5, and redo makes it 4 again.
  chord('Z');
  EXPECT_EQ(format_of(id).effects, 5);
  chord('Y');
  EXPECT_EQ(format_of(id).effects, 4);
  EXPECT_EQ(text(id), "word");
}

TEST_F(RichEdit, AFormatChosenAtTheCaretIsWhatGetsTyped) {
  const int64_t id = focused_edit(kRich, 100);
  type("a");
  // With nothing selected, the toggle changes no existing text; it sets the format for what is
  // typed next at the caret.
  chord('B');
  // Mask 0 and size 0 leave bold and the size alone, so just the colour changes. The second Ctrl+B
  // later removes bold but not this colour, which is why the d is still green.
  ASSERT_EQ(vn_fb_edit_format(id, 0, 0, 0x00FF00, 0), 0);
  type("bc");
  chord('B');
  type("d");
  EXPECT_EQ(text(id), "abcd");
  EXPECT_EQ(format_at(id, 0, 1), (Format{0, 15, -1, 12}));
  EXPECT_EQ(format_at(id, 1, 3), (Format{1, 15, 0x00FF00, 12}));
  EXPECT_EQ(format_at(id, 3, 4), (Format{0, 15, 0x00FF00, 12}));
}

TEST_F(RichEdit, AReadOnlyEditAnswersButRefusesChanges) {
  const int64_t id = focused_edit(kRich, 100);
  type("ab");
  ASSERT_EQ(vn_fb_edit_state(id, 1, 1, 1), 0);
  // Asking whether undo is possible still works on a read-only edit. Undo and redo return -1
  // there, which sets a refusal apart from the 0 that means nothing to do.
  EXPECT_EQ(vn_fb_edit_history(id, 0), 1);
  EXPECT_EQ(vn_fb_edit_history(id, 2), -1);
  EXPECT_EQ(vn_fb_edit_history(id, 3), -1);
  EXPECT_EQ(vn_fb_edit_format(id, 1, 1, -1, 0), -1);
  EXPECT_EQ(text(id), "ab");
}

TEST_F(RichEdit, ExportTellsItsLengthAndNeedsRoomForTheNul) {
  const int64_t id = vn_fb_edit_add(0, 0, 200, 100, kRich, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "caf\xC3\xA9\n2"), 0);
  const int64_t n = vn_fb_edit_export_rtf(id, nullptr, 0);
  ASSERT_GT(n, 0);
  std::string buf(static_cast<size_t>(n) + 1, 'x');
  // Capacity n would hold the text but not its NUL. The result is -2, unlike the -1 for bad
  // arguments.
  EXPECT_EQ(vn_fb_edit_export_rtf(id, buf.data(), n), -2);
  EXPECT_EQ(buf[0], '\0') << "a buffer too small is left empty";
  EXPECT_EQ(vn_fb_edit_export_rtf(id, buf.data(), n + 1), n);
  EXPECT_EQ(strlen(buf.c_str()), static_cast<size_t>(n));
  // Searching backwards from position 0 can match at the very start alone, so this is a test for a
  // prefix.
  EXPECT_EQ(buf.rfind("{\\rtf1", 0), 0u);
  EXPECT_TRUE(vn_fb_rtf_is_safe(buf.data(), static_cast<size_t>(n))) << "our own RTF passes our filter";
}

TEST_F(RichEdit, ExportThenImportKeepsTheTextAndEveryRun) {
  const int64_t a = vn_fb_edit_add(0, 0, 200, 100, kRich, 100), b = vn_fb_edit_add(0, 120, 200, 100, kRich, 100);
  ASSERT_EQ(vn_fb_edit_set_text(a, "plain bold\nred big \xE2\x82\xAC struck"), 0);
  struct Run {
    // The ranges count the break and the euro sign as one unit each: "bold" is 6 to 10, "red" 11
    // to 14, "big" 15 to 18 and "struck" 21 to 27. Together the runs use each effect once, two
    // colours and two sizes.
    int64_t start, end, effects, mask, colour, size;
  } runs[] = {{6, 10, 1, 1, -1, 0}, {11, 14, 2, 2, 0xC00000, 0}, {15, 18, 4, 4, -1, 30}, {21, 27, 8, 8, 0x00FF00, 8}};
  for (const Run& r : runs) {
    ASSERT_EQ(vn_fb_edit_select(a, r.start, r.end), 0);
    ASSERT_EQ(vn_fb_edit_format(a, r.effects, r.mask, r.colour, r.size), 0);
  }
  ASSERT_EQ(import(b, exported(a)), 0);
  EXPECT_EQ(text(b), text(a));
  // Comparing unit by unit also catches a run whose border moved by one, which a comparison of
  // whole runs could report as merely mixed.
  for (int64_t i = 0; i < 27; i++) EXPECT_EQ(format_at(b, i, i + 1), format_at(a, i, i + 1)) << "unit " << i;
  // Exporting the imported edit gives the same bytes, so a round trip adds nothing to the RTF.
  EXPECT_EQ(exported(b), exported(a));
}

TEST_F(RichEdit, ImportReplacesTheControlAndKeepsTheRecordFocusAndPlace) {
  const int64_t id = focused_edit(kRich, 100);
  type("old");
  // An import builds a new control and destroys the old one, so a handle kept across it goes
  // stale. The id stays valid, and control(id) must be asked again.
  const vnp_hwnd before = control(id);
  vnp_rect r0{}, r1{};
  vnp_window_rect(before, &r0);
  drain();
  // White space after the closing brace is accepted, unlike the second group that
  // AFailedImportLeavesTextSelectionAndHistory tries.
  ASSERT_EQ(import(id, "{\\rtf1\\ansi {\\b new}\\par second}\r\n"), 0);
  EXPECT_NE(control(id), before);
  EXPECT_FALSE(vnp_window_valid(before));
  EXPECT_EQ(text(id), "new\r\nsecond");
  EXPECT_EQ(format_at(id, 0, 3).effects, 1);
  EXPECT_EQ(vn_fb_edit_focused(), id);
  EXPECT_TRUE(vnp_window_visible(control(id)));
  vnp_window_rect(control(id), &r1);
  EXPECT_EQ(std::vector<int32_t>({r0.left, r0.top, r0.right, r0.bottom}),
            std::vector<int32_t>({r1.left, r1.top, r1.right, r1.bottom}));
  EXPECT_EQ(vn_fb_edit_history(id, 0), 0) << "the old history is gone";
  const auto events = of_kind(drain(), VN_EV_EDIT);
  // Other edit events are allowed here; what must not appear is the change code.
  for (const Event& e : events) EXPECT_NE(e.code, 1) << "an import raises no change";
  // The new control is the edit: typing reaches it and raises changes.
  vn_fb_edit_select(id, 0, 0);
  type("x");
  EXPECT_EQ(text(id), "xnew\r\nsecond");
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{changed(id)}));
  EXPECT_EQ(vn_fb_edit_remove(id), 0);
  EXPECT_EQ(vn_fb_edit_find(id), nullptr);
}

TEST_F(RichEdit, AnImportedControlKeepsItsPlaceInTheSiblingOrder) {
  // The later edit lies over the earlier one where they overlap; a click
  // there goes to whichever is on top.
  const int64_t under = vn_fb_edit_add(0, 0, 100, 50, kRich, 100), over = vn_fb_edit_add(50, 0, 100, 50, kRich, 100);
  const vnp_point overlap = screen_of(75, 25);
  // The lower edit is imported, then the upper one, then the lower one again. A new control put on
  // top would show with the lower import, one put at the bottom with the upper.
  for (const int64_t imported : {under, over, under}) {
    ASSERT_EQ(import(imported, "{\\rtf1 new}"), 0);
    // The focus is first put on the lower edit, so finding it on the upper one afterwards proves
    // that the click landed there.
    ASSERT_EQ(vn_fb_edit_focus(under), 0);
    vnp_headless_pointer_move(overlap.x, overlap.y);
    vnp_headless_pointer_button(1, true);
    vnp_headless_pointer_button(1, false);
    vn_fb_pump_events();
    EXPECT_EQ(vn_fb_edit_focused(), over) << (imported == under ? "the lower" : "the upper") << " one imported";
  }
}

TEST_F(RichEdit, AFailedImportLeavesTextSelectionAndHistory) {
  const int64_t id = focused_edit(kRich, 10);
  type("keep me");
  ASSERT_EQ(vn_fb_edit_select(id, 1, 3), 0);
  // Handle, text, selection and history are compared after each case, because a failed import must
  // not have touched the old control.
  const vnp_hwnd before = control(id);
  // The text "eleven units" is twelve units long against a limit of ten, and gets -2 where the
  // refused RTF gets -1. The picture keyword is in capitals to show that its case does not let it
  // through.
  struct Case {
    const char* name;
    std::string rtf;
    int64_t result;
  } cases[] = {
      {"longer than the limit", "{\\rtf1 eleven units}", -2},
      {"a picture", "{\\rtf1 {\\PICT 00}}", -1},
      {"two groups", "{\\rtf1 a}{b}", -1},
      {"not RTF", "plain text", -1},
      {"unclosed", "{\\rtf1 abc", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(import(id, c.rtf), c.result) << c.name;
    EXPECT_EQ(control(id), before) << c.name;
    EXPECT_EQ(text(id), "keep me") << c.name;
    EXPECT_EQ(selection(id), (std::pair<int64_t, int64_t>{1, 3})) << c.name;
    EXPECT_EQ(vn_fb_edit_history(id, 0), 1) << c.name;
  }
  // This comes last because it succeeds and replaces the control. The text "ten units." is exactly
  // ten units long.
  EXPECT_EQ(import(id, "{\\rtf1 ten units.}"), 0) << "exactly the limit fits";
}

TEST_F(RichEdit, AnImportWhoseSwapFailsLeavesTheOldControlWorking) {
  const int64_t id = focused_edit(kRich, 100);
  type("old");
  const vnp_hwnd before = control(id);
  // The import is made to fail at creating the new control, at placing it and at destroying the
  // old one. Even at the last of these the old control must remain the edit's own.
  for (const char* call : {"window_create", "place", "window_destroy"}) {
    ASSERT_TRUE(vnp_headless_fail(call, 1)) << call;
    EXPECT_EQ(import(id, "{\\rtf1 new}"), -1) << call;
    // The failure is lifted before the checks, so it cannot reach later calls or the next round.
    vnp_headless_fail(call, 0);
    EXPECT_EQ(control(id), before) << call;
    EXPECT_EQ(text(id), "old") << call;
    EXPECT_EQ(vn_fb_edit_history(id, 0), 1) << call;
  }
  // The record still rides on the old control: its changes are the edit's,
  // and its end frees the record once.
  drain();
  type("!");
  EXPECT_EQ(text(id), "old!");
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{changed(id)}));
  EXPECT_EQ(vn_fb_edit_remove(id), 0);
  EXPECT_EQ(vn_fb_edit_find(id), nullptr);
}

TEST_F(RichEdit, ImportDecodesCodePagesAndUnicodeEscapes) {
  const int64_t id = vn_fb_edit_add(0, 0, 200, 100, kRich, 100);
  struct Case {
    const char* rtf;
    const char* text;
  } cases[] = {
      {"{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"{\\rtf1\\ansi \\'e9t\\'e9}", "\xC3\xA9t\xC3\xA9"},
      {"{\\rtf1\\uc1 \\u8364?\\u-10179?\\u-8704?}", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt shown}}}", "shown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(import(id, c.rtf), 0) << c.rtf;
    EXPECT_EQ(text(id), c.text) << c.rtf;
  }
}

TEST_F(RichEdit, CopyOffersRtfAndPasteTakesItOnlyWhenItPassesTheFilter) {
  const int64_t from = vn_fb_edit_add(0, 0, 200, 100, kRich, 100), to = vn_fb_edit_add(0, 120, 200, 100, kRich, 100);
  ASSERT_EQ(vn_fb_edit_set_text(from, "bold\nplain"), 0);
  ASSERT_EQ(vn_fb_edit_select(from, 0, 4), 0);
  ASSERT_EQ(vn_fb_edit_format(from, 1, 1, 0x0000FF, 0), 0);
  // The formatting call needed the first word alone; the copy needs the whole text, including the
  // plain second paragraph.
  ASSERT_EQ(vn_fb_edit_select(from, 0, -1), 0);
  vnp_send(control(from), VNP_WM_COPY, 0, 0);
  int32_t n = 0;
  // The caller owns the returned text and frees it. The length comes back in n, so the string is
  // built from it rather than from a terminator.
  char16_t* plain = vnp_clipboard_text(&n);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(std::u16string(plain, static_cast<size_t>(n)), u"bold\r\nplain");
  free(plain);
  vnp_send(control(to), VNP_WM_PASTE, 0, 0);
  EXPECT_EQ(text(to), "bold\r\nplain");
  EXPECT_EQ(format_at(to, 0, 4), (Format{1, 15, 0x0000FF, 12})) << "the runs came through the RTF";
  EXPECT_EQ(vn_fb_edit_history(to, 0), 1) << "a paste is undoable";
  // RTF the filter refuses is never read: the text offered beside it is.
  const char refused[] = "{\\rtf1 {\\pict 00}x}";
  // The size leaves out the literal's closing NUL. The text beside the RTF is different from the
  // RTF's own, so the result tells which of the two was pasted.
  ASSERT_TRUE(vnp_clipboard_set_rtf(0, u"safe", 4, refused, sizeof refused - 1));
  ASSERT_EQ(vn_fb_edit_set_text(to, ""), 0);
  vnp_send(control(to), VNP_WM_PASTE, 0, 0);
  EXPECT_EQ(text(to), "safe");
  // The default format confirms that the plain text was used and that no formatting came with it.
  EXPECT_EQ(format_at(to, 0, 4), (Format{0, 15, -1, 12}));
}

TEST_F(RichEdit, TheControlAnImportSwapsInStillFiltersWhatItPastes) {
  const int64_t id = vn_fb_edit_add(0, 0, 200, 100, kRich, 100);
  // The import comes first so that the pastes below go to a control it created, not to the one
  // vn_fb_edit_add made.
  ASSERT_EQ(import(id, "{\\rtf1 old}"), 0);
  // In the second case the refused group sits inside a bold one. The RTF is dropped as a whole and
  // the plain text is pasted without bold; the harmless part is not kept.
  struct Case {
    const char* rtf;
    const char* text;
    int64_t effects;
  } cases[] = {
      {"{\\rtf1 {\\b kept}}", "kept", 1},
      {"{\\rtf1 {\\b {\\object x}kept}}", "plain", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(vnp_clipboard_set_rtf(0, u"plain", 5, c.rtf, strlen(c.rtf)));
    ASSERT_EQ(vn_fb_edit_set_text(id, ""), 0);
    vnp_send(control(id), VNP_WM_PASTE, 0, 0);
    EXPECT_EQ(text(id), c.text) << c.rtf;
    EXPECT_EQ(format_at(id, 0, 1).effects, c.effects) << c.rtf;
  }
}

TEST_F(RichEdit, APasteLongerThanTheLimitIsCutAndSaysSo) {
  const int64_t id = focused_edit(kRich, 5);
  // Eight letters meet a limit of five, and the italic run ends before the cut. The first three
  // letters must keep their format although the paste was shortened.
  const char rtf[] = "{\\rtf1 {\\i abc}defgh}";
  ASSERT_TRUE(vnp_clipboard_set_rtf(0, u"abcdefgh", 8, rtf, sizeof rtf - 1));
  vnp_send(control(id), VNP_WM_PASTE, 0, 0);
  EXPECT_EQ(text(id), "abcde");
  EXPECT_EQ(format_at(id, 0, 3).effects, 2);
  // The paste raises the usual change first and then code 6, which reports that text was cut.
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{changed(id), {VN_EV_EDIT, 6, 0, 0, 0, 0, id}}));
}

// The control drawn now into an image of its own.
std::vector<uint32_t> drawn(vnp_hwnd control) {
  vnp_rect c{};
  vnp_window_client_rect(control, &c);
  std::vector<uint32_t> px(static_cast<size_t>(c.right) * c.bottom);
  // The canvas borrows the vector's memory, with rows of width * 4 bytes and the whole client area
  // as its clip. It has to live only as long as the send below.
  const vnp_canvas cv{px.data(), c.right, c.bottom, int64_t{c.right} * 4, {0, 0}, c};
  vnp_send(control, VNP_WM_PRINTCLIENT, reinterpret_cast<uint64_t>(&cv), 0);
  // The top byte is cleared so that pixels can be compared with plain RGB values.
  for (uint32_t& p : px) p &= 0xFFFFFF;
  return px;
}

TEST_F(RichEdit, RunsAreDrawnWithTheirColourSizeWeightAndLines) {
  const int64_t id = vn_fb_edit_add(0, 0, 300, 120, kRich, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "HHHH"), 0);
  // This counts pixels of exactly the given colour; blended pixels at the edges of letters do not
  // count.
  auto ink = [](const std::vector<uint32_t>& px, uint32_t colour) { return std::count(px.begin(), px.end(), colour); };
  const auto plain = drawn(control(id));
  const int64_t plain_ink = ink(plain, 0x000000);
  ASSERT_GT(plain_ink, 0) << "automatic colour is the desktop's text colour";
  struct Case {
    const char* name;
    int64_t effects, mask, colour, size;
    uint32_t look_for;
  } cases[] = {
      {"bold", 1, 1, -1, 0, 0x000000},       {"underline", 4, 4, -1, 0, 0x000000},
      {"strike-out", 8, 8, -1, 0, 0x000000}, {"24 points", 0, 0, -1, 24, 0x000000},
      {"red", 0, 0, 0xFF0000, 0, 0xFF0000},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(vn_fb_edit_set_text(id, "HHHH"), 0);
    ASSERT_EQ(vn_fb_edit_select(id, 0, 4), 0);
    ASSERT_EQ(vn_fb_edit_format(id, c.effects, c.mask, c.colour, c.size), 0) << c.name;
    const auto px = drawn(control(id));
    // Styles drawn in black must add ink to the plain letters. Red letters have the same shape as
    // the plain ones, so they need to reach just half the plain count.
    EXPECT_GT(ink(px, c.look_for), c.look_for == 0 ? plain_ink : plain_ink / 2) << c.name;
    if (c.look_for != 0) {
      EXPECT_EQ(ink(px, 0x000000), 0) << c.name << ": no black text";
    }
  }
}

// How far the ink's top quarter lies right of its bottom quarter, in
// pixels: a stem drawn upright has none, a slanted one leans right.  The
// control's edge is left out.
double lean(const std::vector<uint32_t>& px, int32_t width) {
  constexpr int32_t kEdge = 4;
  const int32_t height = static_cast<int32_t>(px.size()) / width;
  // Pixels within four of the border are never dark, so the control's frame cannot pass for ink.
  // The low byte alone decides, which is enough for black text on a light ground.
  auto dark = [&](int32_t x, int32_t y) {
    const bool inside = x >= kEdge && y >= kEdge && x < width - kEdge && y < height - kEdge;
    return inside && (px[static_cast<size_t>(y) * width + x] & 0xFF) < 0x80;
  };
  // These start beyond the possible range, so the first dark pixel sets both. With no ink at all
  // bottom stays below top, and the result is 0.
  int32_t top = height, bottom = -1;
  for (int32_t y = 0; y < height; y++)
    for (int32_t x = 0; x < width; x++)
      if (dark(x, y)) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (bottom < top) return 0;
  // The mean column of the dark pixels in rows from up to, but not including, to. Rows without ink
  // give 0 instead of a division by zero.
  auto mean_x = [&](int32_t from, int32_t to) {
    double sum = 0, n = 0;
    for (int32_t y = from; y < to; y++)
      for (int32_t x = 0; x < width; x++)
        if (dark(x, y)) sum += x, n++;
    return n > 0 ? sum / n : 0;
  };
  // With ink in rows 20 to 59 the quarter is 10, so rows 20 to 29 are compared with rows 50 to 59.
  // Ink less than four rows high gives a quarter of 0, two empty ranges and a lean of 0.
  const int32_t quarter = (bottom + 1 - top) / 4;
  return mean_x(top, top + quarter) - mean_x(bottom + 1 - quarter, bottom + 1);
}

TEST_F(RichEdit, ItalicRunsAreDrawnSlantedAndOthersUpright) {
  const int64_t id = vn_fb_edit_add(0, 0, 300, 120, kRich, 100);
  vnp_rect c{};
  vnp_window_client_rect(control(id), &c);
  // Bold alone is among the cases to show that a heavier stem does not count as a slanted one.
  struct Case {
    int64_t effects;
    bool leans;
  } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
  for (const Case& k : cases) {
    ASSERT_EQ(vn_fb_edit_set_text(id, "I"), 0);
    ASSERT_EQ(vn_fb_edit_select(id, 0, 1), 0);
    // Mask 3 sets both bold and italic as the case says, switching off the one it does not name.
    // At 48 points the stem is tall enough for a slant to measure more than three pixels.
    ASSERT_EQ(vn_fb_edit_format(id, k.effects, 3, -1, 48), 0);
    // The caret is moved behind the letter so that the drawing contains no selection, whose
    // colours could change what counts as dark.
    ASSERT_EQ(vn_fb_edit_select(id, 1, 1), 0);
    const double by = lean(drawn(control(id)), c.right);
    if (k.leans)
      EXPECT_GT(by, 3) << k.effects;
    else
      EXPECT_LT(std::abs(by), 1) << k.effects;
  }
}

TEST_F(RichEdit, ARemovedOrDestroyedRichEditFreesItsDocument) {
  const int64_t id = focused_edit(kRich, 100);
  // Typing and then formatting part of the text leaves the document with an undo history and more
  // than one run, so there is more to free than bare text.
  type("some text to undo");
  ASSERT_EQ(vn_fb_edit_select(id, 0, 4), 0);
  ASSERT_EQ(vn_fb_edit_format(id, 1, 1, 0xFF, 14), 0);
  EXPECT_EQ(vn_fb_edit_remove(id), 0);
  EXPECT_EQ(vn_fb_edit_find(id), nullptr);
  vn_fb_edit_add(0, 0, 100, 50, kRich, 100);  // freed with the window
}

}  // namespace
