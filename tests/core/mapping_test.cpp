// Read-only file views, watched through the process's own memory map.
// vn-sanitize: address thread
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/files_fixture.h"

using vn_test::TempDir;

namespace {

// The permissions of the mapping holding addr ("r--s" ...), or "" when
// nothing is mapped there.
std::string perms_at(const void* addr) {
  // Each line of the map starts with "lo-hi perms", both bounds in hexadecimal without a prefix.
  // The address is only compared as a number, so asking about a released view is fine.
  auto a = reinterpret_cast<uintptr_t>(addr);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uintptr_t lo, hi;
    char dash;
    std::string perms;
    in >> std::hex >> lo >> dash >> hi >> perms;
    // The upper bound is exclusive: an address equal to hi belongs to the next mapping, if there
    // is one.
    if (a >= lo && a < hi) return perms;
  }
  return "";
}

}  // namespace

TEST(Mapping, ViewShowsTheWholeFileReadOnly) {
  TempDir t;
  std::string bytes(10000, '\0');
  // 251 does not divide the page size, so neighbouring pages differ and a page mapped from the
  // wrong offset would show up in the comparison.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i % 251);
  t.write("sub/data.bin", bytes);
  int64_t size = -7;
  auto* view = static_cast<const char*>(vn_mmap_file((t.path() + "\\sub\\data.bin").c_str(), &size));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(size, 10000);
  EXPECT_EQ(std::memcmp(view, bytes.data(), bytes.size()), 0);
  // Readable, neither writable nor executable, and shared with the file rather than a private
  // copy.
  EXPECT_EQ(perms_at(view), "r--s");
  vn_munmap_file(const_cast<char*>(view));
  EXPECT_EQ(perms_at(view), "");

  // The size pointer is optional.
  void* again = vn_mmap_file((t / "sub/data.bin").c_str(), nullptr);
  ASSERT_NE(again, nullptr);
  vn_munmap_file(again);
}

TEST(Mapping, FailuresStoreTheSizeOnlyOnceItIsKnown) {
  TempDir t;
  std::string empty = t.write("empty", "");
  std::string dir = t.mkdir("dir");
  // An empty file is the one failure whose size is stored: 0 is known by then, and mmap refuses a
  // length of zero with EINVAL. The other rows must leave the caller's -7 untouched.
  struct {
    const char* what;
    const char* path;
    int64_t size;  // -7: not stored
    int err;
  } cases[] = {
      {"empty file", empty.c_str(), 0, EINVAL},
      {"missing", "/nonexistent/file", -7, ENOENT},
      {"null path", nullptr, -7, ENOENT},
      {"directory", dir.c_str(), -7, EISDIR},
  };
  for (const auto& c : cases) {
    int64_t size = -7;
    // Reset for each row so that no errno value carries over from the one before.
    errno = 0;
    EXPECT_EQ(vn_mmap_file(c.path, &size), nullptr) << c.what;
    EXPECT_EQ(size, c.size) << c.what;
    EXPECT_EQ(vn_io_err(), c.err) << c.what;
  }
}

TEST(Mapping, ReleasingAnythingButALiveViewChangesNothing) {
  TempDir t;
  std::string path = t.write("f", std::string(3 * 4096, 'x'));
  auto* view = static_cast<char*>(vn_mmap_file(path.c_str(), nullptr));
  ASSERT_NE(view, nullptr);
  vn_munmap_file(nullptr);
  // A bare munmap would accept this page-aligned address and drop part of the view, so the release
  // has to look up exact start addresses.
  vn_munmap_file(view + 4096);  // inside the view, not its start
  int on_stack;
  vn_munmap_file(&on_stack);
  EXPECT_EQ(perms_at(view + 4096), "r--s");
  EXPECT_EQ(view[3 * 4096 - 1], 'x');
  vn_munmap_file(view);
  EXPECT_EQ(perms_at(view), "");
  vn_munmap_file(view);  // a second release is ignored too
}

// Many live views released in random order: each release finds its own
// length, and only its own view goes.
TEST(Mapping, EveryViewRemembersItsLength) {
  TempDir t;
  std::mt19937 rng(11);
  struct View {
    char* addr;
    size_t len;
  };
  std::vector<View> views;
  for (int i = 0; i < 300; i++) {
    // Lengths run from 1 to 20480 bytes, so the views span one to five 4096-byte pages and mostly
    // end inside a page.
    size_t len = 1 + rng() % (5 * 4096);
    std::string path = t.write("f" + std::to_string(i), std::string(len, static_cast<char>('a' + i % 26)));
    int64_t size = 0;
    auto* v = static_cast<char*>(vn_mmap_file(path.c_str(), &size));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(size, static_cast<int64_t>(len));
    views.push_back({v, len});
  }
  // Shuffling separates the release order from the creation order, so bookkeeping that only worked
  // first-in or last-in would fail.
  std::shuffle(views.begin(), views.end(), rng);
  for (size_t i = 0; i < views.size(); i++) {
    vn_munmap_file(views[i].addr);
    EXPECT_EQ(perms_at(views[i].addr), "") << i;
    // The last byte is checked as well as the first: a release with too short a length would leave
    // the tail mapped.
    EXPECT_EQ(perms_at(views[i].addr + views[i].len - 1), "") << i;
    if (i + 1 < views.size()) {
      // The view due next must still be there, which catches a release that takes too much.
      EXPECT_EQ(perms_at(views[i + 1].addr), "r--s") << i;
    }
  }
}

TEST(Mapping, ThreadsMapAndReleaseConcurrently) {
  TempDir t;
  std::string path = t.write("shared", std::string(8192, 's'));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      // Four threads each map and release 200 times, so views of the same file overlap in time. A
      // failed ASSERT_NE leaves only this lambda, ending its own thread.
      for (int k = 0; k < 200; k++) {
        int64_t size = 0;
        auto* v = static_cast<char*>(vn_mmap_file(path.c_str(), &size));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(size, 8192);
        EXPECT_EQ(v[8191], 's');
        vn_munmap_file(v);
      }
    });
  // The threads use path by reference, so they must finish before it and the temporary directory
  // are destroyed.
  for (auto& th : threads) th.join();
}
