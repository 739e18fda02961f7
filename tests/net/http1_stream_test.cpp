// vn-sanitize: address thread
// HTTP/1.1 streams against a scripted raw TCP peer: heads checked strictly,
// body framing, limits, calling order, and the busy and broken states.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "net/loopback.h"
#include "net/net.h"
#include "vnrt/core.h"

namespace {

using vn_net_test::in_task;

// A connected loopback pair: the stream's socket and the raw peer's.
struct Pair {
  // Only the peer's side belongs to this struct. The other socket is handed to
  // vn_http1_stream_open, and closing the stream closes it.
  int64_t mine = -1, peer = -1;
  Pair() {
    // The listener's backlog completes the connection before accept is called, so one thread can
    // make both ends.
    int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 4);
    mine = vn_net_tcp_connect("127.0.0.1", vn_net_test::port_of(l), 5000);
    peer = vn_net_accept(l);
    vn_net_close(l);
  }
  ~Pair() {
    if (peer >= 0) vn_net_close(peer);
  }
  void say(const std::string& bytes) const {
    ASSERT_EQ(vn_net_send_ready(peer, bytes.data(), bytes.size(), 5000), (int64_t)bytes.size());
  }
  // Resetting the number keeps the destructor from closing it again, when it might already belong
  // to another socket.
  void hang_up() {
    vn_net_close(peer);
    peer = -1;
  }
  // Everything the peer received until the stream's side closed.
  std::string heard() const {
    std::string all;
    char buf[4096];
    // Ends at 0, when the other side has closed. Called while the stream is still open, it would
    // wait out the 5 seconds.
    for (int64_t n; (n = vn_net_recv_ready(peer, buf, sizeof(buf), 5000)) > 0;) all.append(buf, n);
    return all;
  }
};

// Reads the whole body; the last result (0 at the end, or a failure).
int64_t drain(vn_http1_stream* s, std::string* body) {
  char buf[1000];
  for (;;) {
    int64_t n = vn_http1_stream_read(s, buf, sizeof(buf), 5000);
    // What came before a failure is already in the body, so callers can check both the error and
    // the bytes delivered ahead of it.
    if (n <= 0) return n;
    body->append(buf, n);
  }
}

constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
// After this request an answer's Content-Length describes a body that is not sent, so the stream
// must not wait for it.
constexpr const char* kHeadReq = "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n";

// One exchange in which the peer sends everything and closes. Whether the stream first writes a
// request decides which kind of head it then accepts: a response after its own request, otherwise
// a request.
struct Case {
  const char* name;
  const char* request;  // written first (the stream is the client); null: the stream serves
  std::string peer;     // what the peer sends, then it hangs up
  // The largest body allowed, given to read_head. A declared length above it already fails there;
  // chunked and until-close bodies fail while they are read.
  int64_t limit;
  int64_t head;      // read_head's result (0: the head's length)
  int64_t body_end;  // the last read's result
  // The bytes delivered, also when the last read fails.
  const char* body;
};

// Without this, gtest would print a failing parameter as raw bytes. It is found through the type's
// namespace, so it has to stay beside the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The filler is the letter x, a token character, so "1;" followed by it is a chunk line with one
// long, valid extension name.
std::string spaces(size_t n) { return std::string(n, 'x'); }

// In the results -3 is a broken rule, -4 a peer that closed too early, -5 a limit passed, and -1 a
// read on a stream that has already failed. Chunk sizes are hexadecimal: 65 is 101 bytes, one over
// the limit of 100. With a limit of 5, "until close" delivers "until" and then fails. The last two
// rows find the edge of a chunk line: 2 + 4093 = 4095 bytes pass, 4096 give -5.
const Case kCases[] = {
    {"absolute-form target refused", nullptr, "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 100, -3, -1, ""},
    {"OPTIONS * accepted", nullptr, "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 100, 0, 0, ""},
    {"asterisk for GET refused", nullptr, "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 100, -3, -1, ""},
    {"fragment in target refused", nullptr, "GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", 100, -3, -1, ""},
    {"CONNECT refused", nullptr, "CONNECT /a HTTP/1.1\r\nHost: a\r\n\r\n", 100, -3, -1, ""},
    {"request without Host refused", nullptr, "GET / HTTP/1.1\r\n\r\n", 100, -3, -1, ""},
    {"empty Host refused", nullptr, "GET / HTTP/1.1\r\nHost:  \r\n\r\n", 100, -3, -1, ""},
    {"request body by length", nullptr, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcZZ", 100, 0, 0,
     "abc"},
    {"12-byte status line reads until close", kGet, "HTTP/1.1 200\r\n\r\nuntil close", 100, 0, 0, "until close"},
    {"until close over the limit", kGet, "HTTP/1.1 200\r\n\r\nuntil close", 5, 0, -5, "until"},
    {"101 refused", kGet, "HTTP/1.1 101 Switching\r\n\r\n", 100, -3, -1, ""},
    {"HTTP/1.0 refused", kGet, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 100, -3, -1, ""},
    {"two equal Content-Lengths refused", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
     100, -3, -1, ""},
    {"spaced Content-Length accepted", kGet, "HTTP/1.1 200 OK\r\nContent-Length:   2  \r\n\r\nab", 100, 0, 0, "ab"},
    {"space inside Content-Length refused", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\n", 100, -3, -1, ""},
    {"Content-Length above INT64_MAX refused", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
     100, -3, -1, ""},
    {"Content-Length above the limit", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", 100, -5, -1, ""},
    {"coding list before chunked refused", kGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 100, -3,
     -1, ""},
    {"CHUNKED accepted", kGet,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", 100, 0, 0,
     "abc0123456789"},
    {"length with chunked refused", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     100, -3, -1, ""},
    {"204 with a length refused", kGet, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 100, -3, -1, ""},
    {"304 with a length at limit 0 has no body", kGet, "HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\n\r\n", 0,
     0, 0, ""},
    {"HEAD answer with length 1000 has no body", kHeadReq, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 0, 0, 0,
     ""},
    {"quoted extension with a space", kGet,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;a=\"x y\"\r\nab\r\n0\r\n\r\n", 100, 0, 0, "ab"},
    {"spaces before the semicolon", kGet,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 ;a=b\r\nab\r\n0\r\n\r\n", 100, 0, 0, "ab"},
    {"bare semicolon refused", kGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;\r\nab\r\n0\r\n\r\n", 100,
     0, -3, ""},
    {"space after the last extension refused", kGet,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;a=b \r\nab\r\n0\r\n\r\n", 100, 0, -3, ""},
    {"chunk over the limit", kGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n", 100, 0, -5, ""},
    {"chunk data without its CRLF", kGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n",
     100, 0, -3, "ab"},
    {"trailer fields discarded", kGet,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Sum: 1\r\n\r\n", 100, 0, 0, "a"},
    {"Content-Length in the trailer", kGet,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\ncontent-LENGTH: 1\r\n\r\n", 100, 0, -3, "a"},
    {"chunked body cut short", kGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 100, 0, -4, "ab"},
    {"length body cut short", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", 100, 0, -4, "ab"},
    {"zero byte in the head", kGet, std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 26), 100, -3, -1, ""},
    {"control byte in a value refused", kGet, "HTTP/1.1 200 OK\r\nX: a\x01 b\r\n\r\n", 100, -3, -1, ""},
    {"head ends early", kGet, "HTTP/1.1 200 OK\r\n", 100, -4, -1, ""},
    {"chunk line of 4095 bytes", kGet,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + spaces(4093) + "\r\na\r\n0\r\n\r\n", 100, 0, 0, "a"},
    {"chunk line of 4096 bytes", kGet,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + spaces(4094) + "\r\na\r\n0\r\n\r\n", 100, 0, -5, ""},
};

class Http1Peer : public ::testing::TestWithParam<Case> {};

TEST_P(Http1Peer, ReadsHeadAndBodyAsTheRulesSay) {
  const Case& c = GetParam();
  Pair p;
  vn_http1_stream* s = vn_http1_stream_open(p.mine);
  ASSERT_NE(s, nullptr);
  // Writing a request makes the stream a client. Without one it reads the peer's bytes as a
  // request.
  if (c.request) {
    ASSERT_EQ(vn_http1_stream_write_head(s, c.request, 5000), 0);
  }
  // The peer's bytes wait in the socket buffer, so one thread can play both sides. The hang-up is
  // what ends until-close bodies and cuts the short ones.
  p.say(c.peer);
  p.hang_up();
  char head[8192];
  int64_t h = vn_http1_stream_read_head(s, head, sizeof(head), c.limit, 5000);
  if (c.head == 0) {
    EXPECT_GT(h, 0);
    // The head is zero-terminated and its length leaves the terminator out.
    EXPECT_EQ(strlen(head), (size_t)h);
    // The blank line belongs to the head, and no body byte may follow it in the buffer.
    EXPECT_STREQ(head + h - 4, "\r\n\r\n");
  } else {
    EXPECT_EQ(h, c.head);
  }
  std::string body;
  // Also runs after a refused head, where the first read must give -1.
  EXPECT_EQ(drain(s, &body), c.body_end);
  EXPECT_EQ(body, c.body);
  // A failure lasts: later reads give -1 and not the first error again. Closing still works, as
  // the last check shows.
  if (c.head < 0 || c.body_end < 0) {
    EXPECT_EQ(vn_http1_stream_read(s, head, 10, 0), -1) << "broken";
  }
  EXPECT_EQ(vn_http1_stream_close(s), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Http1Peer, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  // gtest allows only letters, digits and underscores in these names, so "HTTP/1.0 refused"
  // becomes HTTP_1_0_refused. Two rows whose names differ only in punctuation would clash.
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(Http1Stream, HeadsAtCapacityMinusOneFitAndAtCapacityGiveMinus5) {
  std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(40, 'v') + "\r\n\r\n";
  // The head has 17 + 3 + 40 + 4 = 64 bytes. A buffer of 65 has room for the closing zero and
  // gives 64; a buffer of 64 has not and gives -5.
  for (int64_t extra : {1, 0}) {
    Pair p;
    vn_http1_stream* s = vn_http1_stream_open(p.mine);
    ASSERT_EQ(vn_http1_stream_write_head(s, kGet, 5000), 0);
    p.say(head);
    std::string buf(head.size() + extra, '\xff');
    EXPECT_EQ(vn_http1_stream_read_head(s, buf.data(), buf.size(), 0, 5000), extra ? (int64_t)head.size() : -5);
    vn_http1_stream_close(s);
  }
}

TEST(Http1Stream, InterimHeadsComeBeforeTheFinalOne) {
  Pair p;
  vn_http1_stream* s = vn_http1_stream_open(p.mine);
  ASSERT_EQ(vn_http1_stream_write_head(s, kGet, 5000), 0);
  // Both heads and the body arrive together, so the first read must stop after its own blank line
  // and keep the rest for the next calls.
  p.say("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  char head[256];
  // The status line has 21 characters and the two line ends 4, which makes 25.
  EXPECT_EQ(vn_http1_stream_read_head(s, head, sizeof(head), 10, 5000), 25);
  EXPECT_STREQ(head, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_GT(vn_http1_stream_read_head(s, head, sizeof(head), 10, 5000), 0);
  EXPECT_EQ(strncmp(head, "HTTP/1.1 200", 12), 0);
  std::string body;
  EXPECT_EQ(drain(s, &body), 0);
  EXPECT_EQ(body, "ok");
  // An interim head may be followed by another, but the final one ends the reading of heads. The
  // refusal does no harm: the next read still reports the end of the body.
  EXPECT_EQ(vn_http1_stream_read_head(s, head, sizeof(head), 10, 5000), -1) << "one exchange per stream";
  EXPECT_EQ(vn_http1_stream_read(s, head, 10, 0), 0) << "not broken";
  vn_http1_stream_close(s);
}

TEST(Http1Stream, ServerWritesFramedBodies) {
  struct Out {
    const char* head;
    std::string wire_body;  // what the peer sees after the head for a 300-byte write
  };
  const std::string data(300, 'd');
  // The three framings for the same 300 bytes: 300 is 12c in hexadecimal, so the chunked form puts
  // that line before the data and the zero chunk after it. The other two send the data as it is.
  const Out outs[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "12c\r\n" + data + "\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n", data},
      {"HTTP/1.1 200 OK\r\n\r\n", data},
  };
  for (const Out& o : outs) {
    Pair p;
    vn_http1_stream* s = vn_http1_stream_open(p.mine);
    // A server stream has to read a request before it may write a response.
    p.say(kGet);
    char head[256];
    ASSERT_GT(vn_http1_stream_read_head(s, head, sizeof(head), 0, 5000), 0);
    // A request with neither a length nor chunked coding has no body, so this returns 0 at once
    // and does not wait for the peer.
    EXPECT_EQ(vn_http1_stream_read(s, head, 10, 5000), 0);
    // An interim head leaves room for the final one, which sets the framing.
    EXPECT_EQ(vn_http1_stream_write_head(s, "HTTP/1.1 100 Continue\r\n\r\n", 5000), 0);
    EXPECT_EQ(vn_http1_stream_write_head(s, o.head, 5000), 0);
    EXPECT_EQ(vn_http1_stream_write(s, data.data(), 300, 5000), 300);
    EXPECT_EQ(vn_http1_stream_finish(s, 5000), 0);
    EXPECT_EQ(vn_http1_stream_write(s, "x", 1, 5000), -1) << "after finish";
    // The close has to come before the comparison, because heard() collects until the connection
    // ends.
    EXPECT_EQ(vn_http1_stream_close(s), 0);
    EXPECT_EQ(p.heard(), std::string("HTTP/1.1 100 Continue\r\n\r\n") + o.head + o.wire_body);
  }
}

TEST(Http1Stream, LengthOverrunAndShortFinishLeaveTheStreamUsable) {
  Pair p;
  vn_http1_stream* s = vn_http1_stream_open(p.mine);
  ASSERT_EQ(vn_http1_stream_write_head(s, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", 5000), 0);
  // A write that would pass the declared length is refused whole: none of the ten bytes count, so
  // all 5 are still open. After "abc" 2 are missing and finish gives -4, "de" fills them, and the
  // second finish succeeds.
  EXPECT_EQ(vn_http1_stream_write(s, "0123456789", 10, 5000), -5);
  EXPECT_EQ(vn_http1_stream_write(s, "abc", 3, 5000), 3);
  EXPECT_EQ(vn_http1_stream_finish(s, 5000), -4);
  EXPECT_EQ(vn_http1_stream_write(s, "de", 2, 5000), 2);
  EXPECT_EQ(vn_http1_stream_finish(s, 5000), 0);
  vn_http1_stream_close(s);
}

TEST(Http1Stream, HeadsInTheWrongPlaceAreRefusedWithoutBreaking) {
  Pair p;
  // All the refused calls use this one stream. The HEAD request accepted near the end proves that
  // none of them broke it.
  vn_http1_stream* s = vn_http1_stream_open(p.mine);
  EXPECT_EQ(vn_http1_stream_write_head(s, "HTTP/1.1 200 OK\r\n\r\n", 5000), -3) << "response before a request";
  EXPECT_EQ(vn_http1_stream_write_head(s, "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 5000), -3);
  EXPECT_EQ(vn_http1_stream_write(s, "x", 1, 5000), -1) << "no head yet";
  EXPECT_EQ(vn_http1_stream_read(s, nullptr, 1, 5000), -1);
  // Both the missing buffer and the timeout are bad here. A timeout of -1 is legal and means no
  // deadline; -2 is not.
  EXPECT_EQ(vn_http1_stream_read_head(s, nullptr, 100, 0, -2), -1);
  EXPECT_EQ(vn_http1_stream_write_head(s, kHeadReq, 5000), 0);
  EXPECT_EQ(vn_http1_stream_write_head(s, kGet, 5000), -1) << "one request per stream";
  vn_http1_stream_close(s);
}

TEST(Http1Stream, OpenRefusesWhatIsNotAConnectedTcpSocket) {
  EXPECT_EQ(vn_http1_stream_open(-1), nullptr);
  int64_t udp = vn_net_udp_bind("127.0.0.1", 0);
  EXPECT_EQ(vn_http1_stream_open(udp), nullptr);
  // A refused open does not take the socket, so the test still has to close it.
  vn_net_close(udp);
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 1);
  EXPECT_EQ(vn_http1_stream_open(l), nullptr) << "no peer";
  vn_net_close(l);
  EXPECT_EQ(vn_http1_stream_close(nullptr), -1);
}

TEST(Http1Stream, DeadlineAndCancelBreakTheStream) {
  {
    Pair p;
    vn_http1_stream* s = vn_http1_stream_open(p.mine);
    vn_http1_stream_write_head(s, kGet, 5000);
    char head[256];
    // The peer has sent nothing yet, so the 20 ms run out.
    EXPECT_EQ(vn_http1_stream_read_head(s, head, sizeof(head), 0, 20), -2);
    // A complete answer arriving now no longer helps, since the missed deadline broke the stream.
    p.say("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(vn_http1_stream_read_head(s, head, sizeof(head), 0, 5000), -1) << "broken";
    vn_http1_stream_close(s);
  }
  {
    Pair p;
    vn_http1_stream* s = vn_http1_stream_open(p.mine);
    vn_http1_stream_write_head(s, kGet, 5000);
    struct Ctx {
      vn_http1_stream* s;
    } ctx{s};
    vn_task* t = vn_async_spawn1(
        [](void* a) VN_CALLBACK -> int64_t {
          char head[256];
          // With no deadline, only data, a hang-up or a cancel can end this read, and the test
          // sends no data.
          return vn_http1_stream_read_head(static_cast<Ctx*>(a)->s, head, sizeof(head), 0, -1);
        },
        &ctx);
    // Once the task is parked inside the read, the stream is surely in use and the two -8 checks
    // below do not depend on timing.
    vn_net_test::wait_parked(t);
    char buf[16];
    EXPECT_EQ(vn_http1_stream_read(s, buf, sizeof(buf), 0), -8) << "busy";
    // The refused close leaves the stream alive for the task that is still reading from it.
    EXPECT_EQ(vn_http1_stream_close(s), -8);
    vn_async_cancel(t);
    // -125 is the negated ECANCELED of Linux. After the await the stream is no longer busy but
    // broken, so a read gives -1 and the close goes through.
    EXPECT_EQ(vn_async_await(t), -125);
    EXPECT_EQ(vn_http1_stream_read(s, buf, sizeof(buf), 0), -1) << "broken";
    EXPECT_EQ(vn_http1_stream_close(s), 0);
  }
}

TEST(Http1Stream, ClientAndServerStreamsTalkInTasks) {
  // The listener exists before either task starts, so the client can connect before the server
  // task has reached its accept.
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 4);
  int64_t port = vn_net_test::port_of(l);
  vn_task* server = vn_async_spawn1(
      [](void* a) VN_CALLBACK -> int64_t {
        vn_http1_stream* s = vn_http1_stream_open(vn_net_accept(*static_cast<int64_t*>(a)));
        char head[512], body[64];
        // -100 is the test's own mark for a failed step, apart from the results of the stream
        // calls.
        if (vn_http1_stream_read_head(s, head, sizeof(head), 64, 5000) <= 0) return -100;
        // One read is enough because the client sends its four bytes as a single chunk.
        int64_t n = vn_http1_stream_read(s, body, sizeof(body), 5000);
        vn_http1_stream_write_head(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 5000);
        vn_http1_stream_write(s, body, n, 5000);
        vn_http1_stream_finish(s, 5000);
        return vn_http1_stream_close(s);
      },
      &l);
  int64_t r = in_task([port] {
    vn_http1_stream* c = vn_http1_stream_open(vn_net_tcp_connect("127.0.0.1", port, 5000));
    vn_http1_stream_write_head(c, "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 5000);
    vn_http1_stream_write(c, "echo", 4, 5000);
    vn_http1_stream_finish(c, 5000);
    char head[512];
    std::string body;
    if (vn_http1_stream_read_head(c, head, sizeof(head), 64, 5000) <= 0 || drain(c, &body) != 0 || body != "echo")
      return int64_t{-100};
    return vn_http1_stream_close(c);
  });
  EXPECT_EQ(r, 0);
  // The server task reads the listener through a pointer to this function's variable, so it has to
  // finish before the listener is closed and the function returns.
  EXPECT_EQ(vn_async_await(server), 0);
  vn_net_close(l);
}

}  // namespace
