// vn-sanitize: address
// The edit's context menu on the headless desktop: which entries are
// enabled in which state, and commands chosen from it reaching the control
// as its own messages (so the window layer's rules still hold).
#include <string>

#include "edit_fixture.h"

using namespace vn_window_test;

namespace {

// Checks an edit control's context menu from two sides. One test asks the menu entry by entry
// which commands are greyed, without opening it. The others open it on the simulated desktop, with
// keys queued to choose an entry, and read the result back through selection, text, clipboard and
// change events. The clipboard and the control's text carry over from one step to the next, so the
// order of the steps matters.
class EditMenu : public EditTest {
 protected:
  // The entries' states as letters: U X C P D A, lower case when greyed.
  static std::string menu_states(int64_t id) {
    vnp_menu* m = vnp_edit_context_menu(control(id), vnp_edit_of(control(id)));
    EXPECT_NE(m, nullptr);
    const struct {
      uint32_t id;
      char letter;
    } entries[] = {{VNP_WM_UNDO, 'U'},  {VNP_WM_CUT, 'X'},   {VNP_WM_COPY, 'C'},
                   {VNP_WM_PASTE, 'P'}, {VNP_WM_CLEAR, 'D'}, {VNP_EM_SETSEL, 'A'}};
    std::string s;
    for (const auto& e : entries) {
      // A negative state has to fail on its own: -1 has all its bits set, so the test of the
      // greyed flag below would take it for a greyed entry.
      const int32_t state = vnp_menu_state(m, e.id);
      EXPECT_GE(state, 0);
      // Adding 32 makes an ASCII capital small, 'U' (85) to 'u' (117), so "uXCPDA" means that Undo
      // alone is greyed.
      s += (state & VNP_MF_GRAYED) ? static_cast<char>(e.letter + 32) : e.letter;
    }
    vnp_menu_destroy(m);
    return s;
  }

  static std::string clipboard() {
    int32_t n = 0;
    char16_t* t = vnp_clipboard_text(&n);
    std::string s;
    // Each UTF-16 unit is cut down to one char, so this helper suits ASCII texts. The buffer
    // belongs to the caller and is freed below.
    for (int32_t i = 0; t != nullptr && i < n; i++) s += static_cast<char>(t[i]);
    free(t);
    return s;
  }

  // A right click in the edit with keys for the menu queued behind it.
  static void right_click_then(int64_t id, std::initializer_list<std::pair<uint32_t, uint32_t>> keys) {
    vnp_point p{10, 10};
    // The point is inside the edit in client coordinates, while the simulated pointer moves in
    // screen coordinates.
    vnp_client_to_screen(control(id), &p);
    vnp_headless_pointer_move(p.x, p.y);
    vnp_headless_pointer_button(2, true);
    vnp_headless_pointer_button(2, false);
    // The keys go in before the single pump below, which takes click and keys in one run; the test
    // gets no turn in between to send them.
    for (const auto& k : keys) {
      vnp_headless_key(k.first, true, k.second);
      vnp_headless_key(k.first, false, 0);
    }
    vn_fb_pump_events();
  }
};

TEST_F(EditMenu, EntriesAreEnabledOnlyWhereTheyWouldDoSomething) {
  const int64_t plain = vn_fb_edit_add(10, 10, 200, 30, 0, 100);
  const int64_t ro = vn_fb_edit_add(10, 50, 200, 30, 2, 100);
  const int64_t pass = vn_fb_edit_add(10, 90, 200, 30, 4, 100);
  const struct {
    const char* name;
    int64_t id;
    const char* text;
    int64_t start, end;
    const char16_t* clip;
    bool typed;  // an undoable change first
    const char* want;
  } cases[] = {
      {"empty, nothing on the clipboard", plain, "", 0, 0, u"", false, "uxcpda"},
      {"empty, text on the clipboard", plain, "", 0, 0, u"x", false, "uxcPda"},
      {"part selected", plain, "hello", 0, 2, u"x", false, "uXCPDA"},
      {"after a change", plain, "hello", 0, 2, u"", true, "UXCpDA"},
      {"all selected", plain, "hello", 0, 5, u"", false, "uXCpDa"},
      {"read-only", ro, "hello", 0, 2, u"x", false, "uxCpdA"},
      {"password", pass, "hello", 0, 2, u"x", false, "uxcPDA"},
      {"password after a change", pass, "hello", 0, 2, u"", true, "uxcpDA"},
  };
  for (const auto& c : cases) {
    // Setting the text must also forget earlier changes: the row after "after a change" uses the
    // same control and expects Undo greyed again.
    ASSERT_EQ(vn_fb_edit_set_text(c.id, c.text), 0);
    if (c.typed) {
      // Typed text goes to the focused edit, so the focus comes first and the pump then delivers
      // the "!".
      ASSERT_EQ(vn_fb_edit_focus(c.id), 0);
      vnp_headless_text("!");
      vn_fb_pump_events();
    }
    // Selecting comes after typing, which would have replaced or moved the selection.
    ASSERT_EQ(vn_fb_edit_select(c.id, c.start, c.end), 0);
    // The length counts units without the terminator, so u"" gives 0 and also removes what the
    // previous row left on the clipboard.
    ASSERT_TRUE(vnp_clipboard_set_text(0, c.clip, static_cast<int32_t>(std::char_traits<char16_t>::length(c.clip))));
    EXPECT_EQ(menu_states(c.id), c.want) << c.name;
  }
}

TEST_F(EditMenu, ChosenCommandsReachTheControlAsItsOwnMessages) {
  const int64_t id = vn_fb_edit_add(10, 10, 200, 30, 0, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "hello world"), 0);
  ASSERT_TRUE(vnp_clipboard_set_text(0, u"", 0));
  right_click_then(id, {{'A', 'a'}});
  EXPECT_EQ(vn_fb_edit_focused(), id) << "the right button focuses the edit";
  int64_t sel[2] = {};
  ASSERT_EQ(vn_fb_edit_selection(id, sel, 2), 0);
  EXPECT_EQ(sel[1] - sel[0], 11) << "Select All";
  // Copy works on the selection that Select All has just left.
  right_click_then(id, {{'C', 'c'}});
  EXPECT_EQ(clipboard(), "hello world") << "Copy";
  ASSERT_EQ(vn_fb_edit_select(id, 5, 11), 0);
  // Empties the ring so that the comparison after Delete sees that command's events alone.
  drain();
  right_click_then(id, {{'D', 'd'}});
  EXPECT_EQ(text(id), "hello") << "Delete";
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{{VN_EV_EDIT, 1, 0, 0, 0, 0, id}})) << "one change";
  // Undo relies on Delete being the latest change: it brings back " world", units 5 to 11.
  right_click_then(id, {{'U', 'u'}});
  EXPECT_EQ(text(id), "hello world") << "Undo";
  // From the keyboard, at the caret: Paste of what Copy put there.
  ASSERT_EQ(vn_fb_edit_select(id, 0, 0), 0);
  // The clipboard still holds "hello world" from Copy, since neither Delete nor Undo writes to it;
  // pasted at 0 it doubles the text.
  vnp_headless_key(VNP_VK_APPS, true, 0);
  vnp_headless_key(VNP_VK_APPS, false, 0);
  vnp_headless_key('P', true, 'p');
  vnp_headless_key('P', false, 0);
  vn_fb_pump_events();
  EXPECT_EQ(text(id), "hello worldhello world");
}

TEST_F(EditMenu, AGreyedEntryCannotBeChosenAndEscapeChoosesNothing) {
  const int64_t id = vn_fb_edit_add(10, 10, 200, 30, 4, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "secret"), 0);
  // Text is selected first, so that an empty selection cannot be the reason why Copy does nothing.
  ASSERT_EQ(vn_fb_edit_select(id, 0, -1), 0);
  ASSERT_TRUE(vnp_clipboard_set_text(0, u"before", 6));
  // The key for the greyed Copy chooses nothing, so Escape follows it to end the menu.
  right_click_then(id, {{'C', 'c'}, {VNP_VK_ESCAPE, 0}});
  EXPECT_EQ(clipboard(), "before") << "a password's text never reaches the clipboard";
  EXPECT_EQ(text(id), "secret");
}

}  // namespace
