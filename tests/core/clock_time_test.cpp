// Clocks and date texts.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vnrt/core.h"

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
