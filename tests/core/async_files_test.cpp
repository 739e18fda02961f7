// vn-sanitize: address thread
// Reads and writes of file ranges on the blocking pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/scheduler.h"
#include "support/vn_test.h"

namespace {

std::string temp_path(const char* name) {
  return std::string(testing::TempDir()) + "vn_aio_" + std::to_string(getpid()) + "_" + name;
}

void put(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

}  // namespace

TEST(AsyncFiles, StartRefusesBadArguments) {
  char buf[4];
  std::string p = temp_path("x");
  EXPECT_EQ(vn_aio_read_start(nullptr, buf, 4, 0), nullptr);
  EXPECT_EQ(vn_aio_read_start("", buf, 4, 0), nullptr);
  EXPECT_EQ(vn_aio_read_start(p.c_str(), nullptr, 4, 0), nullptr);
  EXPECT_EQ(vn_aio_read_start(p.c_str(), buf, 0, 0), nullptr);
  EXPECT_EQ(vn_aio_write_start(p.c_str(), buf, -1, 0), nullptr);
  EXPECT_EQ(vn_aio_write_start(p.c_str(), buf, 4, -1), nullptr);
}

TEST(AsyncFiles, WritesAndReads) {
  std::string p = temp_path("rw");
  put(p, "an old and longer content");
  // Offset 0 replaces the file.
  EXPECT_EQ(vn_async_await(vn_aio_write_start(p.c_str(), "hello world", 11, 0)), 11);
  EXPECT_EQ(vn_test::read_file(p), "hello world");
  // Another offset writes into the existing file.
  EXPECT_EQ(vn_async_await(vn_aio_write_start(p.c_str(), "W", 1, 6)), 1);
  EXPECT_EQ(vn_test::read_file(p), "hello World");
  char buf[32] = {};
  EXPECT_EQ(vn_async_await(vn_aio_read_start(p.c_str(), buf, 5, 6)), 5);
  EXPECT_STREQ(buf, "World");
  // A range past the end gives the bytes that were there.
  char tail[32] = {};
  EXPECT_EQ(vn_async_await(vn_aio_read_start(p.c_str(), tail, 32, 8)), 3);
  EXPECT_STREQ(tail, "rld");
  unlink(p.c_str());
}

TEST(AsyncFiles, FailuresAppearAsMinusOneAtAwait) {
  std::string missing = temp_path("missing");
  char buf[8];
  EXPECT_EQ(vn_async_await(vn_aio_write_start(missing.c_str(), "abc", 3, 10)), -1);
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
  EXPECT_EQ(vn_async_await(vn_aio_read_start(missing.c_str(), buf, 8, 0)), -1);
  // /dev/full takes the buffered bytes and fails at the flush: not a success.
  EXPECT_EQ(vn_async_await(vn_aio_write_start("/dev/full", "abc", 3, 0)), -1);
}
