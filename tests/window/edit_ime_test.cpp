// vn-sanitize: address
// An input method's composition in an edit control on the headless
// desktop: the composition drawn underlined at the caret without touching
// the text, long compositions arriving whole, and the committed result
// typed in, replacing a selection the composition held, or dropped whole at
// the length limit.
#include <string>
#include <vector>

#include "edit_fixture.h"
#include "platform/text.h"

using namespace vn_window_test;

namespace {

// Plays an input method's part by sending composition phases one at a time and pumping after each,
// then checks the edit's preedit, pixels, text and events. A composition lives beside the text:
// updates change the preedit, and the text changes when a result arrives. A selection whose
// deletion was held is replaced by the result, or restored if the result does not fit. START comes
// first and END last, with updates and results between them.
class EditIme : public EditTest {
 protected:
  static int64_t focused(const char* text, int64_t max_length = 100) {
    const int64_t id = focused_edit(0, max_length);
    EXPECT_EQ(vn_fb_edit_set_text(id, text), 0);
    return id;
  }

  static void ime(int32_t phase, const char16_t* t = nullptr, int32_t caret = 0) {
    vnp_headless_ime_text(phase, t, caret);
    vn_fb_pump_events();
  }

  // Whether the row under the composition is ink from its start to its end.
  static bool underlined(int64_t id, int32_t at, const char16_t* comp, int32_t n) {
    EXPECT_EQ(vn_fb_present(), 0);
    // Samples one row of pixels, two above the bottom of the line, from the given offset across
    // the measured width of comp. One pixel that is not black fails it; a row of no pixels would
    // pass, so comp must have some width.
    vnp_point p = vnp_edit_pos_of(control(id), state(id), at);
    int32_t w = 0;
    EXPECT_TRUE(vnp_text_measure(vnp_edit_font(96), comp, n, &w));
    p.y += vnp_edit_line_height(control(id)) - 2;
    vnp_client_to_screen(control(id), &p);
    std::vector<uint32_t> row(static_cast<size_t>(w));
    EXPECT_TRUE(vnp_headless_read(p.x, p.y, w, 1, row.data()));
    for (uint32_t px : row)
      if ((px & 0xFFFFFF) != 0) return false;
    return true;
  }
};

TEST_F(EditIme, TheCompositionIsDrawnUnderlinedAtTheCaretAndLeavesTheTextAlone) {
  const int64_t id = focused("ab");
  ASSERT_EQ(vn_fb_edit_select(id, 1, 1), 0);
  EXPECT_FALSE(underlined(id, 1, u"xyz", 3));
  ime(VNP_IME_START);
  ime(VNP_IME_UPDATE, u"xyz", 2);
  EXPECT_EQ(std::u16string(state(id)->preedit, state(id)->preedit_length), u"xyz");
  EXPECT_EQ(state(id)->preedit_caret, 2);
  EXPECT_TRUE(underlined(id, 1, u"xyz", 3));
  EXPECT_EQ(text(id), "ab") << "composing changes no text";
  EXPECT_TRUE(of_kind(drain(), VN_EV_EDIT).empty());
  ime(VNP_IME_END);
  EXPECT_EQ(state(id)->preedit_length, 0);
  EXPECT_FALSE(underlined(id, 1, u"xyz", 3));
}

TEST_F(EditIme, LongCompositionsAndResultsArriveWhole) {
  const int64_t id = focused("", 10000);
  std::u16string longer;
  for (int i = 0; i < 100; i++) longer += static_cast<char16_t>(u'a' + i % 26);
  ime(VNP_IME_START);
  ime(VNP_IME_UPDATE, longer.c_str(), 100);
  EXPECT_EQ(std::u16string(state(id)->preedit, state(id)->preedit_length), longer);
  std::u16string result;
  for (int i = 0; i < 2500; i++) result += static_cast<char16_t>(u'0' + i % 10);
  ime(VNP_IME_RESULT, result.c_str());
  EXPECT_EQ(state(id)->preedit_length, 0) << "a result alone shows no composition";
  ime(VNP_IME_END);
  // Read straight from the state, since the fixture's text() has a buffer of 256 bytes. The digits
  // cycle, so a lost piece would show.
  EXPECT_EQ(std::u16string(state(id)->text.units, state(id)->text.length), result) << "more than a result holds";
}

TEST_F(EditIme, AResultIsTypedAtTheCaret) {
  const int64_t id = focused("ab");
  ASSERT_EQ(vn_fb_edit_select(id, 1, 1), 0);
  ime(VNP_IME_START);
  ime(VNP_IME_UPDATE, u"\u304B\u3093", 2);
  ime(VNP_IME_RESULT, u"\u6F22\u5B57");
  ime(VNP_IME_END);
  // The literal is split because a hex escape runs on over following hex digits: "\x97b" would be
  // read as one escape.
  EXPECT_EQ(text(id),
            "a\xE6\xBC\xA2\xE5\xAD\x97"
            "b");
  // One unit of "a" plus two of the result puts the caret at 3.
  EXPECT_EQ(selection(id), std::make_pair(int64_t{3}, int64_t{3}));
  EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), (std::vector<Event>{{VN_EV_EDIT, 1, 0, 0, 0, 0, id}}));
}

TEST_F(EditIme, AResultReplacesTheHeldSelectionOrIsDroppedWholeAtTheLimit) {
  // Taking units 1 to 3 out of "hello" leaves "hlo", 3 units, to which the result is added. "XY"
  // makes 5. "ABC" makes 6: over a limit of 5 it is dropped, the selection 1 to 3 comes back and
  // code 6 is raised; with a limit of 6 it fits and the caret ends at 1 + 3 = 4.
  const struct {
    const char* name;
    int64_t max_length;
    const char16_t* result;
    const char* text;
    std::pair<int64_t, int64_t> selection;
    std::vector<Event> events;  // with extra 0 standing for the edit's id
  } cases[] = {
      {"fits", 100, u"XY", "hXYlo", {3, 3}, {{VN_EV_EDIT, 1, 0, 0, 0, 0, 0}}},
      {"over the limit", 5, u"ABC", "hello", {1, 3}, {{VN_EV_EDIT, 6, 0, 0, 0, 0, 0}}},
      {"exactly the limit", 6, u"ABC", "hABClo", {4, 4}, {{VN_EV_EDIT, 1, 0, 0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    const int64_t id = focused("hello", c.max_length);
    hold_deletion(id, 1, 3);
    EXPECT_EQ(text(id), "hello") << c.name << ": nothing deleted yet";
    ime(VNP_IME_START);
    ime(VNP_IME_RESULT, c.result);
    ime(VNP_IME_END);
    EXPECT_EQ(text(id), c.text) << c.name;
    EXPECT_EQ(selection(id), c.selection) << c.name;
    std::vector<Event> want = c.events;
    for (Event& e : want) e.extra = id;
    EXPECT_EQ(of_kind(drain(), VN_EV_EDIT), want) << c.name;
    ASSERT_EQ(vn_fb_edit_remove(id), 0);
    drain();
  }
}

}  // namespace
