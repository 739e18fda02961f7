// What the edit suites share: an open, active 400 x 300 window on the
// headless desktop with the test fonts and nothing queued, and the edits
// read back.
#pragma once

#include <string>
#include <utility>

#include "desktop/controls_edit.h"
#include "window_fixture.h"

namespace vn_window_test {

class EditTest : public Desktop {
 protected:
  void SetUp() override {
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    Desktop::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Edit", 400, 300), 0);
    vn_fb_pump_events();
    drain();
  }

  static vnp_hwnd control(int64_t id) { return vn_fb_edit_find(id)->control; }
  static vnp_edit_state* state(int64_t id) { return vnp_edit_of(control(id)); }

  // A focused edit with no events left queued.
  static int64_t focused_edit(int64_t flags, int64_t max_length) {
    const int64_t id = vn_fb_edit_add(10, 10, 200, 40, flags, max_length);
    EXPECT_GT(id, 0);
    EXPECT_EQ(vn_fb_edit_focus(id), 0);
    vn_fb_pump_events();
    drain();
    return id;
  }

  // A selection deleted by a key an input method took while it was being
  // translated: the deletion is held, nothing is deleted yet.
  static void hold_deletion(int64_t id, int64_t start, int64_t end) {
    EXPECT_EQ(vn_fb_edit_select(id, start, end), 0);
    vn_window_state* s = vn_fb_state(false);
    s->key_translation = control(id);
    vnp_send(control(id), VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(u""));
    s->key_translation = 0;
  }

  static std::string text(int64_t id) {
    char buf[256];
    EXPECT_GE(vn_fb_edit_get_text(id, buf, sizeof buf), 0);
    return buf;
  }

  static std::pair<int64_t, int64_t> selection(int64_t id) {
    int64_t out[2] = {-1, -1};
    EXPECT_EQ(vn_fb_edit_selection(id, out, 2), 0);
    return {out[0], out[1]};
  }
};

}  // namespace vn_window_test
