// vn-sanitize: thread
// Libraries loaded by path: the program's and an object's own paths, and
// the once-per-process load whose outcome is final.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
