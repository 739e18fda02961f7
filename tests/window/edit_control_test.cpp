// vn-sanitize: address
// Edit controls on the headless desktop: creation's argument rules, typing
// and its events, Enter and Tab, the length limit with surrogate pairs,
// password edits, clusters, a selection held through a composition, text
// in and out, selection and focus.
#include <cstring>
#include <string>

#include "edit_fixture.h"

using namespace vn_window_test;

namespace {

// Drives edit controls with simulated keys, text, input method phases and pointer moves, and
// checks the text, selection, focus and events that come out. Simulated input is followed by a
// pump before results are read. Events gather until drain() takes them, so a test drains before
// the step whose events it wants to compare alone. Table-driven tests make a new edit for each row
// and remove it at the end, so no row sees another's text.
void pump() { vn_fb_pump_events(); }

class Edit : public EditTest {
 protected:
  // A key pressed and released, with modifiers held around it.
  static void press(uint32_t vk, uint32_t typed, std::initializer_list<uint32_t> mods = {}) {
    for (uint32_t m : mods) vnp_headless_key(m, true, 0);
    vnp_headless_key(vk, true, typed);
    vnp_headless_key(vk, false, 0);
    for (uint32_t m : mods) vnp_headless_key(m, false, 0);
    pump();
  }

  static void type(const char* utf8) {
    vnp_headless_text(utf8);
    pump();
  }

  // Codes as the tests below meet them: 1 text changed, 2 focus gained, 3 focus lost, 4 Enter, 5
  // Tab, 6 input refused at the length limit. The last field carries the edit's id, and mods is 1
  // for Shift.
  static Event edit_event(int64_t id, int64_t code, int64_t mods = 0) { return {VN_EV_EDIT, code, 0, 0, 0, mods, id}; }

  // A focused edit holding "hello" whose selection an input method deleted
  // while the key that starts its composition was being translated: the
  // deletion is held, nothing is deleted yet.
  int64_t held_deletion(int64_t start, int64_t end) {
    const int64_t id = focused_edit(0, 100);
    EXPECT_EQ(vn_fb_edit_set_text(id, "hello"), 0);
    // Selects the range, then sends an empty replacement while the control is marked as
    // translating a key, which makes it hold the deletion; an ordinary deletion would fail the
    // text check that follows.
    hold_deletion(id, start, end);
    EXPECT_EQ(text(id), "hello");
    return id;
  }
};

TEST_F(Edit, AddRefusesFlagsLengthsAndPlacesOutsideTheirRanges) {
  // The flags are bits: 1 multi-line, 2 read-only, 4 password, 8 rich. Password excludes
  // multi-line (5 = 4 + 1) and rich needs multi-line, so 8 alone fails and 9 passes, while 13 = 8
  // + 4 + 1 fails for its password bit. Lengths run from 1 to 16777216.
  struct Case {
    const char* name;
    int64_t x, width, flags, max_length;
    bool ok;
  } cases[] = {
      {"plain", 0, 10, 0, 10, true},
      {"multi-line read-only", 0, 10, 3, 10, true},
      {"password", 0, 10, 4, 10, true},
      {"negative flags", 0, 10, -16, 10, false},
      {"flags -1", 0, 10, -1, 10, false},
      {"flags 16", 0, 10, 16, 10, false},
      {"multi-line password", 0, 10, 5, 10, false},
      {"rich alone", 0, 10, 8, 10, false},
      {"rich password", 0, 10, 13, 10, false},
      {"rich multi-line", 0, 10, 9, 10, true},
      {"length 0", 0, 10, 0, 0, false},
      {"length 16777217", 0, 10, 0, 16777217, false},
      {"length 16777216", 0, 10, 0, 16777216, true},
      {"width 0", 0, 0, 0, 10, false},
      {"x 32768", 32768, 10, 0, 10, false},
  };
  for (const Case& c : cases) {
    const int64_t id = vn_fb_edit_add(c.x, 0, c.width, 10, c.flags, c.max_length);
    EXPECT_EQ(id > 0, c.ok) << c.name;
    if (id > 0) {
      EXPECT_EQ(vn_fb_edit_remove(id), 0) << c.name;
    }
  }
}

TEST_F(Edit, TypedTextReachesTheControlAndRaisesFocusAndOneChange) {
  const int64_t id = vn_fb_edit_add(10, 10, 200, 40, 0, 100);
  ASSERT_EQ(vn_fb_edit_focus(id), 0);
  EXPECT_EQ(vn_fb_edit_focused(), id);
  // Nothing was drained since the focus call, so its event still leads the queue; the five
  // characters, delivered in one pump, add a single change event after it.
  type("héllo");
  EXPECT_EQ(text(id), "héllo");
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{edit_event(id, 2), edit_event(id, 1)}));
  EXPECT_EQ(vn_fb_edit_focus(0), 0);
  EXPECT_EQ(vn_fb_edit_focused(), 0);
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{edit_event(id, 3)}));
}

TEST_F(Edit, EnterAndTabRaiseEventsInsteadOfInserting) {
  struct Case {
    const char* name;
    int64_t flags;
    uint32_t vk, typed;
    // Aggregate initialization keeps the list's backing array alive as long as the cases array
    // itself. A Case copied to outlive the table would be left pointing at a dead array.
    std::initializer_list<uint32_t> mods;
    std::string text;
    std::vector<int64_t> codes;  // with the mask as their mods
    int64_t mask;
  } cases[] = {
      {"Enter, single-line", 0, VNP_VK_RETURN, 13, {}, "ab", {4}, 0},
      {"Shift+Enter, single-line", 0, VNP_VK_RETURN, 13, {VNP_VK_LSHIFT}, "ab", {4}, 1},
      {"Enter, multi-line", 1, VNP_VK_RETURN, 13, {}, "ab\r\n", {1}, 0},
      {"Tab", 0, VNP_VK_TAB, 9, {}, "ab", {5}, 0},
      {"Ctrl+Tab goes to the control", 0, VNP_VK_TAB, 9, {VNP_VK_LCONTROL}, "ab", {}, 0},
  };
  for (const Case& c : cases) {
    const int64_t id = focused_edit(c.flags, 100);
    type("ab");
    drain();
    press(c.vk, c.typed, c.mods);
    EXPECT_EQ(text(id), c.text) << c.name;
    std::vector<Event> want;
    // A change event carries no modifiers, so the row's mask applies to the Enter and Tab codes:
    // Shift+Enter expects code 4 with mods 1.
    for (int64_t code : c.codes) want.push_back(edit_event(id, code, code == 1 ? 0 : c.mask));
    EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), want) << c.name;
    vn_fb_edit_remove(id);
    drain();
  }
}

TEST_F(Edit, PairAtTheLimitIsRefusedWholeAndItsLowHalfSwallowed) {
  const int64_t id = focused_edit(0, 3);
  type("ab");
  drain();
  // The pair arrives as two separate characters. With "ab" in a limit of 3, one unit is free and
  // the pair needs two, so one half alone would fit; both must go, with one refusal event and not
  // two. The free unit stays usable for the "c" typed next.
  vnp_headless_char(0xD83D);  // U+1F600
  vnp_headless_char(0xDE00);
  pump();
  EXPECT_EQ(text(id), "ab");
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{edit_event(id, 6)}));
  type("c");
  EXPECT_EQ(text(id), "abc");
  type("d");
  EXPECT_EQ(text(id), "abc");
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{edit_event(id, 1), edit_event(id, 6)}));
}

TEST_F(Edit, PasswordEditAllowsNoCopyCutOrUndo) {
  const int64_t id = focused_edit(4, 100);
  // Known clipboard content, so that a copy or cut that got through would replace it and be
  // noticed.
  ASSERT_TRUE(vnp_clipboard_set_text(0, u"before", 6));
  type("secret");
  ASSERT_EQ(vn_fb_edit_select(id, 0, -1), 0);
  // Ctrl with a letter types the control code of the letter's place in the alphabet: C 3, V 22, X
  // 24, Z 26.
  press('C', 3, {VNP_VK_LCONTROL});
  press('X', 24, {VNP_VK_LCONTROL});
  EXPECT_EQ(text(id), "secret");
  int32_t n = 0;
  char16_t* clip = vnp_clipboard_text(&n);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(std::u16string(clip, n), u"before");
  free(clip);
  EXPECT_EQ(vnp_send(control(id), VNP_EM_CANUNDO, 0, 0), 0);
  press('Z', 26, {VNP_VK_LCONTROL});
  EXPECT_EQ(text(id), "secret");
  press('V', 22, {VNP_VK_LCONTROL});  // paste stays allowed
  // The whole text is still selected from the earlier select call, so the paste replaces "secret"
  // and does not append to it.
  EXPECT_EQ(text(id), "before");
}

TEST_F(Edit, PlainEditCopiesCutsPastesAndUndoes) {
  const int64_t id = focused_edit(0, 100);
  type("hello world");
  ASSERT_EQ(vn_fb_edit_select(id, 0, 5), 0);
  press('X', 24, {VNP_VK_LCONTROL});
  EXPECT_EQ(text(id), " world");
  // The cut leaves the caret at 0; End moves it behind " world" so that the paste appends.
  press(VNP_VK_END, 0);
  press('V', 22, {VNP_VK_LCONTROL});
  EXPECT_EQ(text(id), " worldhello");
  EXPECT_EQ(vnp_send(control(id), VNP_EM_CANUNDO, 0, 0), 1);
  press('Z', 26, {VNP_VK_LCONTROL});
  EXPECT_EQ(text(id), " world");
}

TEST_F(Edit, OneKeyDeletesOrStepsOverAWholeCluster) {
  const char* flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two regional indicators: 4 units
  const char* family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 8 units
  for (const char* cluster : {flag, family}) {
    const int64_t id = focused_edit(0, 100);
    ASSERT_EQ(vn_fb_edit_set_text(id, (std::string("a") + cluster).c_str()), 0);
    ASSERT_EQ(vn_fb_edit_select(id, 0, -1), 0);
    // Selecting to -1 and reading back gives the length in units: 1 + 4 = 5 for the flag, 1 + 8 =
    // 9 for the family.
    const int64_t end = selection(id).second;
    ASSERT_EQ(vn_fb_edit_select(id, 1, 1), 0);
    press(VNP_VK_RIGHT, 0);
    EXPECT_EQ(selection(id), std::make_pair(end, end)) << "Right steps over the whole cluster";
    press(VNP_VK_BACK, 8);
    EXPECT_EQ(text(id), "a") << "one Backspace removes the whole cluster";
    vn_fb_edit_remove(id);
  }
}

TEST_F(Edit, SelectionHeldThroughACompositionIsKeptUntilItEnds) {
  const int64_t id = held_deletion(1, 4);
  // While the deletion is held, the selection reads as collapsed at its start, as if 1 to 4 were
  // already gone; ending the composition without a result brings 1 to 4 back.
  EXPECT_EQ(selection(id), std::make_pair(int64_t{1}, int64_t{1}));
  vnp_headless_ime(VNP_IME_START, 0, 0);
  pump();
  EXPECT_EQ(vn_fb_edit_find(id)->composing, 1);
  vnp_headless_ime(VNP_IME_END, 0, 0);
  pump();
  EXPECT_EQ(text(id), "hello") << "a cancelled composition deletes nothing";
  EXPECT_EQ(selection(id), std::make_pair(int64_t{1}, int64_t{4}));
  type("i");  // the committed text replaces the selection
  EXPECT_EQ(text(id), "hio");
}

TEST_F(Edit, HeldDeletionIsCompletedByTheNextKey) {
  const int64_t id = held_deletion(0, 2);
  // No composition starts here, so the next key, even Shift, which types nothing, carries out the
  // held deletion: "hello" without its first two units is "llo".
  press(VNP_VK_SHIFT, 0);
  EXPECT_EQ(text(id), "llo");
}

TEST_F(Edit, SetTextCountsLineBreaksAsTwoUnitsAndRefusesThemInOneLine) {
  // A result of -1 refuses a line break in a single line or broken UTF-8; -2 refuses text over the
  // limit. Breaks are counted after they become CR LF, so "a\nb" is 4 units: refused at 3,
  // accepted at 4. A refused text stores nothing.
  struct Case {
    const char* name;
    int64_t flags, max_length;
    const char* text;
    int64_t result;
    const char* stored;
  } cases[] = {
      {"LF, single-line", 0, 10, "a\nb", -1, ""},   {"LF, multi-line", 1, 10, "a\nb", 0, "a\r\nb"},
      {"CR LF kept", 1, 10, "a\r\nb", 0, "a\r\nb"}, {"lone CR", 1, 10, "a\rb", 0, "a\r\nb"},
      {"LF counts two", 1, 3, "a\nb", -2, ""},      {"at the limit", 1, 4, "a\nb", 0, "a\r\nb"},
      {"over the limit", 0, 2, "abc", -2, ""},      {"invalid UTF-8", 0, 10, "a\xC3", -1, ""},
  };
  for (const Case& c : cases) {
    const int64_t id = vn_fb_edit_add(0, 0, 100, 20, c.flags, c.max_length);
    ASSERT_GT(id, 0) << c.name;
    EXPECT_EQ(vn_fb_edit_set_text(id, c.text), c.result) << c.name;
    EXPECT_EQ(text(id), c.stored) << c.name;
    vn_fb_edit_remove(id);
  }
  EXPECT_TRUE(of_kind(drain(), VN_EV_EDIT).empty()) << "text set by the program raises no change";
}

TEST_F(Edit, GetTextAsksForTheSizeAndRefusesASmallBuffer) {
  const int64_t id = vn_fb_edit_add(0, 0, 100, 20, 0, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "h\xC3\xA9llo"), 0);
  // The size is 6 bytes and leaves the terminator out, so a buffer of 6 is one short and 7 is
  // enough.
  EXPECT_EQ(vn_fb_edit_get_text(id, nullptr, 0), 6);
  char buf[8];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(vn_fb_edit_get_text(id, buf, 6), -2);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(vn_fb_edit_get_text(id, buf, 7), 6);
  EXPECT_STREQ(buf, "h\xC3\xA9llo");
  // Asking for the size takes a null buffer together with size 0; either one without the other is
  // refused.
  EXPECT_EQ(vn_fb_edit_get_text(id, nullptr, 5), -1);
  EXPECT_EQ(vn_fb_edit_get_text(id, buf, 0), -1);
}

TEST_F(Edit, SelectToTheEndAndReadTheSelection) {
  const int64_t id = vn_fb_edit_add(0, 0, 100, 20, 0, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "hello"), 0);
  EXPECT_EQ(vn_fb_edit_select(id, 2, -1), 0);
  EXPECT_EQ(selection(id), std::make_pair(int64_t{2}, int64_t{5}));
  EXPECT_EQ(vn_fb_edit_select(id, 6, -1), -1);
  EXPECT_EQ(vn_fb_edit_select(id, 0, -2), -1);
  int64_t out[2];
  EXPECT_EQ(vn_fb_edit_selection(id, out, 1), -1);
  EXPECT_EQ(vn_fb_edit_selection(id, nullptr, 2), -1);
  EXPECT_EQ(vn_fb_edit_selection(id + 1000, out, 2), -1);
}

TEST_F(Edit, RemovingTheFocusedEditMovesTheFocusToTheWindow) {
  const int64_t id = focused_edit(0, 100);
  EXPECT_EQ(vn_fb_edit_focused(), id);
  EXPECT_EQ(vn_fb_edit_remove(id), 0);
  EXPECT_EQ(vn_fb_edit_focused(), 0);
  // The focus falls back to the window's own handle, a second removal of the same id is refused,
  // and the window's list is null again once its last edit is gone.
  EXPECT_EQ(vnp_focus(), vn_fb_current_window()->native);
  EXPECT_EQ(vn_fb_edit_remove(id), -1);
  EXPECT_EQ(vn_fb_current_window()->edits, nullptr);
}

TEST_F(Edit, HiddenEditTakesNoFocusAndReadOnlyTakesNoTyping) {
  const int64_t id = focused_edit(0, 100);
  // The first of the three switches shows the edit and the last makes it read-only. Hiding it
  // takes the focus away, and a hidden edit refuses to take it back.
  EXPECT_EQ(vn_fb_edit_state(id, 1, 1, 1), 0);
  type("x");
  EXPECT_EQ(text(id), "");
  EXPECT_EQ(vn_fb_edit_state(id, 0, 1, 0), 0);
  EXPECT_EQ(vn_fb_edit_focused(), 0);
  EXPECT_EQ(vn_fb_edit_focus(id), -1);
}

TEST_F(Edit, NavigationKeysMoveAndExtendTheSelection) {
  struct Case {
    const char* name;
    int64_t flags;
    int64_t start, end;
    uint32_t vk;
    std::initializer_list<uint32_t> mods;
    int64_t want_start, want_end;
  } cases[] = {
      {"Left", 0, 3, 3, VNP_VK_LEFT, {}, 2, 2},
      {"Left collapses a selection to its start", 0, 2, 5, VNP_VK_LEFT, {}, 2, 2},
      {"Shift+Right extends", 0, 2, 2, VNP_VK_RIGHT, {VNP_VK_LSHIFT}, 2, 3},
      {"Ctrl+Right to the next word", 0, 0, 0, VNP_VK_RIGHT, {VNP_VK_LCONTROL}, 4, 4},
      {"Ctrl+Shift+Left selects the word", 0, 7, 7, VNP_VK_LEFT, {VNP_VK_LCONTROL, VNP_VK_LSHIFT}, 4, 7},
      {"Home", 0, 5, 5, VNP_VK_HOME, {}, 0, 0},
      {"Shift+End", 0, 2, 2, VNP_VK_END, {VNP_VK_LSHIFT}, 2, 11},
      {"Down keeps the column", 1, 1, 1, VNP_VK_DOWN, {}, 6, 6},
      {"Up from the second line", 1, 7, 7, VNP_VK_UP, {}, 2, 2},
      {"Right steps over CR LF", 1, 3, 3, VNP_VK_RIGHT, {}, 5, 5},
  };
  for (const Case& c : cases) {
    const int64_t id = focused_edit(c.flags, 100);
    // Offsets count UTF-16 units. In "one two six" the words start at 0, 4 and 8. "abc\ndef" is
    // stored with CR LF, so the second line starts at 5: Down from 1 goes to 5 + 1 = 6, and Right
    // from 3 skips both break units to 5.
    ASSERT_EQ(vn_fb_edit_set_text(id, c.flags == 1 ? "abc\ndef" : "one two six"), 0);
    ASSERT_EQ(vn_fb_edit_select(id, c.start, c.end), 0);
    press(c.vk, 0, c.mods);
    EXPECT_EQ(selection(id), std::make_pair(c.want_start, c.want_end)) << c.name;
    vn_fb_edit_remove(id);
  }
}

TEST_F(Edit, ClickFocusesTheEdit) {
  const int64_t id = vn_fb_edit_add(10, 10, 200, 40, 0, 100);
  pump();
  drain();
  // The point (20, 20) lies in the edit, which starts at (10, 10) in the window; the pointer needs
  // it in screen coordinates.
  const vnp_point p = screen_of(20, 20);
  vnp_headless_pointer_move(p.x, p.y);
  vnp_headless_pointer_button(1, true);
  vnp_headless_pointer_button(1, false);
  pump();
  EXPECT_EQ(vn_fb_edit_focused(), id);
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{edit_event(id, 2)}));
}

TEST_F(Edit, LabelNamesTheControlForTools) {
  const int64_t id = vn_fb_edit_add(0, 0, 100, 20, 0, 100);
  EXPECT_EQ(vn_fb_edit_label(id, "Search"), 0);
  EXPECT_EQ(std::u16string(vnp_access_window_name(control(id))), u"Search");
  // A null label clears the name, which then reads back as null and not as an empty string.
  EXPECT_EQ(vn_fb_edit_label(id, nullptr), 0);
  EXPECT_EQ(vnp_access_window_name(control(id)), nullptr);
  EXPECT_EQ(vn_fb_edit_label(id + 1000, "x"), -1);
}

}  // namespace
