// The transfer driver's parts: the socket set libcurl's callbacks fill, the
// growth buffers a response is collected in, and the header list made from
// a program's header text.
// vn-sanitize: address thread
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "net/net.h"
#include "platform/clock.h"
#include "support/vn_test.h"

namespace {

// ---- Socket set ----

vn_curl_socket_set empty_set() {
  vn_curl_socket_set s{};
  // Zero would be a real tick value, so "no timer set" has to be -1, the same value the timer
  // callback leaves on a cancel.
  s.deadline = -1;
  return s;
}

TEST(CurlSocketSet, AddsUpdatesAndRemovesByMovingTheLastEntry) {
  vn_curl_socket_set s = empty_set();
  for (int fd : {10, 11, 12}) EXPECT_EQ(vn_curl_socket_callback(nullptr, fd, 1, &s, nullptr), 0);
  EXPECT_EQ(vn_curl_socket_callback(nullptr, 11, 3, &s, nullptr), 0);  // a change keeps its place
  ASSERT_EQ(s.count, 3);
  EXPECT_EQ(s.wanted[1], 3);
  // Slot 0 is filled from the end, so 10, 11, 12 becomes 12, 11. Order is not kept, and an index
  // holds only until the next removal.
  EXPECT_EQ(vn_curl_socket_callback(nullptr, 10, kCurlPollRemove, &s, nullptr), 0);
  ASSERT_EQ(s.count, 2);
  EXPECT_EQ(s.sockets[0], 12);
  EXPECT_EQ(s.wanted[0], 1);
  EXPECT_EQ(s.sockets[1], 11);
  EXPECT_EQ(vn_curl_socket_callback(nullptr, 99, kCurlPollRemove, &s, nullptr), 0);  // unknown: nothing
  // A known socket with nothing left to wait for is dropped like a removed one: the count goes
  // from 2 to 1.
  EXPECT_EQ(vn_curl_socket_callback(nullptr, 11, kCurlPollNone, &s, nullptr), 0);
  EXPECT_EQ(s.count, 1);
}

TEST(CurlSocketSet, RefusesThe97thSocketAndStaysUnchanged) {
  vn_curl_socket_set s = empty_set();
  // The descriptors are plain numbers that are never opened. Socket 1000 + i lands in slot i,
  // which the check of wanted[5] for 1005 relies on.
  for (int i = 0; i < kCurlSocketMax; i++) ASSERT_EQ(vn_curl_socket_callback(nullptr, 1000 + i, 2, &s, nullptr), 0);
  EXPECT_EQ(vn_curl_socket_callback(nullptr, 5000, 1, &s, nullptr), -1);
  EXPECT_EQ(s.count, kCurlSocketMax);
  EXPECT_EQ(vn_curl_socket_callback(nullptr, 1005, 1, &s, nullptr), 0) << "a known socket may still change";
  EXPECT_EQ(s.wanted[5], 1);
  // The count alone would not show a refused socket written over an existing entry, so each slot
  // is looked at.
  for (int i = 0; i < kCurlSocketMax; i++) EXPECT_NE(s.sockets[i], 5000);
}

TEST(CurlSocketSet, TimerSetsAndClearsTheDeadline) {
  vn_curl_socket_set s = empty_set();
  // Read before the callback runs, so the deadline must lie between this tick and a later one
  // however slow the run is.
  const int64_t before = vnp_tick_ms();
  EXPECT_EQ(vn_curl_timer_callback(nullptr, 0, &s), 0);
  EXPECT_GE(s.deadline, before);
  EXPECT_LE(s.deadline, vnp_tick_ms()) << "0 is due at once";
  EXPECT_EQ(vn_curl_timer_callback(nullptr, 5000, &s), 0);
  EXPECT_GE(s.deadline, before + 5000);
  EXPECT_EQ(vn_curl_timer_callback(nullptr, -1, &s), 0);
  EXPECT_EQ(s.deadline, -1);
}

// ---- Growth buffers ----

struct AppendCase {
  const char* name;
  int64_t limit;
  std::vector<size_t> pieces;  // appended in turn
  // A piece is taken whole or not at all; a refused one gives 0.
  size_t last_taken;           // what the last append returns
  int64_t length;
  // An empty piece also returns 0, so only this field tells it from a refusal.
  int32_t error;
};

TEST(CurlGrowthBuffer, AppendsUpToTheLimitExactly) {
  // In the second case 600 bytes are stored, then 600 + 401 = 1001 passes the limit of 1000, so
  // the whole second piece is refused and the length stays 600. In the fourth, 256 pieces of 4096
  // bytes make exactly 1 MiB.
  const AppendCase cases[] = {
      {"exactly the limit", 1000, {600, 400}, 400, 1000, 0},
      {"one byte more", 1000, {600, 401}, 0, 600, -5},
      {"limit 0 takes nothing", 0, {1}, 0, 0, -5},
      {"grows from 256 to a MiB", 1 << 20, std::vector<size_t>(256, 4096), 4096, 1 << 20, 0},
      {"nothing to append", 10, {0}, 0, 0, 0},
  };
  for (const AppendCase& c : cases) {
    vn_growth_buffer b{};
    b.limit = c.limit;
    std::string sent, chunk;
    size_t taken = 0;
    for (size_t n : c.pieces) {
      // The letter follows from the bytes stored so far: after 600 it is 'c' (600 % 26 = 2).
      // Neighbouring pieces therefore differ, and a misplaced copy shows up.
      chunk.assign(n, static_cast<char>('a' + sent.size() % 26));
      taken = vn_http_body_callback(chunk.data(), 1, n, &b);
      if (taken == n) sent += chunk;
    }
    EXPECT_EQ(taken, c.last_taken) << c.name;
    EXPECT_EQ(b.length, c.length) << c.name;
    EXPECT_EQ(b.error, c.error) << c.name;
    // The one byte above the limit is room for the terminator checked below.
    EXPECT_LE(b.capacity, c.limit + 1) << c.name;
    if (b.data != nullptr) {
      EXPECT_EQ(std::string(b.data, b.length), sent) << c.name;
      EXPECT_EQ(b.data[b.length], '\0') << c.name;
    }
    free(b.data);
  }
}

TEST(CurlGrowthBuffer, SizeTimesCountOverflowIsRefused) {
  vn_growth_buffer b{};
  b.limit = 100;
  char byte = 'x';
  // The product wraps to 0, which unchecked would pass for an empty piece. It must be refused
  // before any read, since only one byte lies behind the pointer.
  EXPECT_EQ(vn_http_body_callback(&byte, SIZE_MAX / 2 + 1, 2, &b), 0u);
  EXPECT_EQ(b.error, -5);
  EXPECT_EQ(b.data, nullptr);
}

TEST(CurlGrowthBuffer, EachStatusLineRestartsTheHead) {
  vn_growth_buffer b{};
  b.limit = kHttpHeadLimit;
  // The blank line ending the interim 100 head does not clear the buffer; the next status line
  // does, so only the final head remains.
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/2 200 \r\n", "a: b\r\n", "\r\n"}) {
    std::string l = line;
    EXPECT_EQ(vn_http_header_callback(l.data(), 1, l.size(), &b), l.size());
  }
  EXPECT_STREQ(b.data, "HTTP/2 200 \r\na: b\r\n\r\n");
  free(b.data);
}

// ---- Header lists, with the real libcurl's string lists ----

struct curl_slist_view {
  // Same fields in the same order as libcurl's public curl_slist, because its nodes are cast to
  // this type.
  char* data;
  curl_slist_view* next;
};

class CurlHeaderList : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede the load: the first attempt in a process is final, and later tests get its
    // outcome.
    setenv("VN_LIBCURL_PATH", vn_test::bin_path("libcurl.so.4").c_str(), 1);
    api_ = vn_curl_load();
    ASSERT_NE(api_, nullptr);
  }
  // The lines of the list, or "refused".
  using L = std::vector<std::string>;
  L build(const char* text, bool streaming = false) {
    vn_http_transfer t{};
    t.streaming = streaming;
    L lines;
    // "refused" has no colon, so it cannot be mistaken for an accepted header line.
    if (!vn_http_header_list_build(api_, text, &t)) lines = {"refused"};
    for (auto* n = static_cast<curl_slist_view*>(t.header_list); n != nullptr && lines != L{"refused"}; n = n->next)
      lines.emplace_back(n->data);
    // Freed even after a refusal, which may leave a partly built list. The lines were copied into
    // strings above, so they outlive it.
    if (t.header_list != nullptr) api_->curl_slist_free_all(t.header_list);
    return lines;
  }
  const vn_curl_api* api_ = nullptr;
};

TEST_F(CurlHeaderList, LinesAreCheckedAndPassedOnUnchanged) {
  using L = std::vector<std::string>;
  const L refused = {"refused"};
  // Lines may end in CRLF, LF or, for the last one, nothing, and spaces within a value are kept.
  // One bad line, even a blank one between good ones, refuses the whole text.
  struct {
    const char* text;
    L lines;
  } cases[] = {
      {"a: 1\r\nB-Two:  x y \nc:", {"a: 1", "B-Two:  x y ", "c:"}},
      {"x: tab\there\n", {"x: tab\there"}},
      {"no colon\n", refused},
      {": empty name\n", refused},
      {"bad name: v\n", refused},
      {"a: ctl\x01\n", refused},
      {"a: del\x7f\n", refused},
      {"a: 1\n\nb: 2\n", refused},
      {"", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(build(c.text), c.lines) << c.text;
  // Null means no headers and succeeds with an empty list, unlike the empty string above.
  EXPECT_TRUE(build(nullptr).empty());
}

TEST_F(CurlHeaderList, StreamsRefuseFramingFieldsInAnyCase) {
  EXPECT_EQ(build("Content-Length: 3\n", true), std::vector<std::string>{"refused"});
  EXPECT_EQ(build("TRANSFER-encoding: chunked\n", true), std::vector<std::string>{"refused"});
  // The same line passes without streaming, so the refusal comes from the flag and not from the
  // syntax.
  EXPECT_EQ(build("Content-Length: 3\n", false), std::vector<std::string>{"Content-Length: 3"});
}

TEST_F(CurlHeaderList, TextBeyond64KiBIsRefused) {
  // "a: " takes 3 bytes, so the text is exactly at the limit; the single byte added below tips it
  // over.
  std::string text = "a: " + std::string(kHttpHeadLimit - 3, 'v');
  EXPECT_EQ(build(text.c_str()).size(), 1u);
  text += "v";
  EXPECT_EQ(build(text.c_str()), std::vector<std::string>{"refused"});
}

}  // namespace
