// The desktop's libraries are opened by name at the first call that needs
// the desktop, never at start: a program that opens no window maps none.
#include <string>

#include "window/x11_fixture.h"

namespace {

const char* const kDesktopLibraries[] = {"libX11.so.6",         "libXext.so.6",       "libXrandr.so.2",
                                         "libXi.so.6",          "libXfixes.so.3",     "libX11-xcb.so.1",
                                         "libxcb-present.so.0", "libfontconfig.so.1", "libfreetype.so.6",
                                         "libharfbuzz.so.0",    "libdbus-1.so.3"};

std::vector<std::string> mapped_desktop_libraries() {
  const std::string maps = vn_test::read_file("/proc/self/maps");
  std::vector<std::string> found;
  for (const char* lib : kDesktopLibraries)
    if (maps.find(std::string("/") + lib) != std::string::npos) found.push_back(lib);
  return found;
}

TEST(DesktopLibraries, OpenAtTheFirstCallThatNeedsTheDesktop) {
  vn_x11_test::XServer server;
  ASSERT_TRUE(server.start(1920, 1080, false));
  EXPECT_EQ(mapped_desktop_libraries(), std::vector<std::string>{});
  EXPECT_EQ(vn_fb_is_open(), 0);
  EXPECT_EQ(mapped_desktop_libraries(), std::vector<std::string>{}) << "asking about a window is no desktop call";
  EXPECT_EQ(vn_screen_width(), 1920);
  EXPECT_EQ(mapped_desktop_libraries().size(), sizeof kDesktopLibraries / sizeof kDesktopLibraries[0]);
}

// A console program starts as fast as a plain C one: the runtime names
// none of them as a library it needs.
TEST(DesktopLibraries, NoneIsLinked) {
  vn_test::ChildResult r = vn_test::run_child({"/usr/bin/readelf", "-d", vn_test::bin_path("libvnrt.so")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_NE(r.out.find("(NEEDED)"), std::string::npos);
  for (const char* lib : kDesktopLibraries) EXPECT_EQ(r.out.find(lib), std::string::npos) << lib;
}

TEST(DesktopLibraries, WithoutADisplayNoneIsOpened) {
  unsetenv("DISPLAY");
  EXPECT_EQ(vn_fb_init_ex("Nowhere", 100, 100), -1);
  EXPECT_EQ(mapped_desktop_libraries(), std::vector<std::string>{});
}

}  // namespace
