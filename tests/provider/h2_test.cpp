// vn-sanitize: address thread
// HTTP/2 on the wire against a listener in this process: replies and their
// fields, limits, waiting requests and evicted connections, deadlines, streamed
// uploads and their flow-control credit, streamed replies, file replies and
// replies answered in a batch.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "support/test_pki.h"

using h2test::Client;
using h2test::Fields;
using h2test::Listener;
using h2test::ListenerSettings;

namespace {

// Holds only the pseudo-header fields, which HTTP/2 requires ahead of the regular ones, so a test
// that needs more, such as content-length, appends it to the result.
Fields request_fields(const std::string& method, const std::string& path) {
  return {{":method", method}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
}

// One listener with one connected cleartext client, built afresh per test or case so that no
// stream, slot or limit carries over. A failed connect is only recorded with EXPECT, because a
// constructor cannot return early the way ASSERT needs; the test body then fails on its own first
// wait.
struct Served {
  explicit Served(const ListenerSettings& settings = {}) : listener(settings) {
    EXPECT_TRUE(client.connect(listener.port()));
  }
  // Declared before the client because members are built in this order: the constructor needs the
  // port of a running listener. Destruction runs the other way, so the client goes first.
  Listener listener;
  Client client;

  vh_request* accept(vn_http_listener_request* req = nullptr) { return h2test::accept_one(client, listener.l, req); }
  // A GET of "/" taken by the application; its stream id in *id.
  vh_request* get(int32_t* id) {
    *id = client.get("/");
    return accept();
  }
  // False means that the pump gave up before the stream closed, so callers assert on it before
  // they look at the recorded status, fields or body.
  bool done(int32_t id) {
    return client.pump([&] { return client.streams[id].closed; });
  }
  // Reads a streamed request body to its end, driving the client meanwhile.
  int64_t read_all(vh_request* r, std::string* out) {
    // -11 is the "nothing yet" result, EAGAIN on Linux. Starting from it means that a pump which
    // never gets further returns a value that no caller mistakes for the end of the body, which is
    // 0.
    int64_t rc = -11;
    client.pump([&] {
      char buf[16384];
      rc = vnh_input_read(r, buf, sizeof buf);
      if (rc > 0) out->append(buf, static_cast<size_t>(rc));
      // Data (rc > 0) returns false so that the pump goes round again, sending the peer's next
      // bytes between reads. A 300,000-byte body takes at least 19 reads of 16,384 before the 0
      // that ends it. Any negative value but -11 is final and goes to the caller.
      return rc == 0 || (rc < 0 && rc != -11);
    });
    return rc;
  }
  // Writes one chunk of a streamed reply, waiting while the last is pending.
  int64_t write(vh_request* r, const std::string& bytes) {
    int64_t rc = -11;
    // The same bytes are offered again after each -11, which is right only because a pending write
    // takes none of them. Other refusals, such as -5 for too many bytes, stop the loop at once and
    // are returned.
    client.pump([&] {
      rc = vnh_stream_write(r, bytes.data(), static_cast<int64_t>(bytes.size()));
      return rc != -11;
    });
    return rc;
  }
};

}  // namespace

TEST(Replies, GetPostAndHeadCarryTheirBodiesAndLengths) {
  struct Case {
    const char* method;
    std::string body;  // request body, echoed back
    // False for HEAD: the application still hands over "reply:", and the client sees
    // content-length 6, as for GET, but no body bytes.
    bool data_expected;
  } cases[] = {{"GET", "", true}, {"POST", "posted bytes", true}, {"HEAD", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Served s;
    int32_t id = s.client.request(request_fields(c.method, "/x"), c.body);
    vn_http_listener_request req;
    vh_request* r = s.accept(&req);
    ASSERT_NE(r, nullptr);
    // A request without a body may come with a null pointer, which must not reach the std::string
    // constructor, so an empty literal stands in for it.
    EXPECT_EQ(std::string(req.body ? static_cast<const char*>(req.body) : "", static_cast<size_t>(req.body_length)),
              c.body);
    const std::string reply = "reply:" + c.body;
    EXPECT_EQ(vnh_respond(r, 200, "X-Kind: test", reply.data(), static_cast<int64_t>(reply.size())), 0);
    EXPECT_EQ(vnh_respond(r, 200, nullptr, nullptr, 0), -1) << "answered once";
    vnh_request_free(r);
    ASSERT_TRUE(s.done(id));
    const auto& st = s.client.streams[id];
    EXPECT_EQ(st.status, 200);
    // The whole field list is compared, so an additional field would fail the test. The name sent
    // as "X-Kind" arrives in lower case, after the content-length that the listener works out
    // itself: 18 for POST, from 6 bytes of "reply:" and 12 echoed.
    EXPECT_EQ(st.headers, "content-length: " + std::to_string(reply.size()) + "\nx-kind: test\n");
    EXPECT_EQ(st.body, c.data_expected ? reply : "");
  }
}

TEST(Replies, StatusesWithoutBodiesAndTheirLengths) {
  struct Case {
    int status;
    // The complete field list expected: 204 and 304 carry no content-length at all, while 205
    // states a length of 0.
    const char* headers;
  } cases[] = {{204, ""}, {205, "content-length: 0\n"}, {304, ""}};
  for (const Case& c : cases) {
    Served s;
    int32_t id;
    vh_request* r = s.get(&id);
    ASSERT_NE(r, nullptr);
    // The refusal must not use up the request, since the same handle is answered properly on the
    // next line.
    EXPECT_EQ(vnh_respond(r, c.status, nullptr, "x", 1), -1) << c.status << " refuses a body";
    EXPECT_EQ(vnh_respond(r, c.status, nullptr, nullptr, 0), 0);
    vnh_request_free(r);
    ASSERT_TRUE(s.done(id));
    EXPECT_EQ(s.client.streams[id].status, c.status);
    EXPECT_EQ(s.client.streams[id].headers, c.headers);
  }
}

TEST(Replies, RefusedAnswersLeaveTheRequestUnanswered) {
  Served s;
  int32_t id;
  vh_request* r = s.get(&id);
  ASSERT_NE(r, nullptr);
  std::string many;
  // Makes x-0 to x-128, one line more than the 128 that a reply may carry.
  for (int i = 0; i < 129; i++) many += "x-" + std::to_string(i) + ": v\n";
  // The five bytes of "x-a: " and 65,532 of value make 65,537, one past the 65,536 limit, in a
  // single line so that the line count cannot be the cause of the refusal.
  const std::string too_long = "x-a: " + std::string(65532, 'v');
  struct Case {
    const char* what;
    int64_t status;
    std::string headers;
    const void* body;
    int64_t length;
  } cases[] = {
      {"status 199", 199, "", nullptr, 0},
      {"status 600", 600, "", nullptr, 0},
      {"length -1", 200, "", "x", -1},
      {"length above 64 MiB", 200, "", "x", 67108865},
      {"length without a body", 200, "", nullptr, 3},
      {"129 lines", 200, many, nullptr, 0},
      {"65537 bytes", 200, too_long, nullptr, 0},
      {"blank inside a name", 200, "x a: b", nullptr, 0},
      {"no colon", 200, "x-a b", nullptr, 0},
      {"colon first", 200, ": b", nullptr, 0},
      {"empty line", 200, "x-a: b\n\nx-c: d", nullptr, 0},
      {"connection", 200, "Connection: close", nullptr, 0},
      {"transfer-encoding", 200, "transfer-encoding: chunked", nullptr, 0},
      {"content-length", 200, "content-length: 5", nullptr, 0},
      {"control character", 200, "x-a: b\x01", nullptr, 0},
      {"DEL", 200, "x-a: b\x7f", nullptr, 0},
      {"CR inside a value", 200, "x-a: b\rc", nullptr, 0},
  };
  // All cases run against the same open request. Each must return -1 and leave it unanswered, or
  // the valid reply below would be refused as a second answer.
  for (const Case& c : cases) EXPECT_EQ(vnh_respond(r, c.status, c.headers.c_str(), c.body, c.length), -1) << c.what;
  // Cuts from the start of the x-126 line to the end, which also drops x-127 and x-128. The 126
  // lines x-0 to x-125 remain, so the two added below bring the block exactly to the limit.
  many.erase(many.rfind("x-126"));  // 128 lines with the two below
  // The last line has no newline and still counts. The CR before the first newline is dropped as
  // part of the line ending, unlike the CR inside a value that was refused above, and a tab within
  // a value is kept.
  EXPECT_EQ(vnh_respond(r, 200, (many + "X-Name:  spaced value \t\r\nx-tab: a\tb").c_str(), nullptr, 0), 0);
  vnh_request_free(r);
  ASSERT_TRUE(s.done(id));
  const std::string& h = s.client.streams[id].headers;
  EXPECT_NE(h.find("\nx-name: spaced value\n"), std::string::npos) << "lower-cased, blanks trimmed, CR dropped";
  EXPECT_NE(h.find("\nx-tab: a\tb\n"), std::string::npos);
  EXPECT_NE(h.find("\nx-125: v\n"), std::string::npos);
  EXPECT_EQ(h.find("alt-svc"), std::string::npos);
}

TEST(Limits, BodyAtTheLimitPassesAndOneMoreIsAnswered413) {
  ListenerSettings settings;
  settings.body_limit = 100;
  for (size_t size : {size_t{100}, size_t{101}}) {
    Served s(settings);
    // No content-length is among these fields, so the 101-byte case tests the count of bytes
    // received rather than a declared size.
    int32_t id = s.client.request(request_fields("POST", "/"), std::string(size, 'b'));
    if (size == 100) {
      vn_http_listener_request req;
      vh_request* r = s.accept(&req);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(req.body_length, 100);
      vnh_respond(r, 200, nullptr, nullptr, 0);
      vnh_request_free(r);
    }
    // Waits for the status and not for the stream to close, because the reply is all this test is
    // about and a 413 may precede the end of the stream.
    ASSERT_TRUE(s.client.pump([&] { return s.client.streams[id].status != 0; }));
    EXPECT_EQ(s.client.streams[id].status, size == 100 ? 200 : 413);
  }
}

TEST(Limits, DeclaredLengthAboveTheLimitIs413BeforeAnyBodyByte) {
  ListenerSettings settings;
  settings.body_limit = 100;
  Served s(settings);
  Fields f = request_fields("POST", "/");
  f.push_back({"content-length", "101"});
  // The body is empty and left open, so the 413 can only come from the declared 101; waiting for
  // body bytes would stall here.
  int32_t id = s.client.request(f, "", false);
  ASSERT_TRUE(s.client.pump([&] { return s.client.streams[id].status != 0; }));
  EXPECT_EQ(s.client.streams[id].status, 413);
}

TEST(Limits, RequestsBeyondTheSlotsWaitAndOneConnectionHoldsAtMostHalf) {
  Served s;
  std::vector<int32_t> ids;
  // Eight more than the 32 requests that one connection may have with the application at a time.
  for (int i = 0; i < 40; i++) ids.push_back(s.client.get("/first"));
  std::vector<vh_request*> held;
  for (int i = 0; i < 32; i++) {
    vh_request* r = s.accept();
    ASSERT_NE(r, nullptr) << i;
    held.push_back(r);
  }
  // The first connection holds its half; a second one is served beside it.
  Client other;
  ASSERT_TRUE(other.connect(s.listener.port()));
  const int32_t id = other.get("/other");
  vn_http_listener_request req;
  // The first connection still has eight requests waiting, but it is at its share, so the one
  // accepted here must be /other. That is what the path check below confirms.
  ASSERT_TRUE(other.pump([&] { return vnh_accept(s.listener.l, &req) == 1; }));
  EXPECT_STREQ(req.path, "/other");
  vnh_respond(static_cast<vh_request*>(req.request), 200, nullptr, nullptr, 0);
  vnh_request_free(static_cast<vh_request*>(req.request));
  ASSERT_TRUE(other.pump([&] { return other.streams[id].closed; }));
  EXPECT_EQ(other.streams[id].status, 200);
  // Each reply reaches the client before the application frees its request;
  // the free lets the next waiting request in.  None is refused.
  for (size_t i = 0; i < ids.size(); i++) {
    // The first 32 are already held. From i = 32 on, each pass accepts one of the waiting eight,
    // which the frees of earlier passes let in. Pairing held[i] with ids[i] relies on requests
    // being accepted in the order they were sent.
    if (held.size() <= i) {
      vh_request* r = s.accept();
      ASSERT_NE(r, nullptr) << i;
      held.push_back(r);
    }
    vnh_respond(held[i], 200, nullptr, nullptr, 0);
    // Waiting before the free shows that a reply goes out without it; the free releases the slot
    // and is not what sends the answer.
    ASSERT_TRUE(s.done(ids[i])) << i;
    vnh_request_free(held[i]);
  }
  for (int32_t i : ids) {
    EXPECT_EQ(s.client.streams[i].status, 200);
    EXPECT_EQ(s.client.streams[i].reset, h2test::kNoReset);
  }
}

TEST(Limits, FullConnectionSlotsEvictTheUnusedThenTheLongestIdle) {
  Listener listener;
  // Held by pointer so that the vector can grow without moving a connected client.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 64; i++) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->connect(listener.port()));
    // Settings received: the worker holds this connection.
    ASSERT_TRUE(clients.back()->pump([&] { return clients.back()->remote_max_streams == 64; }));
  }
  // Takes one request through its whole life on the given connection and reports failure as false,
  // since ASSERT cannot return from a lambda with a bool result. Its other use is to make a
  // connection count as recently active.
  auto serve_one = [&](Client& c) {
    const int32_t id = c.get("/");
    vh_request* r = h2test::accept_one(c, listener.l);
    if (r == nullptr) return false;
    vnh_respond(r, 200, nullptr, nullptr, 0);
    vnh_request_free(r);
    return c.pump([&] { return c.streams[id].closed; }) && c.streams[id].status == 200;
  };
  // Every connection but the first sends a request, in order; the oldest
  // request is then the second connection's, which pings from then on.
  for (size_t i = 1; i < clients.size(); i++) ASSERT_TRUE(serve_one(*clients[i])) << i;
  // Connections past the 64th are admitted; the one that never sent a
  // request goes first, with a GOAWAY.
  Client extra;
  // The 65th connection. All 64 slots are taken, and clients[0] is the only holder that has never
  // sent a request.
  ASSERT_TRUE(extra.connect(listener.port()));
  EXPECT_TRUE(serve_one(extra));
  EXPECT_TRUE(clients[0]->pump([&] { return clients[0]->eof; }));
  EXPECT_TRUE(clients[0]->goaway);
  // Pings are no progress: the next newcomer evicts the pinging connection.
  const uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // This only queues the frame; the pump below sends it and collects the acknowledgement.
  nghttp2_submit_ping(clients[1]->session(), NGHTTP2_FLAG_NONE, ping);
  // The acknowledgement proves that the worker has handled the ping before the newcomer connects.
  // Without this wait the eviction could come first and say nothing about whether pings count.
  ASSERT_TRUE(clients[1]->pump([&] { return clients[1]->pings_acked == 1; }));
  Client next;
  ASSERT_TRUE(next.connect(listener.port()));
  EXPECT_TRUE(serve_one(next));
  EXPECT_TRUE(clients[1]->pump([&] { return clients[1]->eof; }));
  EXPECT_TRUE(clients[1]->goaway);
  // clients[2] has now been without a request longest, so it would have been the next to go; being
  // served shows that one newcomer costs one connection.
  EXPECT_TRUE(serve_one(*clients[2])) << "the others keep their slots";
}

TEST(Deadlines, UnansweredRequestGets408AndAcceptSkipsIt) {
  ListenerSettings settings;
  settings.timeout_ms = 50;
  Served s(settings);
  int32_t id = s.client.get("/");
  // The request is never accepted, so it is the 50 ms deadline that closes the stream.
  ASSERT_TRUE(s.client.pump([&] { return s.client.streams[id].closed; }));
  EXPECT_EQ(s.client.streams[id].status, 408);
  vn_http_listener_request req;
  // 0 means that there is nothing to take: the expired request must not be handed to the
  // application after the client has its 408.
  EXPECT_EQ(vnh_accept(s.listener.l, &req), 0);
}

TEST(Deadlines, UnendedUploadGets408AndItsStreamIsReset) {
  ListenerSettings settings;
  settings.timeout_ms = 50;
  Served s(settings);
  const int32_t id = s.client.request(request_fields("POST", "/"), "part of it", false);
  ASSERT_TRUE(s.done(id));
  EXPECT_EQ(s.client.streams[id].status, 408);
  // The complete 408 is followed by a reset with NO_ERROR, HTTP/2's way for a server to stop an
  // upload it no longer needs without marking the reply as failed.
  EXPECT_EQ(s.client.streams[id].reset, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
}

TEST(Deadlines, HandshakeThatNeverStartsIsClosedAfterTheTimeout) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  ListenerSettings settings;
  settings.timeout_ms = 50;
  settings.protocols = VH_TLS;
  settings.chain = pki.chain;
  settings.key = pki.key;
  Listener listener(settings);
  // A plain TCP connection that sends nothing, so the TLS handshake never begins and only the 50
  // ms deadline can end it.
  int fd = h2test::raw_connect(listener.port());
  ASSERT_GE(fd, 0);
  // End of stream also makes a socket readable. The 20 seconds merely bound a broken run.
  ASSERT_TRUE(h2test::readable(fd, 20000));
  char b;
  EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "closed without a byte";
  close(fd);
}

TEST(Release, UnansweredRequestIsAnswered503WithAnEmptyBody) {
  Served s;
  int32_t id;
  vh_request* r = s.get(&id);
  ASSERT_NE(r, nullptr);
  // Freeing is the only action taken on the request, so the 503 has to come from the free itself.
  vnh_request_free(r);
  ASSERT_TRUE(s.done(id));
  EXPECT_EQ(s.client.streams[id].status, 503);
  EXPECT_EQ(s.client.streams[id].headers, "content-length: 0\n");
}

TEST(Protocol, MalformedRequestsAreResetBeforeIntake) {
  struct Case {
    const char* what;
    Fields fields;
    std::string body;
  } cases[] = {
      {"duplicate :path", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":path", "/b"}}, ""},
      {":protocol without extended CONNECT",
       {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}},
       ""},
      {"body longer than content-length",
       {{":method", "POST"}, {":scheme", "http"}, {":path", "/"}, {"content-length", "2"}},
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served s;
    int32_t id = s.client.request(c.fields, c.body);
    ASSERT_TRUE(s.done(id));
    // The stream is reset while the listener goes on. The third case sends three bytes against a
    // declared two, so it shows only once the body arrives.
    EXPECT_EQ(s.client.streams[id].reset, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    vn_http_listener_request req;
    EXPECT_EQ(vnh_accept(s.listener.l, &req), 0);
  }
}

TEST(Protocol, ConnectionErrorEndsWithGoawayAndTheConnectionIsDropped) {
  Listener listener;
  int fd = h2test::raw_connect(listener.port());
  ASSERT_GE(fd, 0);
  // The preface, then DATA on stream 0: a connection error.
  const char bytes[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\1\0\0\0\0\0\0x";
  // The length comes from sizeof, less the literal's own terminator, because the frame contains
  // zero bytes at which strlen would stop. MSG_NOSIGNAL turns a connection that has already closed
  // into a failed send instead of a SIGPIPE that kills the test program.
  ASSERT_EQ(send(fd, bytes, sizeof bytes - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bytes - 1));
  std::string got;
  char buf[4096];
  ssize_t n;
  while (h2test::readable(fd, 20000) && (n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  // A GOAWAY frame: type 7, no flags, stream 0.
  EXPECT_NE(got.find(std::string("\x07\0\0\0\0\0", 6)), std::string::npos);
  EXPECT_EQ(n, 0) << "then the end, not the idle deadline";
  close(fd);
}

TEST(Protocol, SettingsAnnounceLimitsAndExtendedConnectOnlyForWebSockets) {
  // The mode belongs to the listener, so each one gets a fresh listener and connection.
  for (uint32_t mode : {VH_BUFFERED, VH_STREAMING, VH_WEBSOCKET}) {
    ListenerSettings settings;
    settings.mode = mode;
    Served s(settings);
    // The value stays negative until the server's SETTINGS arrive; checking sooner would read the
    // client's initial state.
    ASSERT_TRUE(s.client.pump([&] { return s.client.remote_max_streams >= 0; }));
    EXPECT_EQ(s.client.remote_max_streams, 64);
    EXPECT_EQ(s.client.connect_protocol, mode == VH_WEBSOCKET ? 1 : 0);
  }
}

namespace {
// A listener's settings for TLS with the test certificate, or for cleartext.
ListenerSettings over(bool tls) {
  // Does not check that the test certificate was made; callers assert pki.ok before they ask for
  // TLS.
  const auto& pki = vn_test::test_pki();
  ListenerSettings settings;
  if (tls) {
    settings.protocols = VH_TLS;
    settings.chain = pki.chain;
    settings.key = pki.key;
  }
  return settings;
}
}  // namespace

TEST(Protocol, TlsConnectionServesH2) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  Listener listener(over(true));
  ASSERT_NE(listener.l, nullptr) << listener.message;
  Client c;
  ASSERT_TRUE(c.connect(listener.port(), pki.ca));
  int32_t id = c.get("/tls");
  vn_http_listener_request req;
  vh_request* r = h2test::accept_one(c, listener.l, &req);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(req.path, "/tls");
  // Larger than HTTP/2's default 65,535-byte window. The request is freed straight after the
  // answer, so the rest of the body must still be delivered when the handle is gone.
  const std::string body(100000, 'z');
  vnh_respond(r, 200, nullptr, body.data(), static_cast<int64_t>(body.size()));
  vnh_request_free(r);
  ASSERT_TRUE(c.pump([&] { return c.streams[id].closed; }));
  EXPECT_EQ(c.streams[id].body, body);
}

// ---- Streamed request bodies ------------------------------------------------

namespace {
ListenerSettings streaming() {
  ListenerSettings settings;
  settings.mode = VH_STREAMING;
  // 16 MiB, well above the uploads below, so that the flow-control window holds them back and not
  // a 413.
  settings.body_limit = 1 << 24;
  return settings;
}
}  // namespace

TEST(Uploads, TwoUploadsReadInReverseOrderBothComplete) {
  Served s(streaming());
  // Each body is several times the stream window, so neither can arrive without being read. The
  // second is read to its end while the first sits unread, which works only if the first one's
  // unread bytes do not use up the credit that the connection shares.
  const std::string a(300000, 'a'), b(300000, 'b');
  s.client.request(request_fields("POST", "/a"), a);
  s.client.request(request_fields("POST", "/b"), b);
  vh_request* first = s.accept();
  vh_request* second = s.accept();
  ASSERT_NE(second, nullptr);
  std::string got_second, got_first;
  EXPECT_EQ(s.read_all(second, &got_second), 0);
  EXPECT_EQ(s.read_all(first, &got_first), 0);
  EXPECT_EQ(got_first, a);
  EXPECT_EQ(got_second, b);
  vnh_request_free(first);
  vnh_request_free(second);
}

TEST(Uploads, PeerSendsOnlyAsTheApplicationReads) {
  Served s(streaming());
  int32_t id = s.client.request(request_fields("POST", "/"), std::string(200000, 'u'));
  vh_request* r = s.accept();
  ASSERT_NE(r, nullptr);
  // The stream window (65,535 bytes) is all the peer may send unread.
  ASSERT_TRUE(s.client.pump([&] { return s.client.streams[id].outbox.size() == 200000 - 65535; }));
  // The client's own view of the credit: it has stopped with 134,465 bytes left because the window
  // is spent, not because it has yet to send.
  EXPECT_EQ(nghttp2_session_get_stream_remote_window_size(s.client.session(), id), 0);
  char buf[16384];
  // Three reads take at most 49,152 of the 65,535 bytes held. The upload cannot have ended, so the
  // credit seen next comes from reading alone.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(s.client.pump([&] { return vnh_input_read(r, buf, sizeof buf) > 0; }));
  EXPECT_TRUE(s.client.pump([&] { return s.client.streams[id].outbox.size() < 200000 - 65535; }))
      << "reading returned credit";
  vnh_request_free(r);
  EXPECT_TRUE(s.client.pump([&] { return s.client.streams[id].closed; })) << "unread bytes released at free";
}

TEST(Uploads, AbortResetsTheStreamWithCancel) {
  Served s(streaming());
  // Left unended, so that the stream is still open when the application aborts it.
  int32_t id = s.client.request(request_fields("POST", "/"), "some", false);
  vh_request* r = s.accept();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vnh_input_abort(r), 0);
  ASSERT_TRUE(s.done(id));
  EXPECT_EQ(s.client.streams[id].reset, static_cast<uint32_t>(NGHTTP2_CANCEL));
  char buf[8];
  // The handle stays valid until it is freed, and reads after the abort give -125, ECANCELED on
  // Linux, rather than the 0 of a finished body.
  EXPECT_EQ(vnh_input_read(r, buf, sizeof buf), -125);
  vnh_request_free(r);
}

// ---- Streamed and file replies ----------------------------------------------

TEST(StreamedReplies, DeclaredLengthIsKeptExactly) {
  Served s;
  int32_t id;
  vh_request* r = s.get(&id);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(vnh_stream_begin(r, 200, "x-s: 1", 10), 0);
  EXPECT_EQ(vnh_stream_begin(r, 200, nullptr, 10), -1) << "answered once";
  EXPECT_EQ(s.write(r, "123456"), 6);
  // 6 + 5 would make 11 of 10. The chunk is refused whole and none of it counts, so the four bytes
  // written later still fit exactly.
  EXPECT_EQ(s.write(r, "78901"), -5) << "past the declared length";
  // Only 6 of 10 bytes are written. The refused finish leaves the stream open, so the missing
  // bytes can follow and finish can be called again.
  EXPECT_EQ(vnh_stream_finish(r), -4) << "short of it";
  EXPECT_EQ(s.write(r, "7890"), 4);
  EXPECT_EQ(vnh_stream_finish(r), 0);
  EXPECT_EQ(vnh_stream_finish(r), -1);
  vnh_request_free(r);
  ASSERT_TRUE(s.done(id));
  EXPECT_EQ(s.client.streams[id].headers, "content-length: 10\nx-s: 1\n");
  EXPECT_EQ(s.client.streams[id].body, "1234567890");
}

TEST(StreamedReplies, WritesWaitWhileThePeerTakesNothing) {
  Listener listener;
  Client c;
  ASSERT_TRUE(c.connect(listener.port(), "", true));  // the client returns window only when told
  int32_t id = c.get("/");
  vh_request* r = h2test::accept_one(c, listener.l);
  ASSERT_NE(r, nullptr);
  // A length of -1 declares none, which is why the client sees no content-length below.
  ASSERT_EQ(vnh_stream_begin(r, 200, nullptr, -1), 0);
  const std::string chunk(16384, 'c');
  int written = 0;
  // The stream window takes 65,535 bytes; after them one chunk stays pending.
  ASSERT_TRUE(c.pump([&] {
    // Runs once a round and counts only whole chunks taken; a refused write is simply tried again
    // in the next round.
    if (vnh_stream_write(r, chunk.data(), 16384) == 16384) written++;
    return c.streams[id].body.size() == 65535;
  }));
  // Four chunks make 65,536 bytes, one more than the window. The fourth is accepted, but its last
  // byte cannot leave, and that single byte makes the next write return -11.
  EXPECT_EQ(written, 4);
  EXPECT_EQ(vnh_stream_write(r, chunk.data(), 16384), -11);
  // The stream's socket is what an application polls to learn when to write again, so it must stay
  // unreadable while a chunk is pending.
  EXPECT_FALSE(h2test::readable(vnh_stream_socket(r)));
  c.consume(id, 65535);
  ASSERT_TRUE(c.pump([&] { return h2test::readable(vnh_stream_socket(r)); })) << "taken once the window opened";
  EXPECT_EQ(vnh_stream_write(r, chunk.data(), 16384), 16384);
  EXPECT_EQ(vnh_stream_finish(r), 0);
  vnh_request_free(r);
  // This client gives window back only on request, so each round returns just what arrived since
  // the last one. Counting starts at the 65,535 bytes already returned above.
  size_t consumed = 65535;
  ASSERT_TRUE(c.pump([&] {
    const size_t got = c.streams[id].body.size();
    if (got > consumed) c.consume(id, got - consumed);
    consumed = got;
    return c.streams[id].closed;
  }));
  EXPECT_EQ(c.streams[id].headers, "") << "no length declared";
  EXPECT_EQ(c.streams[id].body, std::string(5 * 16384, 'c'));
}

TEST(StreamedReplies, FinishWithoutWritesEndsAtOnce) {
  Served s;
  int32_t id = s.client.get("/");
  vh_request* r = s.accept();
  ASSERT_EQ(vnh_stream_begin(r, 200, nullptr, -1), 0);
  EXPECT_EQ(vnh_stream_finish(r), 0);
  vnh_request_free(r);
  ASSERT_TRUE(s.done(id));
  // An empty reply must still end cleanly; closed alone would also be true after a reset.
  EXPECT_TRUE(s.client.streams[id].ended);
  EXPECT_EQ(s.client.streams[id].body, "");
}

TEST(StreamedReplies, AbortAndUnfinishedFreeResetWithCancel) {
  for (bool by_free : {false, true}) {
    Served s;
    int32_t id = s.client.get("/");
    vh_request* r = s.accept();
    ASSERT_EQ(vnh_stream_begin(r, 200, nullptr, -1), 0);
    EXPECT_EQ(s.write(r, "partial"), 7);
    // One pass aborts before the free and the other only frees. The client must see the same
    // reset, so a half-written reply never passes for a complete one.
    if (!by_free) {
      EXPECT_EQ(vnh_stream_abort(r), 0);
    }
    vnh_request_free(r);
    ASSERT_TRUE(s.done(id));
    EXPECT_EQ(s.client.streams[id].reset, static_cast<uint32_t>(NGHTTP2_CANCEL)) << by_free;
  }
}

TEST(StreamedReplies, RefusedForHeadBodilessStatusesAndBadArguments) {
  Served s;
  s.client.get("/", "HEAD");
  vh_request* r = s.accept();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vnh_stream_begin(r, 200, nullptr, -1), -1) << "HEAD";
  EXPECT_EQ(vnh_stream_begin(nullptr, 200, nullptr, -1), -1);
  for (int64_t status : {204, 205, 304, 199, 600}) EXPECT_EQ(vnh_stream_begin(r, status, nullptr, -1), -1) << status;
  EXPECT_EQ(vnh_stream_begin(r, 200, nullptr, -2), -1);
  // Every begin above was refused, so the request has no reply stream and each stream call fails
  // without touching the request.
  EXPECT_EQ(vnh_stream_write(r, "x", 1), -1) << "no stream";
  EXPECT_EQ(vnh_stream_socket(r), -1);
  EXPECT_EQ(vnh_stream_finish(r), -1);
  EXPECT_EQ(vnh_stream_abort(r), -1);
  vnh_request_free(r);
  // A second server, because the length checks need a stream that did begin and the HEAD request
  // above can never have one.
  Served t;
  t.client.get("/");
  vh_request* q = t.accept();
  ASSERT_EQ(vnh_stream_begin(q, 200, nullptr, -1), 0);
  // 16,385 is one past the largest chunk. The pointer leads to a one-character literal, so the
  // length must be refused before any byte is read.
  for (int64_t n : {int64_t{0}, int64_t{-5}, int64_t{16385}}) EXPECT_EQ(vnh_stream_write(q, "x", n), -1) << n;
  EXPECT_EQ(vnh_stream_write(q, nullptr, 1), -1);
  vnh_request_free(q);
}

namespace {
// An unlinked temporary file holding content, positioned at offset.
int temp_file(const std::string& content, off_t offset) {
  char path[] = "/tmp/vn_provider_file_XXXXXX";
  int fd = mkstemp(path);
  // The name goes at once while the descriptor keeps the file alive, so nothing is left in /tmp
  // once the last descriptor is closed, even if a test fails.
  unlink(path);
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return -1;
  // Writing left the position at the end. The file reply starts from the current position, so it
  // has to be set here.
  lseek(fd, offset, SEEK_SET);
  return fd;
}
}  // namespace

TEST(FileReplies, FileIsSentFromItsPositionAndResetWhenItEndsEarly) {
  std::string alphabet;
  // Neighbouring bytes differ, so a reply that starts a few bytes off does not compare equal.
  for (int i = 0; i < 5000; i++) alphabet += static_cast<char>('a' + i % 26);
  struct Case {
    off_t offset;
    int64_t length;
    bool complete;
  } cases[] = {{100, 4000, true}, {0, 5000, true}, {4990, 100, false}};
  for (const Case& c : cases) {
    int fd = temp_file(alphabet, c.offset);
    ASSERT_GE(fd, 0);
    Served s;
    int32_t id;
    vh_request* r = s.get(&id);
    // Accepted even when the file is too short: at 4,990 only 10 of the 100 promised bytes exist,
    // and that comes out during sending. The descriptor belongs to the call from here on, so the
    // test does not close it.
    EXPECT_EQ(vnh_respond_file(r, 200, nullptr, fd, c.length), 0);
    vnh_request_free(r);
    ASSERT_TRUE(s.done(id));
    if (c.complete) {
      EXPECT_EQ(s.client.streams[id].body, alphabet.substr(static_cast<size_t>(c.offset), c.length));
    } else {
      // Fewer bytes than promised cannot be made good, so the stream has to be reset. The test
      // leaves the error code open.
      EXPECT_NE(s.client.streams[id].reset, h2test::kNoReset) << "the file ended early";
    }
  }
}

TEST(FileReplies, NonRegularFilesAndNegativeLengthsAreRefusedAndClosed) {
  Served s;
  s.client.get("/");
  vh_request* r = s.accept();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(vnh_respond_file(r, 200, nullptr, p[0], 10), -1);
  // F_GETFD fails on a descriptor that is no longer open, which shows that the call closed it
  // although it returned -1. Callers must therefore not close it again.
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1) << "closed";
  close(p[1]);
  int fd = temp_file("x", 0);
  EXPECT_EQ(vnh_respond_file(r, 200, nullptr, fd, -1), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
  fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(vnh_respond_file(r, 200, "bad name: x", fd, 0), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed also when the reply is refused";
  vnh_request_free(r);
}

// ---- Replies answered in a batch --------------------------------------------

// Requests that arrive together and are answered one after another: over TLS
// the last answer may carry the earlier ones that still wait for the worker,
// or leave them all to it when one is a kind only the worker writes.
// Whichever thread writes them, every reply arrives whole, each on its own
// stream.
TEST(BatchReplies, EveryReplyOfABatchArrivesWholeWhicheverThreadWritesIt) {
  enum Kind { kMemory, kHead, kNoBody, kFile, kLarge };
  const std::vector<std::vector<Kind>> batches = {
      {kMemory, kMemory, kMemory, kMemory},
      {kHead, kNoBody, kMemory},
      {kMemory, kFile, kMemory},   // a file reply is the worker's
      {kLarge, kMemory, kMemory},  // as is one too large for one write
  };
  // More than a 65,535-byte window holds, so this reply cannot leave in one go.
  const std::string large(70000, 'L');
  const std::string file_text = "file reply";
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "cleartext");
    Listener listener(over(tls));
    ASSERT_NE(listener.l, nullptr) << listener.message;
    Client client;
    ASSERT_TRUE(client.connect(listener.port(), tls ? pki.ca : ""));
    // Timing decides which thread writes a batch, so the batches are repeated on one connection to
    // meet more of the possible orders.
    for (int round = 0; round < 5; round++) {
      for (const auto& kinds : batches) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", batch of " << kinds.size());
        std::vector<int32_t> ids;
        for (size_t i = 0; i < kinds.size(); i++)
          ids.push_back(client.get("/" + std::to_string(i), kinds[i] == kHead ? "HEAD" : "GET"));
        std::vector<std::string> expected(kinds.size());
        for (size_t n = 0; n < kinds.size(); n++) {
          vn_http_listener_request req;
          vh_request* r = h2test::accept_one(client, listener.l, &req);
          ASSERT_NE(r, nullptr);
          // The path carries the index within the batch, so a reply is matched to its request
          // whatever order the requests are accepted in.
          const size_t i = strtoul(req.path + 1, nullptr, 10);
          ASSERT_LT(i, kinds.size());
          const std::string body = kinds[i] == kLarge ? large : "reply " + std::to_string(i);
          if (kinds[i] == kFile) {
            int fd = temp_file(file_text, 0);
            ASSERT_EQ(vnh_respond_file(r, 200, nullptr, fd, static_cast<int64_t>(file_text.size())), 0);
          } else if (kinds[i] == kNoBody) {
            ASSERT_EQ(vnh_respond(r, 204, nullptr, nullptr, 0), 0);
          } else {
            // HEAD requests come this way too and are given a body, which the client must not
            // receive; hence the empty expectation below.
            ASSERT_EQ(vnh_respond(r, 200, nullptr, body.data(), static_cast<int64_t>(body.size())), 0);
          }
          // Freed before the client is known to have the reply, so an answer still waiting to be
          // written must outlive its request handle.
          vnh_request_free(r);
          expected[i] = kinds[i] == kFile ? file_text : kinds[i] == kHead || kinds[i] == kNoBody ? "" : body;
        }
        // Waits for the whole batch before checking, so that replies may finish in any order.
        ASSERT_TRUE(client.pump([&] {
          for (int32_t id : ids)
            if (!client.streams[id].closed) return false;
          return true;
        }));
        for (size_t i = 0; i < ids.size(); i++) {
          const auto& st = client.streams[ids[i]];
          EXPECT_EQ(st.status, kinds[i] == kNoBody ? 204 : 200) << i;
          EXPECT_EQ(st.body, expected[i]) << i;
          EXPECT_EQ(st.reset, h2test::kNoReset) << i;
        }
      }
    }
  }
}
