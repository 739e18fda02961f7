// vn-sanitize: address
// The file chooser: arguments refused before anything shows (headless);
// on a real X server the desktop portal's FileChooser (a fake one on a
// session bus of the test's own) with what it is asked, the path it gives
// against buffers one byte short and just long enough, the default
// extension and a cancel; zenity where there is no portal (a fake one on
// PATH that records its arguments); and neither.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "window/x11_fixture.h"
#include "window_fixture.h"

using namespace vn_x11_test;
using vn_window_test::Desktop;

namespace {

class FilePath : public Desktop {};

TEST_F(FilePath, BadArgumentsAreRefusedBeforeAnythingShows) {
  char buf[16];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(vn_fb_dialog_path(1, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf), -1);  // no window
  EXPECT_EQ(buf[0], '\0');
  ASSERT_EQ(vn_fb_init_ex("Paths", 200, 100), 0);
  struct bad {
    int64_t mode;
    const char *title, *label, *pattern, *extension;
  };
  const bad cases[] = {
      {0, nullptr, nullptr, nullptr, nullptr},
      {4, nullptr, nullptr, nullptr, nullptr},
      {3, nullptr, nullptr, "*.txt", nullptr},
      {1, nullptr, nullptr, nullptr, "txt"},
      {3, nullptr, nullptr, nullptr, "txt"},
      {1, nullptr, "Text", nullptr, nullptr},
      {1, nullptr, nullptr, "", nullptr},
      {1, "bad \xC3", nullptr, nullptr, nullptr},
      {2, nullptr, "T", "*.t", "lone \xED\xA0\x80"},
  };
  for (const bad& c : cases) {
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(vn_fb_dialog_path(c.mode, c.title, c.label, c.pattern, c.extension, buf, sizeof buf), -1) << c.mode;
    EXPECT_EQ(buf[0], '\0');
  }
  // Without a usable buffer it is not touched.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(vn_fb_dialog_path(1, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(vn_fb_dialog_path(1, nullptr, nullptr, nullptr, nullptr, buf, 0), -1);
  EXPECT_EQ(vn_fb_dialog_path(1, nullptr, nullptr, nullptr, nullptr, buf, int64_t{1} << 31), -1);
  EXPECT_EQ(buf[0], 'x');
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An X server and, with a portal answer, a session bus whose portal gives
// that answer; zenity comes from the test's own directory on PATH.
class X11FilePath : public X11 {
 protected:
  void start(const char* portal_answer) {
    dir_ = testing::TempDir() + "paths_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0700);
    log_ = dir_ + "/portal.log";
    setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    if (portal_answer != nullptr) {
      std::string ready;
      ASSERT_TRUE(bus_.start());
      portal_ = spawn_ready(
          {"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/window/fake_file_portal.py", log_, portal_answer},
          &ready);
      ASSERT_EQ(ready, "ready");
    }
    ASSERT_EQ(vn_fb_init_ex("Owner", 300, 200), 0);
    vn_fb_pump_events();
  }
  // A zenity that records its arguments, one a line, and then prints
  // `output` and exits with `code`.
  void fake_zenity(const std::string& output, int code) {
    const std::string script = dir_ + "/zenity";
    std::ofstream(dir_ + "/zenity.out") << output;
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir_
                          << "/zenity.args'\ncat '" << dir_ << "/zenity.out'\nexit " << code << "\n";
    chmod(script.c_str(), 0755);
  }
  void TearDown() override {
    vn_fb_close();
    stop(&portal_);
    bus_.end();
    for (const char* f : {"/portal.log", "/zenity", "/zenity.args", "/zenity.out"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_, log_;
  BusDaemon bus_;
  pid_t portal_ = -1;
};

}  // namespace

TEST_F(X11FilePath, ThePortalsPathFitsOnlyABufferWithRoomForItsNul) {
  start("/tmp/a.txt");  // 10 bytes
  char buf[16];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(vn_fb_dialog_path(1, "Pick one", "Text", "*.txt;*.md", nullptr, buf, 10), -2);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(vn_fb_dialog_path(1, "Pick one", "Text", "*.txt;*.md", nullptr, buf, 11), 10);
  EXPECT_STREQ(buf, "/tmp/a.txt");
  char parent[64];
  snprintf(parent, sizeof parent, "x11:%lx", xid_of_current());
  const std::string call = std::string("{\"method\": \"OpenFile\", \"parent\": \"") + parent +
                           "\", \"title\": \"Pick one\", \"modal\": true, \"directory\": false, \"filters\": "
                           "[[\"Text\", [[0, \"*.txt\"], [0, \"*.md\"]]], [\"All files\", [[0, \"*\"]]]], \"token\": ";
  const std::string log = file_text(log_);
  EXPECT_EQ(log.find(call), 0u) << log;
  EXPECT_NE(log.find(call, 1), std::string::npos) << log;
}

TEST_F(X11FilePath, ThePortalIsAskedByModeAndTheDefaultExtensionIsAdded) {
  start("/tmp/a b/caf\xC3\xA9");
  char buf[64];
  EXPECT_EQ(vn_fb_dialog_path(2, nullptr, nullptr, "*.txt", "txt", buf, sizeof buf), 18);
  EXPECT_STREQ(buf, "/tmp/a b/caf\xC3\xA9.txt");
  EXPECT_EQ(vn_fb_dialog_path(3, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf), 14);
  EXPECT_STREQ(buf, "/tmp/a b/caf\xC3\xA9");
  const std::string log = file_text(log_);
  EXPECT_NE(log.find("\"method\": \"SaveFile\", \"parent\": \"x11:"), std::string::npos) << log;
  EXPECT_NE(log.find("\"filters\": [[\"Files\", [[0, \"*.txt\"]]], [\"All files\", [[0, \"*\"]]]]"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\"method\": \"OpenFile\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"directory\": true"), std::string::npos) << log;
}

TEST_F(X11FilePath, CancellingThePortalIsZero) {
  start("cancel");
  char buf[16] = "x";
  EXPECT_EQ(vn_fb_dialog_path(1, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '\0');
}

TEST_F(X11FilePath, WithoutAPortalZenityIsStartedWithItsArguments) {
  start(nullptr);
  fake_zenity("/tmp/it's; $(here)\n", 0);
  char buf[64];
  EXPECT_EQ(vn_fb_dialog_path(2, "Save it", "Text", "*.txt;*.md", "md", buf, sizeof buf), 21);
  EXPECT_STREQ(buf, "/tmp/it's; $(here).md");
  EXPECT_EQ(file_text(dir_ + "/zenity.args"),
            "--file-selection\n--save\n--confirm-overwrite\n--title=Save it\n--file-filter=Text | *.txt *.md\n"
            "--file-filter=All files | *\n");
  EXPECT_EQ(vn_fb_dialog_path(3, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf), 18);
  EXPECT_EQ(file_text(dir_ + "/zenity.args"), "--file-selection\n--directory\n");
  fake_zenity("", 1);
  EXPECT_EQ(vn_fb_dialog_path(1, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf), 0);
  fake_zenity("", 5);
  EXPECT_EQ(vn_fb_dialog_path(1, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf), -1);
}

TEST_F(X11FilePath, WithNeitherItFails) {
  start(nullptr);
  setenv("PATH", dir_.c_str(), 1);
  char buf[16] = "x";
  EXPECT_EQ(vn_fb_dialog_path(1, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(buf[0], '\0');
}
