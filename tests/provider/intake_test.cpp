// vn-sanitize: address thread
// Request intake called directly, as the worker's callbacks call it: field
// checks and the statuses they give, publishing, the hand-over record,
// streamed bodies and the references that free a request.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fixture.h"

using h2test::Fields;
using h2test::Listener;
using h2test::ListenerSettings;

namespace {

// A connection of our own beside the worker's: the worker never sees it.
struct Intake {
  // The peer gets protocol 2 and socket -1, so there is no descriptor behind it. Tests drive it
  // only through direct calls on the test's own thread.
  explicit Intake(const ListenerSettings& settings = {}) : listener(settings) {
    peer.listener = listener.l;
    peer.protocol = 2;
    peer.socket = -1;
  }
  // Two holders are let go here. vh_forget drops the connection's hold on each stream still
  // listed, and must take the head off peer.requests or the loop would not end. Then requests
  // still queued are accepted and freed as the application would.
  ~Intake() {
    while (peer.requests != nullptr) vh_forget(&peer, peer.requests->stream_id);
    vn_http_listener_request req;
    while (vnh_accept(listener.l, &req) == 1) vnh_request_free(static_cast<vh_request*>(req.request));
  }

  // Passes the fields in the order given, as headers rather than trailers. The request is neither
  // ended nor published here, so a caller goes on with vh_input_end, or with vh_publish for a
  // streamed body.
  vh_request* start(const Fields& fields, int64_t id = 1) {
    vh_request* r = vh_request_new(&peer, id);
    for (const auto& f : fields) vh_header(r, f.first.data(), f.first.size(), f.second.data(), f.second.size(), false);
    return r;
  }
  // Drops vh_body's result; tests that care whether bytes were kept (1) or consumed at once (0)
  // call vh_body themselves.
  void body(vh_request* r, const std::string& bytes) {
    vh_body(r, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }

  // Members go in reverse order, after the destructor's body has run, so the listener outlives the
  // peer that points at it.
  Listener listener;
  // The braces leave no member indeterminate, requests included, which the destructor reads even
  // when a test started nothing.
  vh_peer peer{};
};

Fields get(const std::string& path = "/") {
  return {{":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "example.test"}};
}

// Takes f by value, so the caller's list stays as it was. Additions go to the end, which means a
// repeated name arrives after the first one, as the cases for a second :path need.
Fields with(Fields f, const Fields& more) {
  f.insert(f.end(), more.begin(), more.end());
  return f;
}

// Written as a block line, "x-a: " plus this value plus a newline takes 3 + 2 + 65530 + 1 = 65536
// bytes. One such field sits at the limit and a short second field goes past it.
const std::string kBig(65530, 'v');

// The scheme is a parameter because a cleartext connection accepts "http" and answers 400 to
// "https".
Fields websocket(const std::string& scheme) {
  return {{":method", "CONNECT"},
          {":protocol", "websocket"},
          {":scheme", scheme},
          {":path", "/chat"},
          {":authority", "example.test"}};
}

}  // namespace

// Each case feeds one request through fields, body, trailers and end, then looks either at the
// queue or at the status stored in the reply. The stored status belongs to the first fault met: a
// bad content-length followed by an oversized header block stays 400 and does not turn into 431.
TEST(Intake, FieldsGiveTheStatusOfTheirFirstFault) {
  // The long values put the fault in different lanes of an eight-byte word: the CR is at index 8
  // (second word, lane 0), the LF at 15 (second word, lane 7) and the NUL at 22 (third word, lane
  // 6). The case of neighbouring byte values guards against a word test that flags too much.
  struct Case {
    const char* what;
    uint32_t mode;
    Fields fields;
    // Left empty, vh_body is not called at all.
    std::string body;
    // Sent after the body and before the end of input, flagged as trailers, so they fill a block
    // with a limit of its own.
    Fields trailers;
    int status;  // 0: published for the application
  } cases[] = {
      {"plain GET", VH_BUFFERED, get(), "", {}, 0},
      {"unknown pseudo-field ignored", VH_BUFFERED, with(get(), {{":foo", "x"}}), "", {}, 0},
      {"repeated :path", VH_BUFFERED, with(get(), {{":path", "/b"}}), "", {}, 400},
      {"no :path", VH_BUFFERED, {{":method", "GET"}}, "", {}, 400},
      {"no :method", VH_BUFFERED, {{":path", "/"}}, "", {}, 400},
      {":path over 65536 bytes", VH_BUFFERED, {{":method", "GET"}, {":path", std::string(65537, 'p')}}, "", {}, 400},
      {"CR in a value", VH_BUFFERED, with(get(), {{"x-a", "b\rc"}}), "", {}, 400},
      {"LF in a value", VH_BUFFERED, with(get(), {{"x-a", "b\nc"}}), "", {}, 400},
      {"NUL in a value", VH_BUFFERED, with(get(), {{"x-a", std::string("b\0c", 3)}}), "", {}, 400},
      // Long values are looked at eight bytes at a time: a fault in any lane of a word.
      {"CR in a long value",
       VH_BUFFERED,
       with(get(), {{"x-a", std::string(8, 'v') + "\r" + std::string(20, 'v')}}),
       "",
       {},
       400},
      {"LF in a long value",
       VH_BUFFERED,
       with(get(), {{"x-a", std::string(15, 'v') + "\n" + std::string(8, 'v')}}),
       "",
       {},
       400},
      {"NUL in a long value",
       VH_BUFFERED,
       with(get(), {{"x-a", std::string(22, 'v') + std::string(1, '\0') + "vv"}}),
       "",
       {},
       400},
      {"long value of bytes beside CR, LF and NUL",
       VH_BUFFERED,
       with(get(), {{"x-a", "\x0b\x0c\x0e\x0f\x09\x01\x8d\x8a\x80\xff\t !~ab"}}),
       "",
       {},
       0},
      {"content-length 5a", VH_BUFFERED, with(get(), {{"content-length", "5a"}}), "", {}, 400},
      {"empty content-length", VH_BUFFERED, with(get(), {{"content-length", ""}}), "", {}, 400},
      {"content-length over the limit", VH_BUFFERED, with(get(), {{"content-length", "11"}}), "", {}, 413},
      {"content-length of 30 digits",
       VH_BUFFERED,
       with(get(), {{"content-length", std::string(30, '9')}}),
       "",
       {},
       413},
      {"content-length twice alike",
       VH_BUFFERED,
       with(get(), {{"content-length", "3"}, {"content-length", "3"}}),
       "abc",
       {},
       0},
      {"content-length twice unlike",
       VH_BUFFERED,
       with(get(), {{"content-length", "3"}, {"content-length", "4"}}),
       "abc",
       {},
       400},
      {"body shorter than declared", VH_BUFFERED, with(get(), {{"content-length", "5"}}), "abcd", {}, 400},
      {"body longer than declared", VH_BUFFERED, with(get(), {{"content-length", "3"}}), "abcd", {}, 400},
      {"body at the limit", VH_BUFFERED, get(), std::string(10, 'b'), {}, 0},
      {"body over the limit", VH_BUFFERED, get(), std::string(11, 'b'), {}, 413},
      {"header block over 65536 bytes", VH_BUFFERED, with(get(), {{"x-a", kBig}, {"x-b", "12345678"}}), "", {}, 431},
      {"first fault stays",
       VH_BUFFERED,
       with(get(), {{"content-length", "x"}, {"x-a", kBig}, {"x-b", "1234"}}),
       "",
       {},
       400},
      {"trailer block over 65536 bytes", VH_BUFFERED, get(), "", {{"x-a", kBig}, {"x-b", "12345678"}}, 431},
      {"CONNECT on a buffered listener", VH_BUFFERED, websocket("http"), "", {}, 405},
      {"WebSocket CONNECT on a streaming listener", VH_STREAMING, websocket("http"), "", {}, 405},
      {"WebSocket CONNECT over cleartext", VH_WEBSOCKET, websocket("http"), "", {}, 0},
      {"WebSocket CONNECT claiming https on cleartext", VH_WEBSOCKET, websocket("https"), "", {}, 400},
      {"WebSocket CONNECT with a content-length",
       VH_WEBSOCKET,
       with(websocket("http"), {{"content-length", "0"}}),
       "",
       {},
       400},
      {"CONNECT for another protocol",
       VH_WEBSOCKET,
       {{":method", "CONNECT"}, {":protocol", "chat"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}},
       "",
       {},
       405},
      {"WebSocket CONNECT without authority",
       VH_WEBSOCKET,
       {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "http"}, {":path", "/"}},
       "",
       {},
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListenerSettings settings;
    settings.mode = c.mode;
    // Ten bytes let short strings test both sides: a body of 10 passes and 11 gives 413. A
    // declared length of 11 gives 413 without a single body byte, and 30 nines must do so too
    // instead of wrapping to a small number.
    settings.body_limit = 10;
    // A new listener and peer for every case, so nothing queued or counted by one case reaches the
    // next.
    Intake in(settings);
    vh_request* r = in.start(c.fields);
    ASSERT_NE(r, nullptr);
    if (!c.body.empty()) in.body(r, c.body);
    for (const auto& t : c.trailers)
      vh_header(r, t.first.data(), t.first.size(), t.second.data(), t.second.size(), true);
    // The end of input publishes a sound request. It is also where a body shorter than declared
    // shows up: 4 bytes against 5 is no fault until no more can come.
    vh_input_end(r);
    vn_http_listener_request req;
    if (c.status == 0) {
      EXPECT_EQ(vnh_accept(in.listener.l, &req), 1);
      // The only published case in VH_WEBSOCKET mode is a WebSocket CONNECT, so the mode alone
      // gives the expected answer.
      EXPECT_EQ(vnh_is_websocket(r), c.mode == VH_WEBSOCKET ? 1 : 0);
      vnh_request_free(r);
    } else {
      // Reading r is fine here, since the connection holds it until the destructor forgets the
      // stream.
      EXPECT_EQ(r->reply.status, c.status);
      EXPECT_EQ(vnh_accept(in.listener.l, &req), 0) << "an answered request is not handed over";
    }
  }
}

// The :authority field wins over host when both are present. With neither, the text is empty and
// not null, which EXPECT_STREQ tells apart.
TEST(Intake, AuthorityComesFromTheFieldOrFromHost) {
  struct Case {
    Fields fields;
    const char* authority;
  } cases[] = {
      {{{":method", "GET"}, {":path", "/"}, {":authority", "a.test"}, {"host", "b.test"}}, "a.test"},
      {{{":method", "GET"}, {":path", "/"}, {"host", "b.test"}}, "b.test"},
      {{{":method", "GET"}, {":path", "/"}}, ""},
  };
  for (const Case& c : cases) {
    Intake in;
    vh_request* r = in.start(c.fields);
    vh_input_end(r);
    vn_http_listener_request req;
    ASSERT_EQ(vnh_accept(in.listener.l, &req), 1);
    EXPECT_STREQ(req.authority, c.authority);
    vnh_request_free(r);
  }
}

TEST(Intake, AcceptedRecordCarriesTextsBlocksAndBody) {
  Intake in;
  vh_request* r = in.start(with(get("/p?q"), {{"x-one", "1"}, {"content-length", "3"}}));
  in.body(r, "abc");
  // The last argument marks a trailer: the field must land in trailer_block and leave header_block
  // alone.
  vh_header(r, "x-sum", 5, "9", 1, true);
  vh_input_end(r);
  EXPECT_TRUE(h2test::readable(vnh_socket(in.listener.l))) << "ready socket signals a queued request";
  vn_http_listener_request req;
  ASSERT_EQ(vnh_accept(in.listener.l, &req), 1);
  EXPECT_FALSE(h2test::readable(vnh_socket(in.listener.l))) << "drained once the queue is empty";
  EXPECT_EQ(req.request, r);
  EXPECT_EQ(req.protocol, 2);
  EXPECT_STREQ(req.method, "GET");
  EXPECT_STREQ(req.path, "/p?q");
  EXPECT_STREQ(req.authority, "example.test");
  // Pseudo-fields have their own texts and stay out of the block. The others keep their order,
  // each as name, colon, space, value and newline, content-length included.
  EXPECT_STREQ(req.header_block, "x-one: 1\ncontent-length: 3\n");
  EXPECT_STREQ(req.trailer_block, "x-sum: 9\n");
  // Stops the test on a wrong length, because the next check reads three bytes from req.body.
  ASSERT_EQ(req.body_length, 3);
  EXPECT_EQ(std::string(static_cast<const char*>(req.body), 3), "abc");
  EXPECT_EQ(vnh_accept(in.listener.l, &req), 0);
  vnh_request_free(r);
}

// The worker decides its turn's signal under the lock and sends it after
// letting go, so the signal can land after the application took the
// request it announced, and even after an accept that found nothing.
TEST(Intake, AnAcceptThatFindsNothingDrainsASignalThatLandedLate) {
  Intake in;
  vh_request* r = in.start(get());
  vh_input_end(r);
  vn_http_listener_request req;
  // Empties the queue, so the accepts below have nothing to find.
  ASSERT_EQ(vnh_accept(in.listener.l, &req), 1);
  {
    // The inner braces release the lock before the next accept runs.
    vnp_lock_guard g(&in.listener.l->lock);
    in.listener.l->ready_signalled = 1;  // a turn's signal, decided and not yet sent
  }
  EXPECT_EQ(vnh_accept(in.listener.l, &req), 0) << "before the signal lands";
  // The delayed signal arrives now, when its request is long gone from the queue.
  vh_signal(vnh_socket(in.listener.l));
  // Returns 0 as before, but must also take the signal off the socket. If it stayed, a caller that
  // polls the socket would wake again and again for an empty queue.
  EXPECT_EQ(vnh_accept(in.listener.l, &req), 0);
  EXPECT_FALSE(h2test::readable(vnh_socket(in.listener.l))) << "an empty queue must not keep its waiter awake";
  vnh_request_free(r);
}

// A buffered request without a body has length 0; -1 is what a streamed request reports, so the
// two must not be mixed up.
TEST(Intake, EmptyBodyAndNoFieldsGiveNullBodyAndEmptyTexts) {
  Intake in;
  vh_request* r = in.start({{":method", "GET"}, {":path", "/"}});
  vh_input_end(r);
  vn_http_listener_request req;
  ASSERT_EQ(vnh_accept(in.listener.l, &req), 1);
  EXPECT_EQ(req.body, nullptr);
  EXPECT_EQ(req.body_length, 0);
  EXPECT_STREQ(req.header_block, "");
  EXPECT_STREQ(req.trailer_block, "");
  vnh_request_free(r);
}

// A record whose request was answered and let go by both sides serves a
// later request: nothing of the first may show in the second, whichever of
// the two had fields too long for the record's own room.
TEST(Intake, ALaterRequestShowsNothingOfAnEarlierOneOnTheSameConnection) {
  // 301 bytes, used once in the first request and once in the second, so the change between long
  // and short is tried in both directions.
  const std::string long_path = "/" + std::string(300, 'l');
  struct Case {
    const char* what;
    Fields first, second;
    // Points into long_path in the last case, so that string has to live as long as the table.
    const char* path;
    const char* authority;
    const char* headers;
  } cases[] = {
      {"fields and headers, then none",
       with(get("/first?q=1"), {{"x-one", "1"}, {"x-two", "22"}}),
       {{":method", "GET"}, {":path", "/"}},
       "/",
       "",
       ""},
      {"a long path, then a short one", with(get(long_path), {{"x-one", "1"}}), get("/s"), "/s", "example.test", ""},
      {"a short path, then a long one", with(get("/s"), {{"x-one", "1"}}), with(get(long_path), {{"x-b", "2"}}),
       long_path.c_str(), "example.test", "x-b: 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Intake in;
    // Declared outside the loop because the checks below read the record filled in the second
    // round.
    vn_http_listener_request req;
    for (int round = 0; round < 2; round++) {
      // Gives streams 1 and 3; streams opened by an HTTP/2 client have odd numbers.
      const int64_t id = 1 + 2 * round;
      vh_request* r = in.start(round == 0 ? c.first : c.second, id);
      vh_input_end(r);
      ASSERT_EQ(vnh_accept(in.listener.l, &req), 1);
      // The second request stays unanswered and held, so its record can be examined after the
      // loop.
      if (round == 1) break;
      // Answered with a body, freed by the application, then its stream ends.
      ASSERT_EQ(vnh_respond(r, 200, "x-reply: 1", "abc", 3), 0);
      // Both this free and the vh_forget after it are needed: the record can serve another request
      // only when the application and the connection have each let go.
      vnh_request_free(r);
      vh_forget(&in.peer, id);
    }
    EXPECT_STREQ(req.method, "GET");
    EXPECT_STREQ(req.path, c.path);
    EXPECT_STREQ(req.authority, c.authority);
    EXPECT_STREQ(req.header_block, c.headers);
    EXPECT_STREQ(req.trailer_block, "");
    EXPECT_EQ(req.body, nullptr);
    auto* r = static_cast<vh_request*>(req.request);
    // The first round stored 200 here, so a zero shows that the reply was reset along with the
    // fields.
    EXPECT_EQ(r->reply.status, 0) << "the earlier reply";
    // A leftover reply would make the request count as answered already; success shows it can
    // still take its own.
    ASSERT_EQ(vnh_respond(r, 204, nullptr, nullptr, 0), 0);
    vnh_request_free(r);
  }
}

// One accept call has to pass over two dead entries and return the third, not report an empty
// queue at the first one it cannot hand out.
TEST(Intake, AcceptSkipsRequestsAnsweredOrGoneWhileQueued) {
  Intake in;
  vh_request* late = in.start(get("/late"), 1);
  vh_input_end(late);
  vh_request* gone = in.start(get("/gone"), 3);
  vh_input_end(gone);
  vh_request* fine = in.start(get("/fine"), 5);
  vh_input_end(fine);
  late->reply.status = 408;  // as the worker sets it at the deadline
  // Stream 3 loses its connection while queued, and the application has never seen it, so nobody
  // else will free it.
  vh_forget(&in.peer, 3);
  vn_http_listener_request req;
  ASSERT_EQ(vnh_accept(in.listener.l, &req), 1);
  EXPECT_STREQ(req.path, "/fine");
  EXPECT_EQ(vnh_accept(in.listener.l, &req), 0);
  // Only this one was handed over. The application owes no free for the two that were skipped.
  vnh_request_free(fine);
}

// Thirty-four requests are started and the last two, made[32] and made[33], must wait, so the test
// counts on kMaxConnectionRequests being 32. Going past the share delays a request; it does not
// refuse it.
TEST(Intake, RequestsPastTheConnectionsHalfWaitUntilAFreedSlotAdmitsThem) {
  Intake in;
  std::vector<vh_request*> made;
  for (int i = 0; i < 34; i++) {
    // Stream numbers run 1, 3, 5 up to 67 for the last request.
    vh_request* r = in.start(get(), 1 + 2 * i);
    ASSERT_NE(r, nullptr) << "never refused: " << i;
    vh_input_end(r);
    made.push_back(r);
  }
  std::vector<vh_request*> taken;
  vn_http_listener_request req;
  while (vnh_accept(in.listener.l, &req) == 1) taken.push_back(static_cast<vh_request*>(req.request));
  // The rest of the test indexes taken, so a wrong count stops it here.
  ASSERT_EQ(taken.size(), kMaxConnectionRequests);
  EXPECT_TRUE(made[32]->waiting && made[33]->waiting);
  // Gone while waiting: it waits no more and takes no slot.
  vh_forget(&in.peer, made[33]->stream_id);
  // Asks for admission by hand. No slot is free, so made[32] must keep waiting.
  vh_admit(in.listener.l);
  EXPECT_EQ(vnh_accept(in.listener.l, &req), 0) << "the connection holds its half";
  // The application's free hands the slot on, in arrival order.
  vh_forget(&in.peer, 1);
  // Only made[32] is still counted, as made[33] left when its stream was forgotten. Forgetting
  // stream 1 has not freed a slot, because the application still holds that request.
  EXPECT_EQ(in.listener.l->waiting, 1u);
  vnh_request_free(taken[0]);
  // Called directly so that the next accept need not depend on when the worker takes its turn.
  vh_admit(in.listener.l);
  ASSERT_EQ(vnh_accept(in.listener.l, &req), 1);
  EXPECT_EQ(req.request, made[32]);
  EXPECT_EQ(in.listener.l->waiting, 0u);
  vnh_request_free(made[32]);
  // Starts at 1, because taken[0] was freed above and a second free would let go of a reference it
  // does not have.
  for (size_t i = 1; i < taken.size(); i++) vnh_request_free(taken[i]);
  // No vh_forget was called for made[1] to made[32], so live_requests falls with the application's
  // free and does not wait for the stream to end.
  EXPECT_EQ(in.listener.l->live_requests, 0u);
}

TEST(Intake, PublishingWhileStoppingAnswers503) {
  Intake in;
  vh_request* r = in.start(get());
  {
    // Scoped, so that the lock is free again before vh_input_end publishes.
    vnp_lock_guard g(&in.listener.l->lock);
    in.listener.l->stopping = 1;
  }
  // The request was started before the stop and is sound; publishing is the step that sees the
  // flag and answers in the application's place.
  vh_input_end(r);
  EXPECT_EQ(r->reply.status, 503);
  EXPECT_EQ(vh_request_new(&in.peer, 3), nullptr) << "no new streams while stopping";
  // Declared after the Intake, so it is destroyed first and the lock is released before the
  // destructor uses the listener. The flag is put back for that teardown.
  vnp_lock_guard g(&in.listener.l->lock);
  in.listener.l->stopping = 0;
}

// ---- Streamed bodies ----------------------------------------------------------

namespace {
struct Streamed : Intake {
  explicit Streamed(uint64_t limit = 1 << 20) : Intake(settings(limit)) {}
  // Static because it runs while the base is being initialised, before a Streamed object exists.
  static ListenerSettings settings(uint64_t limit) {
    ListenerSettings s;
    s.mode = VH_STREAMING;
    s.body_limit = limit;
    return s;
  }
  // A request published at the end of its fields, as the worker does.
  vh_request* open(const Fields& more = {}) {
    // Uses vh_publish and not vh_input_end: the application gets the request while its body is
    // still open. That is why the record shows length -1, no body and no trailers.
    vh_request* r = start(with(get(), more));
    vh_publish(r);
    vn_http_listener_request req;
    EXPECT_EQ(vnh_accept(listener.l, &req), 1);
    EXPECT_EQ(req.body_length, -1);
    EXPECT_EQ(req.body, nullptr);
    EXPECT_STREQ(req.trailer_block, "");
    return r;
  }
  // Hands back just the bytes read. The result code goes through rc, since an empty string alone
  // could mean nothing yet, the end or a failure.
  std::string read(vh_request* r, int64_t n, int64_t* rc) {
    std::string buf(static_cast<size_t>(n), '\0');
    *rc = vnh_input_read(r, buf.data(), n);
    return buf.substr(0, *rc > 0 ? static_cast<size_t>(*rc) : 0);
  }
};
}  // namespace

// "hello " and "world" are 6 + 5 = 11 bytes, read as 3 and then 8. The second read asks for 100
// and returns what is there without waiting for more. Once all is read, -11 means more may come
// and 0 means the end.
TEST(StreamedBody, BytesArriveInOrderThenTheEndWithCreditOwed) {
  Streamed s;
  vh_request* r = s.open();
  int64_t rc;
  s.read(r, 10, &rc);
  EXPECT_EQ(rc, -11) << "nothing yet";
  s.body(r, "hello ");
  EXPECT_TRUE(h2test::readable(vnh_input_socket(r)));
  s.body(r, "world");
  EXPECT_EQ(s.read(r, 3, &rc), "hel");
  EXPECT_EQ(s.read(r, 100, &rc), "lo world");
  EXPECT_EQ(r->input->credit_owed, 11u) << "what was read goes back to the peer";
  vh_input_end(r);
  s.read(r, 10, &rc);
  EXPECT_EQ(rc, 0);
  vnh_request_free(r);
}

TEST(StreamedBody, ReadLengthsOutsideOneTo16384AreRefused) {
  Streamed s;
  vh_request* r = s.open();
  // Unread bytes are waiting, so a refusal cannot be mistaken for an empty window, and the last
  // read shows that the refused calls consumed none of them.
  s.body(r, "abc");
  // One byte above the largest allowed read, so the call with 16385 states a true buffer size.
  char buf[16385];
  for (int64_t n : {int64_t{0}, int64_t{-5}, int64_t{-1}, int64_t{16385}})
    EXPECT_EQ(vnh_input_read(r, buf, n), -1) << n;
  EXPECT_EQ(vnh_input_read(r, nullptr, 10), -1);
  EXPECT_EQ(vnh_input_read(nullptr, buf, 10), -1);
  EXPECT_EQ(vnh_input_read(r, buf, 16384), 3);
  vnh_request_free(r);
}

// Both cases send 3 + 3 = 6 bytes against 5, once as the declared length (-3) and once as the body
// limit (-5). The first three bytes were fine and are still unread, yet the read reports the
// failure in their place.
TEST(StreamedBody, FailuresOutrankUnreadBytes) {
  struct Case {
    const char* what;
    uint64_t limit;
    Fields fields;
    std::string first, second;
    int64_t result;
  } cases[] = {
      {"longer than declared", 100, {{"content-length", "5"}}, "abc", "def", -3},
      {"above the body limit", 5, {}, "abc", "def", -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Streamed s(c.limit);
    vh_request* r = s.open(c.fields);
    s.body(r, c.first);
    s.body(r, c.second);
    int64_t rc;
    s.read(r, 100, &rc);
    EXPECT_EQ(rc, c.result);
    vnh_request_free(r);
  }
}

// Too short gives the same -3 as too long, and only the end of input can reveal it: 3 of 5 bytes
// arrived.
TEST(StreamedBody, EndShortOfTheDeclaredLengthFails) {
  Streamed s;
  vh_request* r = s.open({{"content-length", "5"}});
  s.body(r, "abc");
  vh_input_end(r);
  int64_t rc;
  s.read(r, 100, &rc);
  EXPECT_EQ(rc, -3);
  vnh_request_free(r);
}

// The stream is forgotten with its body open. The application's reference keeps r usable for the
// calls that follow, and the three unread bytes are not delivered.
TEST(StreamedBody, ConnectionLostBeforeTheEndGivesMinusOne) {
  Streamed s;
  vh_request* r = s.open();
  s.body(r, "abc");
  vh_forget(&s.peer, r->stream_id);
  int64_t rc;
  s.read(r, 100, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(vnh_input_abort(r), -1) << "gone";
  vnh_request_free(r);
}

TEST(StreamedBody, AbortedInputReadsMinus125AndDropsLaterBytes) {
  Streamed s;
  vh_request* r = s.open();
  EXPECT_EQ(vnh_input_abort(r), 0);
  // The 0 says the byte was consumed at once instead of being kept for a reader.
  EXPECT_EQ(vh_body(r, reinterpret_cast<const unsigned char*>("x"), 1), 0);
  int64_t rc;
  s.read(r, 10, &rc);
  EXPECT_EQ(rc, -125);
  vnh_request_free(r);
}

// Reading 2 x 16384 = 32768 of the 40000 bytes leaves 7232. Adding 40000 makes 47232 unread bytes,
// while appending behind the part already read would need room for 80000.
TEST(StreamedBody, WindowMovesUnreadBytesToTheFrontWhenFull) {
  Streamed s(1 << 24);
  vh_request* r = s.open();
  const std::string a(40000, 'a'), b(40000, 'b');
  s.body(r, a);
  int64_t rc;
  EXPECT_EQ(s.read(r, 16384, &rc), a.substr(0, 16384));
  EXPECT_EQ(s.read(r, 16384, &rc), a.substr(0, 16384));
  EXPECT_EQ(vh_body(r, reinterpret_cast<const unsigned char*>(b.data()), b.size()), 1) << "fits once compacted";
  // Zero shows that the unread bytes were moved to the front to make room.
  EXPECT_EQ(r->input->read_position, 0u);
  std::string rest;
  // Drains the window in reads of 16384, 16384 and 14464 bytes. The next one gives -11 and not 0,
  // as the input was never ended.
  while (true) {
    std::string chunk = s.read(r, 16384, &rc);
    if (rc <= 0) break;
    rest += chunk;
  }
  EXPECT_EQ(rc, -11);
  // The last 7232 bytes of a, then all of b: the move must neither lose nor reorder any.
  EXPECT_EQ(rest, a.substr(32768) + b);
  vnh_request_free(r);
}

TEST(StreamedBody, FreeReturnsUnreadBytesAsCreditAndDropsLaterOnes) {
  Streamed s;
  vh_request* r = s.open();
  s.body(r, "0123456789");
  int64_t rc;
  s.read(r, 4, &rc);
  vnh_request_free(r);  // the connection still holds it
  EXPECT_EQ(r->input->credit_owed, 10u) << "4 read and 6 never read";
  EXPECT_EQ(vh_body(r, reinterpret_cast<const unsigned char*>("x"), 1), 0) << "dropped, so consumed at once";
  // Lets go of the last reference, so r must not be used after this.
  vh_forget(&s.peer, r->stream_id);
}
