// Clocks and date texts.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"

// vn-sanitize: thread

TEST(Clocks, MonotonicNeverRunsBackwardAcrossThreads) {
  // Each reading is published under a lock; a later reading anywhere must
  // not be smaller than the last one published.
  std::mutex m;
  int64_t last = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        std::lock_guard<std::mutex> hold(m);
        int64_t now = vn_time_monotonic_ns();
        ASSERT_GE(now, last);
        last = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(last, 0);
}

TEST(Clocks, WallClockUnitsAgree) {
  for (int i = 0; i < 5; i++) {
    int64_t s0 = vn_time_now();
    int64_t ms = vn_time_now_ms();
    int64_t ns = vn_time_now_ns();
    int64_t s1 = vn_time_now();
    EXPECT_GE(ms / 1000, s0);
    EXPECT_LE(ms / 1000, s1);
    EXPECT_GE(ns / 1000000, ms);
    EXPECT_LE(ns / 1000000000, s1);
  }
  // Within a few seconds of the C library's clock, and after 2020.
  int64_t now = vn_time_now();
  EXPECT_LE(std::llabs(now - static_cast<int64_t>(std::time(nullptr))), 2);
  EXPECT_GT(now, 1577836800);
}

namespace {
vnp_wall_time g_instant;
vnp_wall_time fixed_clock() { return g_instant; }
}  // namespace

TEST(Clocks, WallClockReadsEveryInstantWithoutWrapping) {
  // Seconds and milliseconds stay exact; nanoseconds up to the last instant
  // a signed count holds (2262-04-11 23:47:16.854775807 UTC) and the largest
  // value after it, never a wrapped one.  A clock before 1970 reads as 1970.
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    const char* name;
    vnp_wall_time at;
    int64_t s, ms, ns;
  } cases[] = {
      {"1901-12-13 20:45:52", {-2147483648, 0}, 0, 0, 0},
      {"1969-12-31 23:59:59.999999999", {-1, 999999999}, 0, 0, 0},
      {"1970-01-01 00:00:00", {0, 0}, 0, 0, 0},
      {"1970-01-01 00:00:00.000000001", {0, 1}, 0, 0, 1},
      {"2024-01-31 23:59:59.123456789", {1706745599, 123456789}, 1706745599, 1706745599123, 1706745599123456789},
      {"2185-07-21 23:34:34", {6802270474, 0}, 6802270474, 6802270474000, 6802270474000000000},
      {"2262-04-11 23:47:16.854775806", {9223372036, 854775806}, 9223372036, 9223372036854, kMax - 1},
      {"2262-04-11 23:47:16.854775807", {9223372036, 854775807}, 9223372036, 9223372036854, kMax},
      {"2262-04-11 23:47:16.854775808", {9223372036, 854775808}, 9223372036, 9223372036854, kMax},
      {"2262-04-11 23:47:17", {9223372037, 0}, 9223372037, 9223372037000, kMax},
      {"3000-01-01 00:00:00.5", {32503680000, 500000000}, 32503680000, 32503680000500, kMax},
      {"the last millisecond a count holds", {kMax / 1000, 807999999}, kMax / 1000, kMax, kMax},
      {"the millisecond after it", {kMax / 1000, 808000000}, kMax / 1000, kMax, kMax},
      {"the last second of the clock", {kMax, 999999999}, kMax, kMax, kMax},
  };
  vn_wall_clock = fixed_clock;
  for (const Case& c : cases) {
    g_instant = c.at;
    EXPECT_EQ(vn_time_now(), c.s) << c.name;
    EXPECT_EQ(vn_time_now_ms(), c.ms) << c.name;
    EXPECT_EQ(vn_time_now_ns(), c.ns) << c.name;
  }
  vn_wall_clock = vnp_realtime;
}

namespace {
std::string take(char* t) {
  std::string s = t ? t : "(null)";
  vn_native_free(t);
  return s;
}

int64_t seconds_of(const std::string& text) {
  std::tm tm{};
  EXPECT_TRUE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << text;
  return timegm(&tm);
}
}  // namespace

TEST(DateText, UtcAndLocalTimeInTheFixedFormat) {
  // A fixed zone five hours west of UTC, so local and universal texts differ.
  setenv("TZ", "XYZ5", 1);
  tzset();
  std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  std::string utc = take(vn_date_now_utc());
  std::string local = take(vn_date_now());
  ASSERT_TRUE(std::regex_match(utc, form)) << utc;
  ASSERT_TRUE(std::regex_match(local, form)) << local;
  EXPECT_LE(std::llabs(seconds_of(utc) - vn_time_now()), 2) << utc;
  EXPECT_LE(std::llabs(seconds_of(utc) - seconds_of(local) - 5 * 3600), 2) << utc << " / " << local;
}
