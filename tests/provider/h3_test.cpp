// vn-sanitize: address thread
// HTTP/3 on the wire against a listener in this process, with the QUIC
// layer's client role and nghttp3 as the peer: replies and their fields,
// streamed and file replies, streamed uploads read no faster than the
// application reads, resets of single streams, waiting requests, evicted
// connections, the deadlines and the drain at close.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "h3_client.h"
#include "support/test_pki.h"

using h2test::Listener;
using h2test::ListenerSettings;

namespace {

// Settings for a listener that buffers request bodies and speaks QUIC alone, unless a test asks
// otherwise. The chain and key come from the shared test PKI, so a client that connects with that
// PKI's ca can verify the listener.
ListenerSettings quic(uint32_t mode = VH_BUFFERED, uint64_t protocols = VH_QUIC) {
  const auto& pki = vn_test::test_pki();
  ListenerSettings s;
  s.mode = mode;
  s.protocols = protocols;
  s.chain = pki.chain;
  s.key = pki.key;
  return s;
}

// The four pseudo-header fields of an HTTP/3 request, for tests that need another method than GET
// or a body.
h3test::Fields request_fields(const std::string& method, const std::string& path) {
  return {{":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
}

// A listener and one client connected to it. The listener is declared first because the client
// needs its port, and members are destroyed in reverse, so the client goes first. The constructor
// uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does not
// allow. The handshake need not be over when it returns: the later pumps carry it on.
struct Served {
  explicit Served(const ListenerSettings& settings = quic()) : listener(settings) {
    EXPECT_NE(listener.l, nullptr) << listener.message;
    EXPECT_TRUE(client.connect(listener.port(), vn_test::test_pki().ca));
  }
  Listener listener;
  h3test::Client client;

  // Polls vnh_accept from inside the client's pump, since the request only leaves the client while
  // its connection is being turned. Null means the pump gave up. Without out, the details go to a
  // local that ends with the call and just the request handle survives; the caller releases it
  // with vnh_request_free.
  vh_request* accept(vn_http_listener_request* out = nullptr) {
    vn_http_listener_request local;
    vn_http_listener_request* req = out != nullptr ? out : &local;
    if (!client.pump([&] { return vnh_accept(listener.l, req) == 1; })) return nullptr;
    return static_cast<vh_request*>(req->request);
  }
  // Sets *id before waiting, so it names the new stream even when null comes back. The handle is
  // simply the next request the listener yields, so no earlier one may still be waiting to be
  // accepted.
  vh_request* get(int64_t* id) {
    *id = client.get("/");
    return accept();
  }
  // True for a reset as well as for a complete reply, so a test that cares which it was must check
  // ended or reset afterwards.
  bool done(int64_t id) {
    return client.pump([&] { return client.streams[id].ended || client.streams[id].reset; });
  }
};

// mkstemp writes the chosen name over the X's, which is why path is a writable array. The caller
// unlinks the file.
std::string temp_file(const std::string& bytes) {
  char path[] = "/tmp/vn-h3-file-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return path;
}

}  // namespace

TEST(Http3, RepliesCarryTheirBodiesAndLengthsAndNoAltSvc) {
  // HEAD is answered like the others, yet its body must not reach the client, while content-length
  // still gives the size of the reply.
  struct Case {
    const char* method;
    std::string body;
    bool data_expected;
  } cases[] = {{"GET", "", true}, {"POST", "posted bytes", true}, {"HEAD", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Both protocols on the listener: HTTP/3 replies still carry no alt-svc.
    Served s(quic(VH_BUFFERED, VH_TLS | VH_QUIC));
    int64_t id = s.client.request(request_fields(c.method, "/x"), c.body);
    vn_http_listener_request req;
    vh_request* r = s.accept(&req);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(req.protocol, 3);
    // An empty body may come as a null pointer, from which a std::string must not be built, hence
    // the "" in its place.
    EXPECT_EQ(std::string(req.body ? static_cast<const char*>(req.body) : "", static_cast<size_t>(req.body_length)),
              c.body);
    // Six bytes for GET and HEAD, and 6 + 12 = 18 for POST, which is what content-length must say
    // below.
    const std::string reply = "reply:" + c.body;
    EXPECT_EQ(vnh_respond(r, 200, "X-Kind: test", reply.data(), static_cast<int64_t>(reply.size())), 0);
    vnh_request_free(r);
    ASSERT_TRUE(s.done(id));
    const auto& st = s.client.streams[id];
    EXPECT_TRUE(st.ended);
    EXPECT_EQ(st.status, 200);
    // The whole field list is compared, so an alt-svc or any other extra field would fail here.
    // X-Kind arrives in lower case, as HTTP/3 requires of field names.
    EXPECT_EQ(st.headers, "content-length: " + std::to_string(reply.size()) + "\nx-kind: test\n");
    EXPECT_EQ(st.body, c.data_expected ? reply : "");
  }
}

TEST(Http3, RepliesLargerThanTheSendBufferKeepMovingAfterTheRequestEnded) {
  // The request side is finished, so the stream is never read again: its
  // reply, blocked on the full send buffer, must still be resumed.
  Served s;
  int64_t id;
  vh_request* r = s.get(&id);
  ASSERT_NE(r, nullptr);
  std::string big;
  // Running numbers ("0.1.2.") rather than one repeated byte, so that a lost, doubled or misplaced
  // piece of the 2 MiB changes the text.
  for (int i = 0; big.size() < (2u << 20); i++) big += std::to_string(i) + ".";
  ASSERT_EQ(vnh_respond(r, 200, nullptr, big.data(), static_cast<int64_t>(big.size())), 0);
  vnh_request_free(r);
  ASSERT_TRUE(s.done(id));
  EXPECT_TRUE(s.client.streams[id].ended);
  // Compared inside EXPECT_TRUE so that a failure prints the size received, not two bodies of 2
  // MiB.
  EXPECT_TRUE(s.client.streams[id].body == big) << s.client.streams[id].body.size();
}

TEST(Http3, AltSvcNamesThePortOnHttp2RepliesOfListenersWithBoth) {
  // The second pass, with TLS alone, is the counter-check: the field must be absent when there is
  // no HTTP/3 to point to.
  for (uint64_t protocols : {uint64_t{VH_TLS | VH_QUIC}, uint64_t{VH_TLS}}) {
    Listener listener(quic(VH_BUFFERED, protocols));
    h2test::Client c;
    ASSERT_TRUE(c.connect(listener.port(), vn_test::test_pki().ca));
    int32_t id = c.get("/");
    vh_request* r = h2test::accept_one(c, listener.l);
    ASSERT_NE(r, nullptr);
    vnh_respond(r, 200, nullptr, nullptr, 0);
    vnh_request_free(r);
    ASSERT_TRUE(c.pump([&] { return c.streams[id].closed; }));
    // For port 4433 this is alt-svc: h3=":4433"; ma=300. With no host before the colon, the client
    // stays on the same host; ma is the lifetime in seconds.
    const std::string alt_svc = "alt-svc: h3=\":" + std::to_string(listener.port()) + "\"; ma=300\n";
    // One check serves both passes: the field's presence must equal whether both protocols were
    // on.
    EXPECT_EQ(c.streams[id].headers.find(alt_svc) != std::string::npos, protocols == (VH_TLS | VH_QUIC))
        << protocols << ": " << c.streams[id].headers;
  }
}

TEST(Http3, StreamedRepliesWaitForEachChunksAcknowledgement) {
  Served s;
  int64_t id;
  vh_request* r = s.get(&id);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(vnh_stream_begin(r, 200, nullptr, -1), 0);
  // The client reads nothing at first: its window and the QUIC send buffer
  // fill, and a chunk then waits for its acknowledgement.
  s.client.paused.insert(id);
  std::string sent;
  int waits = 0;
  for (int i = 0; i < 40; i++) {
    const std::string chunk(kChunk, static_cast<char>('a' + i % 26));
    int64_t rc;
    // -11 means the chunk was not taken. The client is then let read again and pumped until the
    // stream's socket turns readable, and the same chunk is offered once more; sent grows only
    // after it was accepted, so it stays equal to what the client should get.
    while ((rc = vnh_stream_write(r, chunk.data(), static_cast<int64_t>(chunk.size()))) == -11) {
      waits++;
      s.client.paused.clear();
      ASSERT_TRUE(s.client.pump([&] { return h2test::readable(vnh_stream_socket(r)); }));
    }
    ASSERT_EQ(rc, static_cast<int64_t>(chunk.size()));
    sent += chunk;
  }
  // Without a single refusal the window never filled, and the test would have shown nothing about
  // waiting.
  EXPECT_GT(waits, 0);
  // The last chunk needs its acknowledgement too before the reply is finished.
  ASSERT_TRUE(s.client.pump([&] { return h2test::readable(vnh_stream_socket(r)); }));
  ASSERT_EQ(vnh_stream_finish(r), 0);
  vnh_request_free(r);
  ASSERT_TRUE(s.done(id));
  EXPECT_TRUE(s.client.streams[id].ended);
  EXPECT_EQ(s.client.streams[id].headers, "") << "no length was declared";
  EXPECT_TRUE(s.client.streams[id].body == sent);
}

TEST(Http3, AnAbortedStreamedReplyIsResetAsCancelled) {
  Served s;
  int64_t id;
  vh_request* r = s.get(&id);
  ASSERT_NE(r, nullptr);
  // 100 bytes are declared and 4 written, so the reply is plainly incomplete when it is aborted.
  ASSERT_EQ(vnh_stream_begin(r, 200, nullptr, 100), 0);
  ASSERT_EQ(vnh_stream_write(r, "part", 4), 4);
  ASSERT_EQ(vnh_stream_abort(r), 0);
  ASSERT_TRUE(s.done(id));
  EXPECT_TRUE(s.client.streams[id].reset);
  EXPECT_EQ(s.client.streams[id].reset_code, 0x10cu);
  // The handle outlives the abort: writes on it fail with -1 until it is freed.
  EXPECT_EQ(vnh_stream_write(r, "more", 4), -1);
  vnh_request_free(r);
  // The connection serves on.
  vh_request* next = s.get(&id);
  ASSERT_NE(next, nullptr);
  vnh_respond(next, 200, nullptr, "ok", 2);
  vnh_request_free(next);
  ASSERT_TRUE(s.done(id));
  EXPECT_EQ(s.client.streams[id].body, "ok");
}

TEST(Http3, FileRepliesArriveWholeAndAShortFileDropsTheConnection) {
  std::string content;
  for (int i = 0; content.size() < 100000; i++) content += std::to_string(i) + ";";
  const std::string path = temp_file(content);
  {
    Served s;
    int64_t id;
    vh_request* r = s.get(&id);
    ASSERT_NE(r, nullptr);
    // The descriptor is handed over with the call; the test keeps no copy and does not close it.
    ASSERT_EQ(vnh_respond_file(r, 200, nullptr, open(path.c_str(), O_RDONLY | O_CLOEXEC),
                               static_cast<int64_t>(content.size())),
              0);
    vnh_request_free(r);
    ASSERT_TRUE(s.done(id));
    EXPECT_TRUE(s.client.streams[id].ended);
    EXPECT_TRUE(s.client.streams[id].body == content);
  }
  {
    Served s;
    int64_t id;
    vh_request* r = s.get(&id);
    ASSERT_NE(r, nullptr);
    // One byte more is promised than the file holds, so the declared length can never be met. The
    // stream must not end normally, or the client could take the short body for the whole.
    ASSERT_EQ(vnh_respond_file(r, 200, nullptr, open(path.c_str(), O_RDONLY | O_CLOEXEC),
                               static_cast<int64_t>(content.size()) + 1),
              0);
    vnh_request_free(r);
    EXPECT_TRUE(s.client.pump([&] { return s.client.closed; }));
    EXPECT_FALSE(s.client.streams[id].ended);
  }
  unlink(path.c_str());
}

TEST(Http3, StreamedUploadsAreReadNoFasterThanTheApplicationReads) {
  Served s(quic(VH_STREAMING));
  std::string body;
  for (int i = 0; body.size() < 1000000; i++) body += std::to_string(i) + ",";
  int64_t id = s.client.request(request_fields("POST", "/up"), body);
  vn_http_listener_request req;
  vh_request* r = s.accept(&req);
  ASSERT_NE(r, nullptr);
  // In streaming mode the request is handed out while its body is still arriving, and -1 stands
  // for a length not yet known.
  EXPECT_EQ(req.body_length, -1);
  std::string got;
  size_t most = 0;
  int64_t rc = -11;
  ASSERT_TRUE(s.client.pump(
      [&] {
        // Each evaluation takes at most 4,000 bytes, so the body of 1,000,000 needs at least 250
        // of them. A worker that ignored the window would run far ahead of this reader.
        char buf[4000];
        rc = vnh_input_read(r, buf, sizeof buf);
        if (rc > 0) got.append(buf, static_cast<size_t>(rc));
        // The listener's own thread also changes the body's length, so it is read under the lock.
        // The guard comes after vnh_input_read, which is thereby called without the lock held.
        vnp_lock_guard g(&s.listener.l->lock);
        most = std::max(most, r->body.length);
        // 0 is the end of the body and a negative value other than -11 a failure; -11 just means
        // nothing is there yet, so pumping goes on.
        return rc == 0 || (rc < 0 && rc != -11);
      },
      60000));
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(got == body) << got.size();
  EXPECT_LE(most, kBlockLimit) << "the worker never read past the window";
  vnh_respond(r, 200, nullptr, nullptr, 0);
  vnh_request_free(r);
  ASSERT_TRUE(s.done(id));
}

TEST(Http3, AResetStreamLeavesTheConnectionsOtherStreamsServed) {
  // Reset after nghttp3 has seen the request, and reset before it saw a byte.
  for (bool seen : {true, false}) {
    SCOPED_TRACE(seen ? "seen" : "unseen");
    Served s(quic(VH_STREAMING));
    int64_t first = -1;
    vh_request* held = nullptr;
    if (seen) {
      // A body still coming: the reset fails the server's read of it.
      first = s.client.request(request_fields("POST", "/held"), "part", false);
      held = s.accept();
      ASSERT_NE(held, nullptr);
      s.client.reset(first, 0x10c);
    } else {
      // A stream can be opened only after the handshake. This one is opened on the QUIC connection
      // directly, past the client's HTTP/3 layer, and reset with nothing written, so the test
      // frees it itself.
      ASSERT_TRUE(s.client.pump([&] { return vq_conn_handshake_done(s.client.conn()); }));
      vq_stream* raw = vq_stream_open(s.client.conn(), false);
      ASSERT_NE(raw, nullptr);
      vq_stream_reset(raw, 0x10c);
      vq_stream_free(raw);
    }
    int64_t id;
    vh_request* r = s.get(&id);
    ASSERT_NE(r, nullptr);
    vnh_respond(r, 200, nullptr, "still served", 12);
    vnh_request_free(r);
    ASSERT_TRUE(s.done(id));
    EXPECT_EQ(s.client.streams[id].body, "still served");
    EXPECT_FALSE(s.client.closed);
    if (held != nullptr) {
      // The reset stream's request is gone: answering it fails.
      EXPECT_TRUE(s.client.pump([&] { return vnh_respond(held, 200, nullptr, nullptr, 0) == -1; }));
      vnh_request_free(held);
    }
  }
}

TEST(Http3, RequestsBeyondTheSlotsWaitAndOneConnectionHoldsAtMostHalf) {
  Served s;
  std::vector<int64_t> ids;
  // Of these 40 requests, 32 are accepted and held unanswered below, which leaves 8 waiting.
  for (int i = 0; i < 40; i++) ids.push_back(s.client.get("/first"));
  std::vector<vh_request*> held;
  for (int i = 0; i < 32; i++) {
    vh_request* r = s.accept();
    ASSERT_NE(r, nullptr) << i;
    held.push_back(r);
  }
  // The first connection holds its half; a second one is served beside it.
  h3test::Client other;
  ASSERT_TRUE(other.connect(s.listener.port(), vn_test::test_pki().ca));
  const int64_t id = other.get("/other");
  vn_http_listener_request req;
  // Pumped through other, because accept() would turn just the first client. The path then proves
  // that this is not one of the 8 waiting requests.
  ASSERT_TRUE(other.pump([&] { return vnh_accept(s.listener.l, &req) == 1; }));
  EXPECT_STREQ(req.path, "/other");
  vnh_respond(static_cast<vh_request*>(req.request), 200, nullptr, nullptr, 0);
  vnh_request_free(static_cast<vh_request*>(req.request));
  ASSERT_TRUE(other.pump([&] { return other.streams[id].ended || other.streams[id].reset; }));
  EXPECT_EQ(other.streams[id].status, 200);
  // A slot freed lets the first connection's waiting requests in: none was rejected.
  for (vh_request* r : held) vnh_request_free(r);
  held.clear();
  for (int i = 32; i < 40; i++) {
    vh_request* r = s.accept();
    ASSERT_NE(r, nullptr) << i;
    vnh_request_free(r);
  }
  // Requests freed without an answer may still end in a reset; what must not appear is 0x10b,
  // HTTP/3's code for a rejected request.
  for (int64_t i : ids) EXPECT_FALSE(s.client.streams[i].reset && s.client.streams[i].reset_code == 0x10bu);
}

TEST(Http3, AnUnendedUploadGets408AndTheClientIsAskedToStop) {
  ListenerSettings settings = quic();
  settings.timeout_ms = 1000;  // past the handshake under load
  Served s(settings);
  // The final false leaves the body open. The test never accepts the request: the listener has to
  // answer by itself at the deadline.
  const int64_t id = s.client.request(request_fields("POST", "/"), "part of it", false);
  ASSERT_TRUE(s.done(id));
  EXPECT_EQ(s.client.streams[id].status, 408);
  EXPECT_TRUE(s.client.streams[id].ended);
}

TEST(Http3, The65thConnectionEvictsTheOldestThatNeverSentARequest) {
  Listener listener(quic());
  std::vector<std::unique_ptr<h3test::Client>> clients;
  for (int i = 0; i < 64; i++) {
    clients.push_back(std::make_unique<h3test::Client>());
    h3test::Client& c = *clients.back();
    ASSERT_TRUE(c.connect(listener.port(), vn_test::test_pki().ca));
    // Each handshake is completed before the next client starts, so the connections' ages follow
    // the vector's order and clients[0] is the oldest. None of them sends a request.
    ASSERT_TRUE(c.pump([&] { return vq_conn_handshake_done(c.conn()); })) << i;
  }
  h3test::Client last;
  ASSERT_TRUE(last.connect(listener.port(), vn_test::test_pki().ca));
  const int64_t id = last.get("/");
  vn_http_listener_request req;
  ASSERT_TRUE(last.pump([&] { return vnh_accept(listener.l, &req) == 1; }));
  vnh_respond(static_cast<vh_request*>(req.request), 200, nullptr, nullptr, 0);
  vnh_request_free(static_cast<vh_request*>(req.request));
  ASSERT_TRUE(last.pump([&] { return last.streams[id].ended; }));
  EXPECT_EQ(last.streams[id].status, 200);
  // This client has not been turned since its handshake, so it learns of its eviction only in this
  // pump.
  EXPECT_TRUE(clients[0]->pump([&] { return clients[0]->closed; }));
}

TEST(Http3, AHandshakeThatDoesNotFinishIsDroppedAtItsDeadline) {
  ListenerSettings settings = quic();
  settings.timeout_ms = 200;
  Listener listener(settings);
  h3test::Client c;
  ASSERT_TRUE(c.connect(listener.port(), vn_test::test_pki().ca));
  // One flight out, then the client only listens: it never sends its
  // Finished, so the server's handshake never ends.
  ASSERT_EQ(vq_conn_process(c.conn()), 0);
  const int fd = c.conn()->socket;
  // Starts at a value other than the expected 0, so a code that was never filled in cannot pass.
  uint64_t code = 1;
  bool application = true;
  // Datagrams are received and fed in by hand because vq_conn_process, and so pump, would also
  // send the client's next flight and complete the handshake.
  while (!vq_conn_close_info(c.conn(), &code, &application)) {
    ASSERT_TRUE(h2test::readable(fd, 20000));
    unsigned char datagram[65536];
    int64_t n = vh_datagram_recv(fd, datagram, sizeof datagram, nullptr);
    if (n > 0) vq_conn_receive(c.conn(), datagram, static_cast<size_t>(n));
  }
  EXPECT_EQ(code, 0u) << "the server's one CONNECTION_CLOSE";
}

TEST(Http3, CloseAnswersUnansweredRequestsAndEndsIdleConnectionsByTheDrain) {
  Served s;
  int64_t id;
  vh_request* r = s.get(&id);
  ASSERT_NE(r, nullptr);
  // Closing runs on its own thread, since this one must keep turning the client for the 503 and
  // the close to arrive.
  std::thread closer([&] { s.listener.close(); });
  // Must stay an EXPECT: an ASSERT would return before the join, and destroying a joinable
  // std::thread terminates the program.
  EXPECT_TRUE(s.client.pump([&] { return s.client.closed; }));
  closer.join();
  EXPECT_EQ(s.client.streams[id].status, 503);
  // The handle is still valid after the close, but an answer comes too late and fails; it must be
  // freed all the same.
  EXPECT_EQ(vnh_respond(r, 200, nullptr, nullptr, 0), -1);
  vnh_request_free(r);
}
