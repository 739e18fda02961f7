// vn-sanitize: thread
// Libraries loaded by path: the program's and an object's own paths, the
// places of libraries beside the runtime, binding from a handle, and
// the once-per-process load whose outcome is final.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/dl.h"

TEST(Dl, ProgramAndObjectPaths) {
  char buf[4096];
  size_t n = vnp_program_path(buf, sizeof buf);
  ASSERT_GT(n, 0u);
  char want[4096];
  ssize_t m = readlink("/proc/self/exe", want, sizeof want - 1);
  ASSERT_GT(m, 0);
  EXPECT_EQ(std::string(buf, n), std::string(want, static_cast<size_t>(m)));
  EXPECT_EQ(vnp_program_path(buf, n), 0u);  // no room for the terminator: refused, not cut short
  // This test links the runtime statically: the function lives in the program itself.
  char obj[4096];
  ASSERT_GT(vnp_object_path(reinterpret_cast<const void*>(&vnp_program_path), obj, sizeof obj), 0u);
  EXPECT_EQ(std::string(obj), std::string(want, static_cast<size_t>(m)));
  EXPECT_EQ(vnp_object_path(reinterpret_cast<const void*>(&vnp_program_path), obj, 4), 0u);
}

TEST(Dl, OpenLooksUpAndCloses) {
  EXPECT_EQ(vnp_library_open("/nonexistent/libnothing.so"), nullptr);
  void* libm = vnp_library_open("libm.so.6");
  ASSERT_NE(libm, nullptr);
  EXPECT_NE(vnp_library_symbol(libm, "cos"), nullptr);
  EXPECT_EQ(vnp_library_symbol(libm, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(vnp_library_symbol(nullptr, "cos"), nullptr);
  vnp_library_close(libm);
}

namespace {

std::atomic<int> g_loads{0};

void* slow_failing_load(void*) {
  g_loads++;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return nullptr;
}

void* succeeding_load(void* arg) {
  g_loads++;
  return arg;
}

}  // namespace

TEST(Dl, LoadOnceRacersWaitAndFailureIsFinal) {
  static vnp_library_once once;  // zero-filled: not tried
  std::vector<std::thread> threads;
  std::atomic<int> nulls{0};
  for (int i = 0; i < 6; i++)
    threads.emplace_back([&] {
      if (!vnp_library_load_once(&once, slow_failing_load, nullptr)) nulls++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_loads.load(), 1);
  EXPECT_EQ(nulls.load(), 6);
  int marker;
  EXPECT_EQ(vnp_library_load_once(&once, succeeding_load, &marker), nullptr);  // never retried
  EXPECT_EQ(g_loads.load(), 1);

  static vnp_library_once good;
  EXPECT_EQ(vnp_library_load_once(&good, succeeding_load, &marker), &marker);
  EXPECT_EQ(vnp_library_load_once(&good, succeeding_load, nullptr), &marker);
  EXPECT_EQ(g_loads.load(), 2);
}

// Where a library beside the runtime is looked for: the runtime's own
// directory, or what the environment names, relative values taken from the
// current directory and overrides never replaced by the default.
TEST(Dl, BesidePathsFollowTheOverride) {
  char exe[4096];
  const size_t n = vnp_program_path(exe, sizeof exe);
  ASSERT_GT(n, 0u);
  const std::string dir = std::string(exe, n).substr(0, std::string(exe, n).rfind('/'));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  const std::string too_long(5000, 'x');
  struct Case {
    const char* name;
    vnp_override kind;
    const char* env;  // null: unset
    std::string want;  // empty: no path
  };
  const Case cases[] = {
      {"none", VNP_OVERRIDE_NONE, "/ignored", dir + "/libz.so.1"},
      {"file unset", VNP_OVERRIDE_FILE, nullptr, dir + "/libz.so.1"},
      {"file empty", VNP_OVERRIDE_FILE, "", dir + "/libz.so.1"},
      {"file absolute", VNP_OVERRIDE_FILE, "/opt/x/libother.so", "/opt/x/libother.so"},
      {"file relative", VNP_OVERRIDE_FILE, "lib/libother.so", here + "/lib/libother.so"},
      {"dir absolute", VNP_OVERRIDE_DIR, "/opt/ssl", "/opt/ssl/libz.so.1"},
      {"dir relative", VNP_OVERRIDE_DIR, "ssl", here + "/ssl/libz.so.1"},
      {"file too long", VNP_OVERRIDE_FILE, too_long.c_str(), ""},
      {"dir too long", VNP_OVERRIDE_DIR, too_long.c_str(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env != nullptr)
      setenv("VN_DL_TEST_PLACE", c.env, 1);
    else
      unsetenv("VN_DL_TEST_PLACE");
    const vnp_beside_library lib = {"libz.so.1", "VN_DL_TEST_PLACE", c.kind};
    char buf[4096];
    const size_t len = vnp_beside_path(lib, buf, sizeof buf);
    EXPECT_EQ(len == 0 ? std::string() : std::string(buf, len), c.want);
  }
  // An override that names nothing loadable fails; the default is not tried.
  setenv("VN_DL_TEST_PLACE", "/nonexistent", 1);
  EXPECT_EQ(vnp_beside_open({"libz.so.1", "VN_DL_TEST_PLACE", VNP_OVERRIDE_DIR}), nullptr);
}

TEST(Dl, BindFromClearsEverySlotWhenOneIsMissing) {
  void* lib = vnp_library_open("libz.so.1");
  ASSERT_NE(lib, nullptr);
  void* a = nullptr;
  void* b = nullptr;
  const vnp_symbol_slot good[] = {{"zlibVersion", &a}, {"inflate", &b}};
  EXPECT_TRUE(vnp_library_bind_from(lib, good));
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  const vnp_symbol_slot bad[] = {{"zlibVersion", &a}, {"no_such_function", &b}};
  EXPECT_FALSE(vnp_library_bind_from(lib, bad));
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  vnp_library_close(lib);
}
