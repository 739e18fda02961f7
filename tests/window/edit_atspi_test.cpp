// Edit controls as a real assistive tool sees them: entries with Text and
// EditableText, offsets in characters where the control counts UTF-16
// units, a password that never shows its text, a read-only edit that
// refuses changes, and the text events typing makes.
#include <string>

#include "atspi_fixture.h"

using namespace vn_atspi_test;

namespace {

// Checks the edit controls from outside, through a Python peer that acts as the assistive tool. A
// test creates its edits, starts the peer with this program's name and a command, and serves the
// window while the peer works, because its requests are answered by this process. The peer's
// printed lines are then compared with the expected ones, and the control's own text or selection
// is read back where the tool changed it.
const std::string kEditPeer = std::string(VN_SOURCE_DIR) + "/tests/window/edit_atspi_peer.py";
enum : int64_t { MULTI = 1, READ_ONLY = 2, PASSWORD = 4 };

class EditServed : public ServedWindow {
 protected:
  void SetUp() override {
    // Set before the window opens, so that the text extents come from the test's own font setup.
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    open_served("Edits");
  }

  static int64_t edit(int64_t flags, const char* text) {
    const int64_t id = vn_fb_edit_add(10, 10, 300, 30, flags, 100);
    // A failure to set the text becomes -1, so the callers' check for a positive id covers both
    // steps.
    if (id > 0 && vn_fb_edit_set_text(id, text) != 0) return -1;
    return id;
  }
  static std::string text(int64_t id) {
    char buf[256];
    // A failed read gives an empty string, the same as an empty edit.
    return vn_fb_edit_get_text(id, buf, sizeof buf) >= 0 ? buf : "";
  }
  static std::string app() { return program_invocation_short_name; }
};

}  // namespace

// "héllo 😀 wörld": the emoji is two units but one character to tools.
TEST_F(EditServed, ToolsReadTextCaretWordsAndSelectionInCharacters) {
  const int64_t id = edit(0, "h\xC3\xA9llo \xF0\x9F\x98\x80 w\xC3\xB6rld");
  ASSERT_GT(id, 0);
  // Units 6 and 7 are the emoji and unit 8 is the space, so the end at unit 9 is character 8. The
  // tool must therefore report the selection 6 to 8, the caret at 8 and a length of 13, although
  // the control holds 14 units.
  ASSERT_EQ(vn_fb_edit_select(id, 6, 9), 0) << "the emoji and the space after it";
  ASSERT_GT(edit(0, ""), 0) << "an empty one has nothing to read, and no word either";
  Tool tool({app(), "read"}, kEditPeer);
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {
      "text 'héllo 😀 wörld' 13 8",
      "slice '😀'",
      "word 0 'héllo' 0 5",
      "word 7 ' ' 7 8",
      "line 'héllo 😀 wörld' 0 13",
      "selections 1",
      "selection 6 8",
      "extents True True",
      "text '' 0 0",
      "word 0 '' 0 0",
  };
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
  ASSERT_FALSE(tool.lines().empty());
  EXPECT_EQ(tool.lines()[0],
            "edit entry editable,enabled,focusable,selectable-text,sensitive,showing,single-line,visible")
      << tool.all();
  EXPECT_TRUE(tool.said("interfaces Accessible,Component,EditableText,Text")) << tool.all();
}

TEST_F(EditServed, ToolsSetInsertAndDeleteTextAndMoveTheCaret) {
  const int64_t id = edit(0, "old");
  ASSERT_GT(id, 0);
  Tool tool({app(), "change"}, kEditPeer);
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {"set True", "insert True", "delete True", "caret True", "now '😀XYc' 2", "select True"};
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
  EXPECT_EQ(text(id), "\xF0\x9F\x98\x80XYc");
  int64_t sel[2];
  ASSERT_EQ(vn_fb_edit_selection(id, sel, 2), 0);
  EXPECT_EQ(sel[0], 2) << "character 1 is after the emoji's two units";
  // Unit 4 is character 3, so the tool's selection covers X and Y.
  EXPECT_EQ(sel[1], 4);
}

TEST_F(EditServed, APasswordAnswersBulletsNeverItsText) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the c of
  // "cret" is one.
  ASSERT_GT(edit(PASSWORD,
                 "s\xF0\x9F\x98\x80"
                 "cret"),
            0);
  Tool tool({app(), "read"}, kEditPeer);
  ASSERT_TRUE(serve(tool)) << tool.all();
  ASSERT_FALSE(tool.lines().empty());
  EXPECT_EQ(tool.lines()[0],
            "edit password-text editable,enabled,focusable,selectable-text,sensitive,showing,single-line,visible");
  // One bullet stands for each character, not each unit: s, the emoji and four letters make six,
  // where counting units would give seven.
  EXPECT_TRUE(tool.said("text '●●●●●●' 6 0")) << tool.all();
  // Searches the peer's whole output, so the text may not leak through any other answer either.
  EXPECT_EQ(tool.all().find("cret"), std::string::npos) << tool.all();
}

TEST_F(EditServed, AReadOnlyEditIsNotEditableAndRefusesChanges) {
  const int64_t id = edit(READ_ONLY, "fixed");
  ASSERT_GT(id, 0);
  Tool tool({app(), "change"}, kEditPeer);
  ASSERT_TRUE(serve(tool)) << tool.all();
  ASSERT_FALSE(tool.lines().empty());
  EXPECT_EQ(tool.lines()[0],
            "edit entry enabled,focusable,read-only,selectable-text,sensitive,showing,single-line,visible");
  // The caret still moves to 2 in a read-only edit; only the text is protected.
  for (const char* line : {"set False", "insert False", "delete False", "now 'fixed' 2"})
    EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
  EXPECT_EQ(text(id), "fixed");
}

TEST_F(EditServed, TypingIsHeardAsInsertedTextAndACaretMove) {
  const int64_t id = edit(0, "ab");
  ASSERT_GT(id, 0);
  ASSERT_EQ(vn_fb_edit_select(id, 1, 2), 0);
  Tool tool({app(), "listen"}, kEditPeer);
  // Waits until the peer is listening. Focusing or typing earlier would make events that it never
  // hears.
  ASSERT_TRUE(serve(tool, [&] { return tool.said("ready"); })) << tool.all();
  ASSERT_EQ(vn_fb_edit_focus(id), 0);
  ASSERT_TRUE(run({"/usr/bin/xdotool", "type", "--delay", "0", "xy"}));
  // The caret event at 3 follows the second letter, so waiting for it means both keys have been
  // handled before the text is compared.
  ASSERT_TRUE(serve(tool, [&] { return tool.said("event object:text-caret-moved 3 0 "); })) << tool.all();
  EXPECT_EQ(text(id), "axy") << "typing replaced the selection";
  // Replacing the selected b is heard as a deletion at 1 followed by the insertion of x at the
  // same place, and y then goes in at 2.
  const char* expected[] = {
      "event object:state-changed:focused 1 0 ",
      "event object:text-changed:delete 1 1 'b'",
      "event object:text-changed:insert 1 1 'x'",
      "event object:text-changed:insert 2 1 'y'",
  };
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
}
