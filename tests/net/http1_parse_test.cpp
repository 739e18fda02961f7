// The pure parsers: token characters, chunk extensions and size lines, heads
// and their framing, trailers, and the download's URL split.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "net/net.h"

namespace {

TEST(HttpToken, AcceptsTcharsOnly) {
  // Holds the 15 punctuation marks allowed in a token and both ends of the digit, lower-case and
  // upper-case ranges, 21 bytes in all.
  EXPECT_EQ(vn_http_is_token("!#$%&'*+-.^_`|~09azAZ", 21), 1);
  // One bad byte after a good one is enough to refuse the whole text: separators, DEL and bytes
  // above 127 all count as bad.
  for (const char* bad : {"a b", "a:b", "a\"", "a/", "a(", "\x80", "a\x7f"})
    EXPECT_EQ(vn_http_is_token(bad, (int64_t)strlen(bad)), 0) << bad;
  // The length decides, not the pointer: an empty token is refused even where the text behind it
  // is good.
  EXPECT_EQ(vn_http_is_token("a", 0), 0);
  EXPECT_EQ(vn_http_is_token(nullptr, 1), 0);
}

// Sizes are hexadecimal in either case: 12c is 256 + 32 + 12 = 300. Blanks may stand around ";"
// and "=" but not at the end of the line, and a size above INT64_MAX gives -3 instead of wrapping
// to a negative number.
TEST(Http1ChunkLine, ExtensionsAndSizes) {
  struct {
    // The line is passed without its CRLF.
    const char* line;
    int64_t size;
  } cases[] = {
      {"0", 0},
      {"fF", 255},
      {"12c", 300},
      {"1;a", 1},
      {"1 ; a = b ;c", 1},
      {"1;a=\"q \\\" \"", 1},
      {"1;a=\"unterminated", -3},
      {"1;", -3},
      {"1;a ", -3},
      {"1 ", -3},
      {"1;a=", -3},
      {"1;a=b c", -3},
      {";a", -3},
      {"", -3},
      {"x", -3},
      {"7fffffffffffffff", INT64_MAX},
      {"8000000000000000", -3},
  };
  for (const auto& c : cases) EXPECT_EQ(vn_http1_chunk_size(c.line, (int64_t)strlen(c.line)), c.size) << c.line;
}

TEST(Http1Head, FramingFollowsTheRules) {
  struct {
    const char* head;
    // 1 when the head answers a HEAD request: a Content-Length of 5 then still gives a body length
    // of 0.
    int32_t head_exchange;
    // Chooses the version a response must have: the same HTTP/1.0 head is refused with false and
    // accepted with true.
    bool http10;
    bool valid;
    // 0 is a body of known length (or none), 1 a chunked body, 2 a body that runs until close.
    int32_t mode;
    // Stays 0 for chunked and until-close bodies, and for 204 and 304, which have no body whatever
    // their fields say.
    int64_t length;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, false, true, 0, 0},
      {"POST / HTTP/1.1\r\nhost: a\r\ncontent-length: 7\r\n\r\n", 0, false, true, 0, 7},
      {"POST / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 0, false, false, 0, 0},
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", 0, false, true, 0, 0},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", 0, false, false, 0, 0},
      {"GET /  HTTP/1.1\r\nHost: a\r\n\r\n", 0, false, false, 0, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, false, true, 1, 0},
      {"HTTP/1.1 200 OK\r\n\r\n", 0, false, true, 2, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 1, false, true, 0, 0},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 0, false, true, 0, 0},
      {"HTTP/1.1 204 No Content\r\n\r\n", 0, false, true, 0, 0},
      {"HTTP/1.1 200 OK\r\n\r\nextra", 0, false, false, 0, 0},
      {"HTTP/1.1 200 OK\r\nbad name: x\r\n\r\n", 0, false, false, 0, 0},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", 0, false, false, 0, 0},
      {"HTTP/1.1 600 Big\r\n\r\n", 0, false, false, 0, 0},
      {"HTTP/1.1 099 Small\r\n\r\n", 0, false, false, 0, 0},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, false, false, 0, 0},
      {"HTTP/1.0 200 OK\r\n\r\n", 0, false, false, 0, 0},
      {"HTTP/1.0 200 OK\r\n\r\n", 0, true, true, 2, 0},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", 0, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    vn_http1_framing f{};
    int32_t status = 0;
    ASSERT_EQ(vn_http1_parse_head(c.head, c.head_exchange, c.http10, &f, &status), c.valid) << c.head;
    // The framing of a refused head is not looked at.
    if (!c.valid) continue;
    EXPECT_EQ(f.mode, c.mode) << c.head;
    EXPECT_EQ(f.length, c.length) << c.head;
  }
}

TEST(DownloadUrl, SplitsHostPortAndTarget) {
  struct {
    const char* url;
    // -2 is for a scheme, host or port that cannot be used, -1 for text that is not UTF-8.
    int64_t rc;
    // Comes without user information and without the brackets of an IPv6 address.
    const char* host;
    int64_t port;
    bool https;
    // What goes on the request line: it starts with "/" even if the URL has only a query, loses
    // the fragment, and has blanks, DEL and non-ASCII bytes percent-encoded, so C3 A9 becomes
    // %C3%A9.
    const char* target;
  } cases[] = {
      {"http://example.com", 0, "example.com", 80, false, "/"},
      {"HTTPS://example.com:8443/a/b?q=1#frag", 0, "example.com", 8443, true, "/a/b?q=1"},
      {"http://user:pw@host/x", 0, "host", 80, false, "/x"},
      {"http://[::1]:81/", 0, "::1", 81, false, "/"},
      {"http://host?q", 0, "host", 80, false, "/?q"},
      {"http://host/a b\x7f\xc3\xa9", 0, "host", 80, false, "/a%20b%7F%C3%A9"},
      {"http://host#only", 0, "host", 80, false, "/"},
      {"ftp://host/", -2, "", 0, false, ""},
      {"http://", -2, "", 0, false, ""},
      {"http://host:0/", -2, "", 0, false, ""},
      {"http://host:65536/", -2, "", 0, false, ""},
      {"http://host:/", -2, "", 0, false, ""},
      {"http://[::1/", -2, "", 0, false, ""},
      {"http://host/\xff", -1, "", 0, false, ""},
  };
  for (const auto& c : cases) {
    vn_download_url u{};
    ASSERT_EQ(vn_download_url_parse(c.url, &u), c.rc) << c.url;
    if (c.rc == 0) {
      EXPECT_STREQ(u.host, c.host) << c.url;
      EXPECT_EQ(u.port, c.port) << c.url;
      EXPECT_EQ(u.https, c.https) << c.url;
      EXPECT_STREQ(u.target, c.target) << c.url;
    }
    // Runs after refused URLs too, so the free must cope with what a failed parse leaves behind.
    vn_download_url_free(&u);
  }
}

}  // namespace
