// What the built linkgauge program asks of the dynamic linker: the 28
// runtime functions, the C library, and libvnrt.so found beside itself.
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "support/vn_test.h"

// Compares sets, so an import that is missing and one that is new both fail; a change in what the
// program uses must be made in this list too.
TEST(LinkgaugeImports, ExactlyThe28RuntimeFunctions) {
  const std::set<std::string> expected = {
      "vn_fb_init_overlay",
      "vn_fb_desktop_caps",
      "vn_fb_tray",
      "vn_fb_is_open",
      "vn_fb_pump_events",
      "vn_fb_poll_event",
      "vn_fb_sync_resize",
      "vn_fb_time_us",
      "vn_fb_overlay_appearance",
      "vn_fb_wait_events_ms",
      "vn_fb_close",
      "vn_fb_addr",
      "vn_fb_width",
      "vn_fb_height",
      "vn_fb_pitch",
      "vn_fb_bpp",
      "vn_fb_fill",
      "vn_fb_fill_rect",
      "vn_fb_fill_rounded_clip",
      "vn_fb_text_bounds",
      "vn_fb_text_style",
      "vn_fb_text_style_clip",
      "vn_fb_host_windowing",
      "vn_fb_present",
      "vn_fb_present_rect",
      "vn_net_interface_sample",
      "vn_native_malloc",
      "vn_native_free",
  };
  // A name listed twice would collapse in the set, and the count catches that.
  ASSERT_EQ(expected.size(), 28u);
  const std::string program = vn_test::bin_path("linkgauge");
  std::set<std::string> runtime;
  // rfind with position 0 tests for a prefix, so imports from the C library are left out of the
  // comparison.
  for (const std::string& name : vn_test::imported_symbols(program))
    if (name.rfind("vn_", 0) == 0) runtime.insert(name);
  EXPECT_EQ(runtime, expected);
  // The program's own functions with these prefixes must stay out of its dynamic symbols.
  for (const std::string& name : vn_test::dynamic_symbols(program))
    EXPECT_TRUE(name.rfind("vn_", 0) != 0 && name.rfind("gen_", 0) != 0 && name.rfind("gauge_", 0) != 0)
        << "exports " << name;
}

TEST(LinkgaugeImports, NeedsOnlyTheRuntimeBesideItAndTheCLibrary) {
  const vn_test::ChildResult r = vn_test::run_child({"/usr/bin/readelf", "-d", vn_test::bin_path("linkgauge")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> needed;
  // Takes the text between the brackets after each mark, as libc.so.6 from [libc.so.6], then
  // searches on from one character past the last hit.
  for (size_t at = r.out.find("(NEEDED)"); at != std::string::npos; at = r.out.find("(NEEDED)", at + 1)) {
    const size_t open = r.out.find('[', at), close = r.out.find(']', open);
    needed.insert(r.out.substr(open + 1, close - open - 1));
  }
  EXPECT_EQ(needed, (std::set<std::string>{"libvnrt.so", "libc.so.6"}));
  // The dynamic linker replaces $ORIGIN with the program's own directory. The match includes the
  // spacing that readelf prints.
  EXPECT_NE(r.out.find("(RUNPATH)            Library runpath: [$ORIGIN]"), std::string::npos) << r.out;
}
