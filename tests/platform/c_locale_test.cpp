// The "C" numeric locale: created once whatever thread gets there first,
// used by one thread at a time without touching the others' locale.
// vn-sanitize: address thread
#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/c_locale.h"

TEST(CLocale, ThreadsStartingTogetherAllConvert) {
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < 2000; i++) {
        char text[64];
        double v = t + i / 8.0;
        int n = vnp_c_snprintf(text, sizeof text, "%.17g", v);
        char* end = nullptr;
        if (n <= 0 || vnp_c_strtod(text, &end) != v || end != text + n) failures++;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(vnp_c_locale_ready());
}

TEST(CLocale, PrintingLeavesTheThreadsLocaleAsItWas) {
  locale_t before = uselocale(static_cast<locale_t>(nullptr));
  char text[16];
  ASSERT_EQ(vnp_c_snprintf(text, sizeof text, "%.1f", 2.5), 3);
  EXPECT_STREQ(text, "2.5");
  EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), before);
}
