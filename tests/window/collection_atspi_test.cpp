// Native controls and collections served to a real assistive tool (pyatspi
// over a session bus of the test's own, on Xvfb).
#include <string>

#include "atspi_fixture.h"

using namespace vn_atspi_test;

namespace {

// A window of 400 x 300 holding native controls, served once tools want it.
class Controls : public X11 {
 protected:
  void SetUp() override {
    X11::SetUp();
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(Session::enable());
    ASSERT_EQ(vn_fb_init_ex("Controls", 400, 300), 0);
    ASSERT_TRUE(pump_until([] { return vnp_focus() == vn_fb_current_window()->native; }));
    ASSERT_TRUE(vnp_listbox_register());
    ASSERT_TRUE(vnp_static_register());
  }

  static vnp_hwnd control(const char* cls, const char16_t* title, int32_t x, int32_t y, int32_t w, int32_t h) {
    vnp_create_params p{cls, title, VNP_WS_CHILD | VNP_WS_VISIBLE,  0, x,      y,
                        w,   h,     vn_fb_current_window()->native, 0, nullptr};
    return vnp_window_create(&p);
  }

  static std::string app() { return program_invocation_short_name; }

  Session session;
};

}  // namespace

TEST_F(Controls, AControlIsBelowTheClientWithItsRoleStatesAndPlace) {
  ASSERT_NE(control("STATIC", u"Ready", 0, 280, 400, 20), 0u);
  const vnp_hwnd list = control("LISTBOX", u"", 20, 30, 180, 200);
  ASSERT_NE(list, 0u);
  ASSERT_TRUE(vnp_access_set_window_name(list, u"Files"));
  Tool tool({app(), "control", "Files"});
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {
      "control list-box enabled,focusable,sensitive,showing,visible",
      "parent filler 1 Files",  // after the label, made first
      "extents 20 30 180 200",
      "focus True",
      "now enabled,focusable,focused,sensitive,showing,visible",
  };
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
  EXPECT_EQ(vnp_focus(), list);
}

TEST_F(Controls, ADisabledControlRefusesTheFocus) {
  const vnp_hwnd list = control("LISTBOX", u"Files", 20, 30, 180, 200);
  vnp_window_enable(list, false);
  ASSERT_FALSE(vnp_window_enabled(list));
  Tool tool({app(), "control", "Files"});
  ASSERT_TRUE(serve(tool)) << tool.all();
  EXPECT_TRUE(tool.said("control list-box focusable,showing,visible")) << tool.all();
  EXPECT_TRUE(tool.said("focus False")) << tool.all();
  EXPECT_NE(vnp_focus(), list);
}
