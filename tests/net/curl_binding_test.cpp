// Loading libcurl: where it is looked for, what is refused, and that the
// outcome of the first attempt is final.  Each case runs in a child process
// (the attempt is once per process) against a stand-in libcurl.
// vn-sanitize: address
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/vn_test.h"

namespace {

const std::string kFake = std::string(VN_FAKE_CURL_DIR) + "/libfakecurl.so";
const std::string kIncomplete = std::string(VN_FAKE_CURL_DIR) + "/libfakecurl_incomplete.so";

constexpr int kHttp2 = 0x10000, kHttp3 = 0x2000000, kAsyncDns = 0x80;

std::string hex(int v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

struct LoadCase {
  const char* name;
  std::vector<std::string> env;   // besides VN_LIBCURL_PATH
  std::string path;               // VN_LIBCURL_PATH
  std::vector<std::string> args;  // the helper's calls
  std::string out;                // what it prints
  int inits;                      // times the library's global init ran
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

void check(const LoadCase& c) {
  vn_test::ChildOptions opts;
  opts.env = c.env;
  opts.env.push_back("VN_LIBCURL_PATH=" + c.path);
  std::vector<std::string> argv = {vn_test::helper_path("curl_calls")};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  vn_test::ChildResult r = vn_test::run_child(argv, opts);
  ASSERT_TRUE(r.started) << c.name;
  EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
  EXPECT_EQ(r.out, c.out) << c.name;
  EXPECT_EQ(count(r.err, "fake-init"), c.inits) << c.name << "\n" << r.err;
}

TEST(CurlLoading, RefusedLibrariesLeaveTheClientWithoutLibcurlForGood) {
  const std::string absent = "versions 0\nrequest -3\ntask-request -3\nsession null\nversions 0\n";
  const std::vector<std::string> calls = {"versions", "request", "task-request", "session", "versions"};
  const LoadCase cases[] = {
      {"missing file", {}, "/nonexistent/libcurl.so.4", calls, absent, 0},
      {"relative path to nothing", {}, "no-such-dir/libfakecurl.so", calls, absent, 0},
      {"an entry point missing", {}, kIncomplete, calls, absent, 0},
      {"7.84.0 is below the floor", {"FAKE_CURL_VERSION=75400"}, kFake, calls, absent, 0},
      {"global init fails, once", {"FAKE_CURL_INIT=2"}, kFake, calls, absent, 1},
  };
  for (const LoadCase& c : cases) check(c);
}

TEST(CurlLoading, OffersFollowTheVersionAndFeatures) {
  const std::vector<std::string> calls = {"versions", "session"};
  const LoadCase cases[] = {
      {"7.85.0 with HTTP/2", {"FAKE_CURL_VERSION=75500"}, kFake, calls, "versions 1\nsession ok\n", 1},
      {"HTTP/3 bit of 7.87 does not count",
       {"FAKE_CURL_VERSION=75700", "FAKE_CURL_FEATURES=" + hex(kHttp2 | kHttp3)},
       kFake,
       calls,
       "versions 1\nsession ok\n",
       1},
      {"HTTP/3 from 7.88", {"FAKE_CURL_FEATURES=" + hex(kHttp2 | kHttp3)}, kFake, calls, "versions 3\nsession ok\n", 1},
      {"neither version", {"FAKE_CURL_FEATURES=" + hex(kAsyncDns)}, kFake, calls, "versions 0\nsession null\n", 1},
  };
  for (const LoadCase& c : cases) check(c);
}

TEST(CurlLoading, RelativePathIsTakenFromTheCurrentDirectory) {
  check({"relative", {}, "libfakecurl.so", {"chdir", VN_FAKE_CURL_DIR, "versions"}, "versions 1\n", 1});
}

TEST(CurlLoading, EmptyPathLoadsTheLibraryBesideTheRuntime) {
  vn_test::ChildOptions opts;
  opts.env = {"VN_LIBCURL_PATH="};
  vn_test::ChildResult r = vn_test::run_child({vn_test::helper_path("curl_calls"), "versions"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  // The build links bin/libcurl.so.4 to a real libcurl: HTTP/2 at least.
  EXPECT_TRUE(r.out == "versions 1\n" || r.out == "versions 3\n") << r.out;
  EXPECT_EQ(count(r.err, "fake-init"), 0);
}

TEST(CurlLoading, TaskNeedsAsynchronousNameResolution) {
  const LoadCase cases[] = {
      // Outside a task the blocking lookup is fine: the request goes on
      // (and fails at the stand-in's missing easy handle).
      {"without",
       {"FAKE_CURL_FEATURES=" + hex(kHttp2)},
       kFake,
       {"task-request", "request"},
       "task-request -3\nrequest -1\n",
       1},
      {"with", {"FAKE_CURL_FEATURES=" + hex(kHttp2 | kAsyncDns)}, kFake, {"task-request"}, "task-request -1\n", 1},
  };
  for (const LoadCase& c : cases) check(c);
}

}  // namespace
