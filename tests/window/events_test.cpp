// vn-sanitize: address thread
// Events and input state: coalescing and overflow of the ring, keys and
// typed text, the input method, pointer mapping, leave, packets, touch,
// waiting and pumping.
#include <thread>
#include <vector>

#include "core/scheduler.h"
#include "window_fixture.h"

using namespace vn_window_test;

namespace {

// Feeds simulated input to a window and checks what a program can read from it. Input is first
// queued as messages; pumping turns them into events in a ring, codes in a separate key ring, and
// the current pointer, button, modifier and composition state. Tests therefore send, pump, then
// drain, and drain again wherever leftovers would disturb the next comparison. Events are written
// as kind, code, x, y, buttons, mods, extra, often with plain numbers for the kinds.
void pump() { vn_fb_pump_events(); }

// An open 400 x 300 window whose client area and framebuffer match, with
// nothing queued; the pointer rests off it.
class Events : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    // The pointer is moved away before the window opens, so that opening does not put it inside
    // and add a pointer event.
    vnp_headless_pointer_move(1900, 1070);
    ASSERT_EQ(vn_fb_init_ex("Events", 400, 300), 0);
    pump();
    drain();
  }

  vnp_hwnd native() const { return vn_fb_current_window()->native; }

  // Moves the pointer to a client position (which may lie outside).
  void point(int32_t x, int32_t y) {
    vnp_point p = screen_of(x, y);
    vnp_headless_pointer_move(p.x, p.y);
  }

  // Reading takes the codes out, so a call also leaves the key ring empty for the next case.
  std::vector<int64_t> key_ring() {
    std::vector<int64_t> codes;
    while (vn_kbd_has_event()) codes.push_back(vn_kbd_read_char());
    return codes;
  }
};

Event pointer_move(int64_t x, int64_t buttons, int64_t mods) { return {VN_EV_POINTER, 0, x, 0, buttons, mods, 0}; }

}  // namespace

TEST_F(Events, NewestEventOfTheSameSortTakesThePlaceOfTheLast) {
  // In the numeric rows kind 6 is a window event (code 1 a resize, 4 a DPI change), 8 is touch
  // with the contact as code and its phase under buttons (1 down, 2 move, 3 up), and 11 is an edit
  // change with the control in extra.
  struct Case {
    const char* name;
    Event first, second;
    bool merged;
  } cases[] = {
      {"moves", pointer_move(1, 0, 0), pointer_move(2, 0, 0), true},
      {"moves, other buttons", pointer_move(1, 0, 0), pointer_move(2, 1, 0), false},
      {"moves, other modifiers", pointer_move(1, 0, 0), pointer_move(2, 0, 2), false},
      {"resizes", {6, 1, 10, 10, 0, 0, 0}, {6, 1, 20, 20, 0, 0, 0}, true},
      {"resize, then DPI", {6, 1, 10, 10, 0, 0, 0}, {6, 4, 96, 96, 0, 0, 0}, false},
      {"touch moves of one contact", {8, 7, 1, 1, 2, 0, 0}, {8, 7, 2, 2, 2, 0, 0}, true},
      {"touch moves of two contacts", {8, 7, 1, 1, 2, 0, 0}, {8, 8, 2, 2, 2, 0, 0}, false},
      {"touch down, then move", {8, 7, 1, 1, 1, 0, 0}, {8, 7, 2, 2, 2, 0, 0}, false},
      {"edit changes of one control", {11, 1, 0, 0, 0, 0, 5}, {11, 1, 0, 0, 0, 0, 5}, true},
      {"edit changes of two controls", {11, 1, 0, 0, 0, 0, 5}, {11, 1, 0, 0, 0, 0, 6}, false},
      {"text", {9, 'a', 0, 0, 0, 0, 0}, {9, 'a', 0, 0, 0, 0, 0}, false},
      {"buttons", {3, 0, 0, 0, 1, 0, 0}, {3, 0, 0, 0, 1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    vn_fb_event_push({c.first.kind, c.first.code, c.first.x, c.first.y, c.first.buttons, c.first.mods, c.first.extra});
    vn_fb_event_push(
        {c.second.kind, c.second.code, c.second.x, c.second.y, c.second.buttons, c.second.mods, c.second.extra});
    // A merged pair leaves the second event whole; nothing of the first is added to it.
    const std::vector<Event> want = c.merged ? std::vector<Event>{c.second} : std::vector<Event>{c.first, c.second};
    EXPECT_EQ(drain(), want) << c.name;
  }
}

TEST_F(Events, AFullRingLosesEverythingAndSaysSoFirst) {
  // Text events do not merge, so 256 of them fill the ring and the 257th overflows it. What
  // remains is a window event of code 3 with extra 1, then the event that did not fit, code 0x200.
  for (int i = 0; i < 257; i++) vn_fb_event_push({VN_EV_TEXT, 0x100 + i, 0, 0, 0, 0, 0});
  EXPECT_EQ(drain(), (std::vector<Event>{{6, 3, 0, 0, 0, 0, 1}, {9, 0x100 + 256, 0, 0, 0, 0, 0}}));
  int64_t e[8];
  // A missing buffer or room for fewer than seven values is an error (-1), unlike an empty ring,
  // which gives 0.
  EXPECT_EQ(vn_fb_poll_event(nullptr, 7), -1);
  EXPECT_EQ(vn_fb_poll_event(e, 6), -1);
  EXPECT_EQ(vn_fb_poll_event(e, 8), 0);
}

TEST_F(Events, TypedUnitsPairIntoScalarsOrBecomeReplacements) {
  // The pair 0xD83D, 0xDE00 is 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. A half without its
  // partner becomes 0xFFFD and the unit after it is still handled; 0xE000 lies just past the
  // surrogates and passes unchanged. Control codes give no text.
  struct Case {
    std::vector<uint16_t> units;
    std::vector<int64_t> scalars;
  } cases[] = {
      {{0xD83D, 0xDE00}, {0x1F600}},
      {{0xDE00}, {0xFFFD}},
      {{0xD83D, 'a'}, {0xFFFD, 'a'}},
      {{0xD83D, 0xD83D, 0xDE00}, {0xFFFD, 0x1F600}},
      {{'a', 0xE9, 0xE000}, {'a', 0xE9, 0xE000}},
      {{0x7F, 13, 31}, {}},
  };
  for (const Case& c : cases) {
    for (uint16_t u : c.units) vnp_headless_char(u);
    pump();
    std::vector<int64_t> text;
    for (const Event& e : of_kind(drain(), VN_EV_TEXT)) text.push_back(e.code);
    EXPECT_EQ(text, c.scalars) << c.units.size();
    EXPECT_EQ(key_ring(), c.scalars);
  }
  // A high surrogate left waiting pairs with nothing once input resets.
  vnp_headless_char(0xD83D);
  // This pump takes the high half in, so that it is waiting inside the input state when the reset
  // comes.
  pump();
  vn_fb_input_reset();
  vnp_headless_char(0xDE00);
  pump();
  // One replacement, for the low half; the dropped high half leaves no trace.
  EXPECT_EQ(key_ring(), std::vector<int64_t>{0xFFFD});
}

TEST_F(Events, KeysQueueTheirEventsAndConsoleCodes) {
  // Delete, Return, Backspace, Tab and Escape reach the key ring but make no text event, while 'a'
  // does both. Delete has no text of its own here and still yields 127.
  struct Case {
    uint32_t vk, text;
    std::vector<int64_t> ring;
    std::vector<int64_t> typed;
  } cases[] = {
      {VNP_VK_DELETE, 0, {127}, {}}, {VNP_VK_RETURN, 13, {13}, {}}, {VNP_VK_BACK, 8, {8}, {}}, {VNP_VK_TAB, 9, {9}, {}},
      {VNP_VK_ESCAPE, 27, {27}, {}}, {'A', 'a', {'a'}, {'a'}},      {0x70, 0, {}, {}},  // F1
  };
  for (const Case& c : cases) {
    vnp_headless_key(c.vk, true, c.text);
    vnp_headless_key(c.vk, false, 0);
    pump();
    // Draining empties the ring, so one batch is kept and filtered three times.
    const std::vector<Event> events = drain();
    const std::vector<Event> downs = of_kind(events, VN_EV_KEY_DOWN), ups = of_kind(events, VN_EV_KEY_UP);
    ASSERT_EQ(downs.size(), 1u) << c.vk;
    ASSERT_EQ(ups.size(), 1u) << c.vk;
    EXPECT_EQ(downs[0].code, c.vk);
    EXPECT_EQ(ups[0].code, c.vk);
    std::vector<int64_t> typed;
    for (const Event& e : of_kind(events, VN_EV_TEXT)) typed.push_back(e.code);
    EXPECT_EQ(typed, c.typed) << c.vk;
    EXPECT_EQ(key_ring(), c.ring) << c.vk;
  }
  // F1, the last row, put no code in the ring, so the 'a' before it is still the latest.
  EXPECT_EQ(vn_kbd_last_scancode(), 'a');
}

TEST_F(Events, ModifiersAreTheKeysDownAsEachEventIsMade) {
  // Shift is 1, Control 2, Alt 4 and the Windows key 8, whichever side is pressed; one of each of
  // the first three gives 1 + 2 + 4 = 7.
  struct Case {
    std::vector<uint32_t> held;
    int64_t mods;
  } cases[] = {
      {{}, 0},
      {{VNP_VK_LSHIFT}, 1},
      {{VNP_VK_RSHIFT}, 1},
      {{VNP_VK_LCONTROL}, 2},
      {{VNP_VK_RMENU}, 4},
      {{VNP_VK_LWIN}, 8},
      {{VNP_VK_RWIN}, 8},
      {{VNP_VK_LSHIFT, VNP_VK_RCONTROL, VNP_VK_LMENU}, 7},
  };
  for (const Case& c : cases) {
    for (uint32_t vk : c.held) vnp_headless_key(vk, true, 0);
    // The mask follows the messages already taken, not the keys already sent, so it stays 0 until
    // the pump.
    EXPECT_EQ(vn_fb_modifier_mask(), 0) << "nothing taken yet";
    vnp_headless_key('K', true, 0);
    pump();
    const std::vector<Event> downs = of_kind(drain(), VN_EV_KEY_DOWN);
    ASSERT_FALSE(downs.empty());
    // The held modifiers make key-down events too, so K's is the last one and not the only one.
    EXPECT_EQ(downs.back().code, 'K');
    EXPECT_EQ(downs.back().mods, c.mods) << c.held.size();
    vnp_headless_key('K', false, 0);
    // The modifiers are released before the next row, whose mask would otherwise include them.
    for (uint32_t vk : c.held) vnp_headless_key(vk, false, 0);
    pump();
    drain();
    EXPECT_EQ(vn_fb_modifier_mask(), 0);
  }
}

TEST_F(Events, AHeldKeyRepeats) {
  // Presses without a release between them count as one held key: extra is 0 for the first and 1
  // for the repeats, and each still gives its code.
  for (int i = 0; i < 3; i++) vnp_headless_key('R', true, 'r');
  pump();
  std::vector<int64_t> repeats;
  for (const Event& e : of_kind(drain(), VN_EV_KEY_DOWN)) repeats.push_back(e.extra);
  EXPECT_EQ(repeats, (std::vector<int64_t>{0, 1, 1}));
  EXPECT_EQ(key_ring(), (std::vector<int64_t>{'r', 'r', 'r'}));
}

TEST_F(Events, AFullKeyRingDropsItsOldestCodes) {
  // The ring keeps 256 codes, so 300 pushes lose the oldest 44 and reading starts at 45. The 0 and
  // -5 that follow are not queued, which leaves 300 as the newest.
  for (int i = 1; i <= 300; i++) vn_kbd_queue_push(i);
  vn_kbd_queue_push(0);
  vn_kbd_queue_push(-5);
  const std::vector<int64_t> codes = key_ring();
  ASSERT_EQ(codes.size(), 256u);
  EXPECT_EQ(codes.front(), 45);
  EXPECT_EQ(codes.back(), 300);
  EXPECT_EQ(vn_kbd_last_scancode(), 300);
  EXPECT_EQ(vn_kbd_read_scancode(), 0);
  EXPECT_EQ(vn_kbd_last_scancode(), 300) << "an empty read keeps the last code";
}

TEST_F(Events, TheInputMethodsCompositionIsReportedWhenItChanges) {
  // Composition events carry the active flag as code, the caret under mods and the length in
  // extra. An update that changes nothing makes no event, and a caret outside the text is brought
  // inside: 9 of 3 becomes 3, -4 becomes 0.
  struct Step {
    int32_t phase, caret, length;
    std::vector<Event> events;
    int64_t active, cursor, size;
  } steps[] = {
      {VNP_IME_START, 0, 0, {{5, 1, -1, -1, 0, 0, 0}}, 1, 0, 0},
      {VNP_IME_UPDATE, 2, 4, {{5, 1, -1, -1, 0, 2, 4}}, 1, 2, 4},
      {VNP_IME_UPDATE, 2, 4, {}, 1, 2, 4},
      {VNP_IME_UPDATE, 9, 3, {{5, 1, -1, -1, 0, 3, 3}}, 1, 3, 3},  // the caret stays inside
      {VNP_IME_UPDATE, -4, 3, {{5, 1, -1, -1, 0, 0, 3}}, 1, 0, 3},
      {VNP_IME_END, 0, 0, {{5, 0, -1, -1, 0, 0, 0}}, 0, 0, 0},
  };
  // These events also carry the pointer's position, so it is set to a known -1, -1 for the
  // comparisons.
  vn_fb_current_window()->pointer.x = vn_fb_current_window()->pointer.y = -1;
  for (const Step& s : steps) {
    vnp_headless_ime(s.phase, s.caret, s.length);
    pump();
    EXPECT_EQ(drain(), s.events) << s.phase << " " << s.caret;
    EXPECT_EQ(vn_kbd_ime_active(), s.active);
    EXPECT_EQ(vn_kbd_ime_cursor(), s.cursor);
    EXPECT_EQ(vn_kbd_ime_length(), s.size);
  }
  // Without an input context a composition reads as empty.
  ASSERT_TRUE(vnp_headless_fail("ime", -1));
  // The caret 3 and length 5 sent here cannot be read, so the event shows 0 for both while still
  // reporting the composition as active.
  vnp_headless_ime(VNP_IME_START, 3, 5);
  pump();
  EXPECT_EQ(drain(), (std::vector<Event>{{5, 1, -1, -1, 0, 0, 0}}));
}

TEST_F(Events, PreeditIsNotOurs) {
  // Filled beforehand, so that the check of the first byte shows the call cleared it.
  char buf[4] = "abc";
  struct Case {
    int64_t mode, result;
  } modes[] = {{0, -3}, {1, -3}, {2, -1}, {-1, -1}};
  for (const Case& c : modes) EXPECT_EQ(vn_fb_ime_preedit_mode(c.mode), c.result) << c.mode;
  EXPECT_EQ(vn_fb_ime_preedit_text(buf, 4), -3);
  EXPECT_EQ(buf[0], '\0');
  // No buffer with size 0 is a valid request and gets -3 like a proper one; a missing buffer with
  // a size, or a size outside 1 to 2147483647 for a real buffer, gets -1.
  EXPECT_EQ(vn_fb_ime_preedit_text(nullptr, 0), -3);
  EXPECT_EQ(vn_fb_ime_preedit_text(nullptr, 4), -1);
  EXPECT_EQ(vn_fb_ime_preedit_text(buf, 0), -1);
  EXPECT_EQ(vn_fb_ime_preedit_text(buf, 2147483648), -1);
  EXPECT_EQ(vn_fb_ime_preedit_text(buf, -1), -1);
}

TEST_F(Events, WaitsTakeTheirLimitAndReturnForInput) {
  // -1 stands for no limit, so -2 is the first value refused below; 4294967295 is refused above. A
  // wait that runs out returns 1, one ended by input returns 0.
  struct Case {
    int64_t ms, result;
  } cases[] = {{-2, -1}, {4294967295, -1}, {0, 1}, {5, 1}};
  for (const Case& c : cases) EXPECT_EQ(vn_fb_wait_events_ms(c.ms), c.result) << c.ms;
  // Input already queued ends a wait without limit, seen or not.
  vnp_headless_char('w');
  // Waiting does not take the input, so the same 'w' ends this wait and the next.
  EXPECT_EQ(vn_fb_wait_events(), 0);
  EXPECT_EQ(vn_fb_wait_events_ms(-1), 0);
  pump();
  drain();
  // The character may be sent before or after the wait begins; it has to return either way.
  // Joining before the pump makes sure the thread is done with the queue.
  std::thread other([] { vnp_headless_char('t'); });
  EXPECT_EQ(vn_fb_wait_events(), 0);
  other.join();
  pump();
  EXPECT_EQ(of_kind(drain(), VN_EV_TEXT).size(), 1u);
  ASSERT_TRUE(vnp_headless_fail("wait", 1));
  EXPECT_EQ(vn_fb_wait_events_ms(0), -1);
  // With no window open the calls return 0 at once; a wait without limit would otherwise never
  // end.
  ASSERT_EQ(vn_fb_close(), 0);
  EXPECT_EQ(vn_fb_wait_events_ms(0), 0) << "no open window";
  EXPECT_EQ(vn_fb_wait_events(), 0);
  EXPECT_EQ(vn_fb_pump_events(), 0);
}

TEST_F(Events, PointerPositionsScaleWhileTheClientAreaDiffersFromTheFramebuffer) {
  ASSERT_EQ(vn_fb_close(), 0);
  ASSERT_EQ(vn_fb_init_ex("Scaled", 1024, 100), 0);
  // The client area becomes twice as wide as the framebuffer, so x positions are halved: 1000 is
  // reported as 500.
  vnp_headless_resize(native(), 2048, 100);
  pump();
  EXPECT_EQ(of_kind(drain(), VN_EV_WINDOW), (std::vector<Event>{{6, 1, 2048, 100, 0, 0, 0}}));
  EXPECT_EQ(vn_fb_width(), 1024) << "until the program adopts the new size";
  point(1000, 50);
  vnp_headless_pointer_button(1, true);
  pump();
  std::vector<Event> events = drain();
  ASSERT_FALSE(of_kind(events, VN_EV_BUTTON).empty());
  EXPECT_EQ(of_kind(events, VN_EV_BUTTON)[0].x, 500);
  // The capture follows the pointer beyond the client area.
  struct Case {
    int32_t client_x;
    int64_t x;
  } cases[] = {{-5, -1}, {0, 0}, {1999, 999}, {2047, 1023}, {2048, 1024}, {3000, 1024}};
  for (const Case& c : cases) {
    point(c.client_x, 50);
    pump();
    events = of_kind(drain(), VN_EV_POINTER);
    ASSERT_EQ(events.size(), 1u) << c.client_x;
    EXPECT_EQ(events[0].x, c.x) << c.client_x;
    EXPECT_EQ(events[0].buttons, 1);
    EXPECT_EQ(vn_mouse_pos_x(), c.x);
  }
  vnp_headless_pointer_button(1, false);
  pump();
  EXPECT_EQ(vnp_capture(), 0u);
}

TEST_F(Events, MovesCoalesceUntilAButtonChangesBetweenThem) {
  // Nine moves wait for one pump and merge into the last, at 90.
  for (int x = 10; x < 100; x += 10) point(x, 20);
  pump();
  std::vector<Event> events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].x, 90);
  point(100, 20);
  // The press sits between the moves, so 100 stays separate while 110 and 120 merge behind it:
  // three events in all.
  vnp_headless_pointer_button(1, true);
  point(110, 20);
  point(120, 20);
  pump();
  std::vector<int64_t> kinds;
  for (const Event& e : drain()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<int64_t>{VN_EV_POINTER, VN_EV_BUTTON, VN_EV_POINTER}));
}

TEST_F(Events, ButtonsAndWheelsTable) {
  // Button n has bit 1 << (n - 1), so the fifth gives 16. An event shows the buttons after the
  // change, which is why each release reports 0.
  struct Case {
    int32_t button;
    int64_t bit;
  } buttons[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}};
  point(40, 30);
  pump();
  drain();
  for (const Case& c : buttons) {
    vnp_headless_pointer_button(c.button, true);
    pump();
    EXPECT_EQ(vn_mouse_buttons(), c.bit);
    EXPECT_EQ(vnp_capture(), native());
    vnp_headless_pointer_button(c.button, false);
    pump();
    EXPECT_EQ(drain(), (std::vector<Event>{{3, 0, 40, 30, c.bit, 0, 0}, {3, 0, 40, 30, 0, 0, 0}})) << c.button;
    EXPECT_EQ(vnp_capture(), 0u);
  }
  // The vertical wheel's amount arrives in extra and the horizontal one's under mods.
  vnp_headless_wheel(-120, false);
  vnp_headless_wheel(240, true);
  pump();
  EXPECT_EQ(drain(), (std::vector<Event>{{7, 0, 40, 30, 0, 0, -120}, {7, 0, 40, 30, 0, 240, 0}}));
}

TEST_F(Events, LeavingTheWindowReportsMinusOneUnlessAButtonHoldsIt) {
  point(50, 50);
  pump();
  EXPECT_EQ(drain(), (std::vector<Event>{{2, 0, 50, 50, 0, 0, 0}}));
  // The client area is 400 wide, so x 500 is outside; with no button down this is reported as a
  // leave at -1, -1.
  point(500, 50);
  pump();
  EXPECT_EQ(drain(), (std::vector<Event>{{2, 0, -1, -1, 0, 0, 0}}));
  // Held: the capture keeps reporting positions, and no leave.
  point(50, 50);
  vnp_headless_pointer_button(1, true);
  pump();
  drain();
  point(500, 50);
  pump();
  for (const Event& e : drain()) EXPECT_NE(e.x, -1) << e;
}

TEST_F(Events, PacketsCollectTheMotionBetweenReads) {
  point(10, 10);
  pump();
  // This read takes the motion up to 10, 10 and makes that the starting point of the next packet.
  ASSERT_EQ(vn_mouse_read_packet(), 1);
  point(40, 30);
  point(25, 50);
  pump();
  EXPECT_EQ(vn_mouse_has_packet(), 1);
  EXPECT_EQ(vn_mouse_read_packet(), 1);
  // The packet holds the net motion from 10, 10 to 25, 50; the stop at 40, 30 does not show.
  EXPECT_EQ(vn_mouse_dx(), 15);
  EXPECT_EQ(vn_mouse_dy(), 40);
  EXPECT_EQ(vn_mouse_has_packet(), 0);
  // A read without new motion returns 0 and also clears the two distances instead of repeating
  // them.
  EXPECT_EQ(vn_mouse_read_packet(), 0);
  EXPECT_EQ(vn_mouse_dx(), 0);
  EXPECT_EQ(vn_mouse_dy(), 0);
}

TEST_F(Events, TouchContactsAreEventsOfTheirOwnAndMadeClicksAreIgnored) {
  int64_t e[7];
  vn_fb_poll_event(e, 7);  // the first poll registers the window for touch
  ASSERT_EQ(vn_fb_current_window()->touch_registered, 1);
  const vnp_point at = screen_of(100, 80);
  // Touch positions are in hundredths of a screen pixel; the extra 50 is half a pixel and is
  // dropped, giving 100.
  const vnp_touch_point down[] = {{at.x * 100 + 50, at.y * 100, 3, VNP_TOUCH_DOWN}};
  const vnp_touch_point moves[] = {{(at.x + 5) * 100, at.y * 100, 3, VNP_TOUCH_MOVE},
                                   {(at.x + 20) * 100, (at.y + 1) * 100, 4, VNP_TOUCH_DOWN}};
  // Contact 3 moves twice, to 105 and then 109, but the two moves stay apart because contact 4's
  // touch down came between them.
  const vnp_touch_point moves2[] = {{(at.x + 9) * 100, at.y * 100, 3, VNP_TOUCH_MOVE}};
  const vnp_touch_point up[] = {{(at.x + 9) * 100, at.y * 100, 3, VNP_TOUCH_UP}};
  vnp_headless_touch(down, 1);
  vnp_headless_touch(moves, 2);
  vnp_headless_touch(moves2, 1);
  vnp_headless_touch(up, 1);
  pump();
  const std::vector<Event> events = drain();
  EXPECT_EQ(of_kind(events, VN_EV_TOUCH), (std::vector<Event>{{8, 3, 100, 80, 1, 0, 0},
                                                              {8, 3, 105, 80, 2, 0, 0},
                                                              {8, 4, 120, 81, 1, 0, 0},
                                                              {8, 3, 109, 80, 2, 0, 0},
                                                              {8, 3, 109, 80, 3, 0, 0}}));
  EXPECT_EQ(of_kind(events, VN_EV_BUTTON), std::vector<Event>{});
  EXPECT_EQ(vn_mouse_buttons(), 0) << "touch leaves the pointer alone";
}

TEST_F(Events, WithoutTouchRegistrationTouchClicksLikeAMouse) {
  // Registration is tried at the first poll after opening.
  ASSERT_EQ(vn_fb_close(), 0);
  drain();
  // The failure is set up after the old window closes and before the new one is first polled, as
  // that poll makes the one attempt that should fail.
  ASSERT_TRUE(vnp_headless_fail("touch_register", 1));
  ASSERT_EQ(vn_fb_init_ex("Events", 400, 300), 0);
  drain();
  ASSERT_EQ(vn_fb_current_window()->touch_registered, 0);
  const vnp_point at = screen_of(30, 40);
  const vnp_touch_point down[] = {{at.x * 100, at.y * 100, 1, VNP_TOUCH_DOWN}};
  const vnp_touch_point up[] = {{at.x * 100, at.y * 100, 1, VNP_TOUCH_UP}};
  vnp_headless_touch(down, 1);
  pump();
  vnp_headless_touch(up, 1);
  pump();
  const std::vector<Event> events = drain();
  EXPECT_EQ(of_kind(events, VN_EV_TOUCH), std::vector<Event>{});
  // The contact comes through as the first button, pressed and released at the same point.
  EXPECT_EQ(of_kind(events, VN_EV_BUTTON), (std::vector<Event>{{3, 0, 30, 40, 1, 0, 0}, {3, 0, 30, 40, 0, 0, 0}}));
}

TEST_F(Events, LosingTheFocusResetsTheInput) {
  point(20, 20);
  vnp_headless_pointer_button(1, true);
  pump();
  drain();
  ASSERT_EQ(vn_fb_window_create("Thief", 100, 100, 0), 1);  // shown active, so the focus goes
  EXPECT_EQ(vn_mouse_buttons(), 0);
  EXPECT_EQ(vnp_capture(), 0u);
  // The held button is let go without a button event of its own. Extra is 0 here, where an
  // overflowing ring sends the same code with 1.
  EXPECT_EQ(drain(), (std::vector<Event>{{6, 3, 20, 20, 0, 0, 0}}));
}

TEST_F(Events, WindowChangesAreReported) {
  // One monitor at 144 DPI, one and a half times the usual 96, takes the place of the previous
  // ones.
  const vnp_monitor wide = {{0, 0, 2560, 1440}, {0, 0, 2560, 1400}, 144};
  ASSERT_TRUE(vnp_headless_set_monitors(&wide, 1));
  pump();
  const std::vector<Event> events = of_kind(drain(), VN_EV_WINDOW);
  EXPECT_EQ(events.front(), (Event{6, 6, 0, 0, 0, 0, 0}));
  // The DPI change is looked for anywhere in the batch, since moving to the new rectangle may add
  // events around it; only the display change has a fixed place, first.
  EXPECT_NE(std::find(events.begin(), events.end(), Event{6, 4, 144, 144, 0, 0, 0}), events.end());
  EXPECT_EQ(vn_fb_dpi(), 144);
  vnp_rect c{};
  vnp_window_client_rect(native(), &c);
  EXPECT_GT(c.right, 400) << "moved to the suggested, larger rectangle";
  vnp_headless_set_state(native(), VNP_SW_MINIMIZE);
  pump();
  // Minimised, the window is no longer active and its input starts over.
  EXPECT_EQ(of_kind(drain(), VN_EV_WINDOW), (std::vector<Event>{{6, 1, 0, 0, 0, 0, 1}, {6, 3, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(vn_screen_width(), 2560);
  EXPECT_EQ(vn_screen_height(), 1440);
}

TEST_F(Events, QuitEndsEveryWindowOfTheThreadAndStaysForTheOuterLoop) {
  ASSERT_EQ(vn_fb_window_create("Second", 100, 100, 0), 1);
  // The exit code 3 is followed through to the end: the pump closes both windows but leaves the
  // quit message for whoever reads the queue next.
  vnp_post_quit(3);
  EXPECT_GE(vn_fb_pump_events(), 1);
  EXPECT_EQ(vn_fb_is_open(), 0);
  EXPECT_EQ(vn_fb_window_find(1)->open, 0);
  // Quitting also leaves an Escape code in the key ring, so a program reading keys gets 27.
  EXPECT_EQ(vn_kbd_read_char(), 27);
  vnp_msg m;
  ASSERT_TRUE(vnp_peek(&m));
  EXPECT_EQ(m.message, VNP_WM_QUIT);
  EXPECT_EQ(m.wparam, 3u);
}

TEST_F(Events, TheSleepOutsideTasksHandlesInputAsItArrives) {
  vnp_headless_text("s");
  // There is no pump here: the text event can come only from the sleep handling messages itself.
  EXPECT_EQ(vn_sleep_ms(1), 0);
  EXPECT_EQ(of_kind(drain(), VN_EV_TEXT).size(), 1u);
}
