// vn-sanitize: address thread
// HTTP/2 listeners through the vn_http_listener_ exports, against the real
// provider (the build links it beside this program) and real peers: opens
// and their messages, accept waits, buffered and streamed requests and
// replies, releases, closes and cancellation.
#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback.h"
#include "support/test_pki.h"
#include "support/vn_test.h"
#include "vnrt/core.h"
#include "vnrt/net.h"

namespace {

using vn_net_test::wait_parked;

// Bits of the config's protocols word. Added together they make 5, which the table of opens below
// uses as a choice the provider refuses, so a listener here takes one or the other.
constexpr int64_t kTls = 1, kCleartext = 4;
constexpr int64_t kCancel = 8;  // HTTP/2's CANCEL error code
// Sixteen of these make the 262144-byte body of the slow-reader test. The stalled-window test
// offers at most 64 of them, 1 MiB.
constexpr int64_t kChunk = 16384;

using Opener = decltype(&vn_http_listener_open);

// The config only borrows the chain and key paths from test_pki(), so it is good no longer than
// those strings are.
vn_http_listener_config config_for(int64_t protocols) {
  vn_http_listener_config c{};
  c.protocols = protocols;
  c.timeout_ms = 30000;
  c.body_limit = 1 << 20;
  // Only a TLS listener gets certificate files: 4 & 1 is 0 and leaves both pointers null, while 5
  // & 1 is 1 and fills them in.
  if (protocols & kTls) {
    c.chain_file = vn_test::test_pki().chain.c_str();
    c.key_file = vn_test::test_pki().key.c_str();
  }
  return c;
}

// A listener opened for the test, closed with it.
struct Listener {
  // A constructor cannot use ASSERT, so a failed open is recorded and the test goes on with l
  // null. The message starts empty so that it can be printed even when the open wrote nothing.
  explicit Listener(int64_t protocols = kCleartext, Opener open = vn_http_listener_open) {
    vn_http_listener_config c = config_for(protocols);
    char message[256] = "";
    l = open(&c, message, sizeof message);
    EXPECT_NE(l, nullptr) << message;
  }
  // Close gives -8 while an accept is waiting, so a test must await its accepting tasks before
  // this runs.
  ~Listener() {
    if (l != nullptr) {
      EXPECT_EQ(vn_http_listener_close(l), 0);
    }
  }
  std::string url(const char* scheme, const char* path) const {
    // The port is asked of the open listener, since config_for names none.
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(vn_http_listener_port(l)) + path;
  }
  vn_http_listener* l = nullptr;
};

// A peer program running on a thread of its own while the test serves it.
struct Peer {
  // The thread keeps its own copies of argv and the options but writes through this, so a Peer
  // must stay where it was built.
  explicit Peer(std::vector<std::string> argv, vn_test::ChildOptions o = {})
      : thread([this, argv, o] { result = vn_test::run_child(argv, o); }) {}
  ~Peer() { finish(); }
  // The join is what makes reading result free of a race. A second call, such as the destructor's,
  // finds nothing to join and returns the same result.
  const vn_test::ChildResult& finish() {
    if (thread.joinable()) thread.join();
    return result;
  }
  // Declared before thread, so it is constructed by the time the new thread can assign to it.
  vn_test::ChildResult result;
  std::thread thread;
};

// The 60-second limit ends a curl whose request is never answered, so finish() cannot wait on it
// for ever. With -sS only errors reach stderr, which the tests print on failure.
Peer curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Returned as a temporary and so built directly in the caller's variable, which keeps the this
  // held by the thread valid.
  return Peer(argv);
}

// The stalling HTTP/2 client ("body" or "window"), under Debian's python.
Peer stalling_peer(const Listener& s, const char* mode) {
  return Peer({"/usr/bin/python3", VN_SOURCE_DIR "/tests/net/http_listener/h2_peer.py",
               std::to_string(vn_http_listener_port(s.l)), mode});
}

// The wait of -1 sets no deadline: the call parks until a request comes or its task is cancelled.
int64_t accept_now(const Listener& s, vn_http_listener_request* r) { return vn_http_listener_accept(s.l, r, -1); }

using vn_test::spawn_task;

// ---- Opening ----

struct OpenCase {
  const char* name;
  int64_t protocols;  // 0: no config at all
  // Whether the call gets the real buffer or null.
  bool buffer;
  // The size told to the call, independent of the buffer's true size, so that negative and
  // oversized claims can be tried.
  int64_t size;
  bool opens;
  const char* message;  // what the buffer holds after; null: left untouched
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class ListenerOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(ListenerOpen, WritesItsMessageOnlyWithinTheBuffer) {
  const OpenCase& c = GetParam();
  vn_http_listener_config config = config_for(c.protocols);
  // Larger than 4097, the biggest size any case claims, so a write that honoured that claim would
  // still land inside the array. The fill tells an untouched buffer from one set to the empty
  // string.
  char buffer[5000];
  memset(buffer, 'x', sizeof buffer);
  vn_http_listener* l =
      vn_http_listener_open(c.protocols != 0 ? &config : nullptr, c.buffer ? buffer : nullptr, c.size);
  EXPECT_EQ(l != nullptr, c.opens);
  if (c.message != nullptr) {
    EXPECT_STREQ(buffer, c.message);
  } else {
    EXPECT_EQ(buffer[0], 'x') << "nothing written";
  }
  if (l != nullptr) {
    EXPECT_EQ(vn_http_listener_close(l), 0);
  }
}

// The limit lies between 4096, which is accepted, and 4097, which is refused with nothing written.
// A size of 8 leaves room for seven characters and the terminator, so the provider's message is
// cut to "invalid". A missing config with a usable buffer leaves an empty string, not untouched
// bytes.
INSTANTIATE_TEST_SUITE_P(Messages, ListenerOpen,
                         testing::Values(OpenCase{"Success", kCleartext, true, 256, true, ""},
                                         OpenCase{"NoBufferAndSizeZero", kCleartext, false, 0, true, nullptr},
                                         OpenCase{"SizeAboveTheLimit", kCleartext, true, 4097, false, nullptr},
                                         OpenCase{"NegativeSize", kCleartext, true, -1, false, nullptr},
                                         OpenCase{"SizeWithoutBuffer", kCleartext, false, 64, false, nullptr},
                                         OpenCase{"NoConfig", 0, true, 256, false, ""},
                                         OpenCase{"ProviderMessagePassesThrough", 5, true, 4096, false,
                                                  "invalid listener protocol, port, timeout or body limit"},
                                         OpenCase{"ProviderMessageCutToTheSize", 5, true, 8, false, "invalid"}),
                         [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST(HttpListener, EveryModeOpensAndReportsItsPort) {
  // 7 is 1 + 2 + 4, the three lowest protocol bits together.
  EXPECT_EQ(vn_http_listener_protocols(), 7);
  for (Opener open : {vn_http_listener_open, vn_http_listener_stream_open, vn_http_listener_websocket_open}) {
    // Closed at the end of each pass, so the three modes are never open together.
    Listener s(kCleartext, open);
    EXPECT_GT(vn_http_listener_port(s.l), 0);
  }
  EXPECT_EQ(vn_http_listener_port(nullptr), -1);
  EXPECT_EQ(vn_http_listener_close(nullptr), -1);
}

// A closed listener answers without memory behind it: a second close is
// -8, every other call -1, and a listener opened since is not reached
// through the old one.
TEST(HttpListener, AClosedOrUnknownListenerIsRefusedWithoutBeingTouched) {
  // Opened by hand, because Listener's destructor would close it again and expect 0.
  vn_http_listener_config c = config_for(kCleartext);
  char message[256] = "";
  vn_http_listener* gone = vn_http_listener_open(&c, message, sizeof message);
  ASSERT_NE(gone, nullptr) << message;
  ASSERT_EQ(vn_http_listener_close(gone), 0);
  // Opened after the close, when a reused address or slot could make the old handle reach the new
  // listener.
  Listener fresh;
  // The second round shows that a refused close changes nothing: the old handle still answers -8
  // and -1.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(vn_http_listener_close(gone), -8);
    EXPECT_EQ(vn_http_listener_port(gone), -1);
    vn_http_listener_request r{};
    EXPECT_EQ(vn_http_listener_accept(gone, &r, 0), -1);
  }
  EXPECT_GT(vn_http_listener_port(fresh.l), 0);
  // A value no open returned. Its close gives -1, where a handle that was once open gives -8.
  auto* never = reinterpret_cast<vn_http_listener*>(uintptr_t{12345});
  EXPECT_EQ(vn_http_listener_port(never), -1);
  EXPECT_EQ(vn_http_listener_close(never), -1);
}

// ---- Accepting ----

TEST(HttpListener, AcceptWithoutRequestsWaitsAsAsked) {
  Listener s;
  // 0 polls and 30 waits 30 ms; both end with no request. -2 lies below the -1 that means no
  // deadline, and 2147483648 is one more than a 32-bit signed integer holds, so both are refused.
  struct {
    int64_t wait, result;
  } cases[] = {{0, 0}, {30, 0}, {-2, -1}, {2147483648, -1}};
  for (auto c : cases) {
    vn_http_listener_request r;
    // Filled with non-zero bytes so that a null request afterwards can only come from the call.
    memset(&r, 0xab, sizeof r);
    EXPECT_EQ(vn_http_listener_accept(s.l, &r, c.wait), c.result) << c.wait;
    if (c.result == 0) {
      EXPECT_EQ(r.request, nullptr) << "the record is emptied";
    }
  }
  EXPECT_EQ(vn_http_listener_accept(nullptr, nullptr, 0), -1);
}

TEST(HttpListener, BufferedRequestsArriveWholeAndAreAnsweredOverCleartextAndTls) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  for (int64_t protocols : {kCleartext, kTls}) {
    Listener s(protocols);
    bool tls = protocols == kTls;
    // Over TLS curl agrees on HTTP/2 during the handshake. Cleartext has no such step, so curl
    // must be told to speak it from the first byte.
    Peer peer = curl({tls ? "--http2" : "--http2-prior-knowledge", "--cacert", vn_test::test_pki().ca, "-H",
                      "X-Probe: yes", "--data-binary", "ping", s.url(tls ? "https" : "http", "/echo?q=1")});
    vn_http_listener_request r{};
    ASSERT_EQ(accept_now(s, &r), 1);
    EXPECT_EQ(r.protocol, 2);
    EXPECT_STREQ(r.method, "POST");
    EXPECT_STREQ(r.path, "/echo?q=1");
    // HTTP/2 carries field names in lower case, so X-Probe arrives as x-probe. Each field is one
    // line ended by a newline.
    EXPECT_NE(strstr(r.header_block, "x-probe: yes\n"), nullptr) << r.header_block;
    ASSERT_EQ(r.body_length, 4);
    EXPECT_EQ(std::string(static_cast<const char*>(r.body), 4), "ping");
    EXPECT_EQ(vn_http_listener_is_websocket(&r), 0);
    // Built while the record is still held, since r.path belongs to the request that release gives
    // up.
    std::string reply = "pong:" + std::string(r.path);
    EXPECT_EQ(vn_http_listener_respond(&r, 200, "x-served: yes\n", reply.data(), static_cast<int64_t>(reply.size())),
              0);
    EXPECT_EQ(vn_http_listener_release(&r), 0);
    EXPECT_EQ(r.request, nullptr);
    EXPECT_EQ(vn_http_listener_release(&r), -1) << "a released record is empty";
    EXPECT_EQ(vn_http_listener_respond(&r, 200, nullptr, nullptr, 0), -1);
    const auto& out = peer.finish();
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, "pong:/echo?q=1");
  }
}

TEST(HttpListener, ATls13PolicyReachesTheListener) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  // Set before the open, which is when a listener receives the minimum.
  ASSERT_EQ(vn_tls_policy_set_min(13), 0);
  Listener s(kTls);
  const std::string& ca = vn_test::test_pki().ca;
  // No accept is needed here: the handshake fails before any request exists, so the accept below
  // can only get the second client's.
  Peer old = curl({"--http2", "--tls-max", "1.2", "--cacert", ca, s.url("https", "/")});
  EXPECT_NE(old.finish().exit_code, 0) << "a TLS 1.2 client is refused";
  Peer current = curl({"--http2", "--tlsv1.3", "--cacert", ca, s.url("https", "/")});
  vn_http_listener_request r{};
  ASSERT_EQ(accept_now(s, &r), 1);
  EXPECT_EQ(vn_http_listener_respond(&r, 200, nullptr, "ok", 2), 0);
  EXPECT_EQ(vn_http_listener_release(&r), 0);
  EXPECT_EQ(current.finish().out, "ok");
}

TEST(HttpListener, ARequestReleasedUnansweredGets503) {
  Listener s;
  // The body is discarded and -w prints the status, which leaves the three digits as the whole
  // output.
  Peer peer = curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", s.url("http", "/")});
  vn_http_listener_request r{};
  ASSERT_EQ(accept_now(s, &r), 1);
  EXPECT_EQ(vn_http_listener_release(&r), 0);
  EXPECT_EQ(peer.finish().out, "503");
}

TEST(HttpListener, FourTasksAcceptingShareTheRequestsWithoutRepeats) {
  constexpr int kRequests = 400;
  Listener s;
  // served ends the loops once all 400 are answered; peer_done ends them when the load program
  // stops short of that.
  std::atomic<int> served{0}, refused{0};
  std::atomic<bool> peer_done{false};
  std::string body(1000, 'b');
  std::function<int64_t()> serve = [&]() -> int64_t {
    int64_t mine = 0;
    while (served.load() < kRequests && !peer_done.load()) {
      vn_http_listener_request r{};
      // The 50 ms limit brings an idle task back to check both flags. Without it a task could wait
      // for ever after the last request went to another.
      int64_t got = vn_http_listener_accept(s.l, &r, 50);
      if (got < 0) return got;
      if (got == 0) continue;
      // Answering twice is refused, so each request counts once here.
      if (vn_http_listener_respond(&r, 200, nullptr, body.data(), static_cast<int64_t>(body.size())) != 0) refused++;
      vn_http_listener_release(&r);
      served++;
      mine++;
    }
    return mine;
  };
  vn_task* tasks[4];
  // All four tasks run the same function object through its address, so it must outlive them; mine
  // is local to each call.
  for (auto& t : tasks) t = spawn_task(&serve);
  {
    Peer load({"/usr/bin/h2load", "-n", std::to_string(kRequests), "-c", "4", "-m", "8", s.url("http", "/")});
    const auto& out = load.finish();
    EXPECT_NE(out.out.find(std::to_string(kRequests) + " succeeded"), std::string::npos) << out.out << out.err;
  }
  // Set only after the load program has been joined, so no task leaves while requests may still
  // come.
  peer_done = true;
  int64_t total = 0;
  for (auto* t : tasks) {
    int64_t mine = vn_async_await(t);
    EXPECT_GE(mine, 0);
    total += mine;
  }
  // A lost request would make the sum fall short of 400 and a repeated one would push it over.
  EXPECT_EQ(total, kRequests);
  EXPECT_EQ(refused.load(), 0);
}

TEST(HttpListener, CloseDuringAnAcceptIsBusyAndTheListenerStaysOpen) {
  Listener s;
  vn_http_listener_request r{};
  std::function<int64_t()> accept = [&] { return accept_now(s, &r); };
  vn_task* t = spawn_task(&accept);
  // Without this the close could run before the accept is waiting and succeed.
  wait_parked(t);
  EXPECT_EQ(vn_http_listener_close(s.l), -8);
  EXPECT_GT(vn_http_listener_port(s.l), 0);
  // Sent after the refused close, so its arrival in the parked accept shows that both survived.
  Peer peer = curl({"--http2-prior-knowledge", s.url("http", "/late")});
  ASSERT_EQ(vn_async_await(t), 1);
  EXPECT_STREQ(r.path, "/late");
  EXPECT_EQ(vn_http_listener_respond(&r, 200, nullptr, "ok", 2), 0);
  EXPECT_EQ(vn_http_listener_release(&r), 0);
  EXPECT_EQ(peer.finish().out, "ok");
}

TEST(HttpListener, ACancelledAcceptReturnsAndLeavesTheRequestQueued) {
  Listener s;
  vn_http_listener_request r{};
  std::function<int64_t()> accept = [&] { return accept_now(s, &r); };
  vn_task* t = spawn_task(&accept);
  wait_parked(t);
  EXPECT_EQ(vn_async_cancel(t), 1);
  // -125 is the negated Linux ECANCELED.
  EXPECT_EQ(vn_async_await(t), -125);
  EXPECT_EQ(r.request, nullptr);
  // The request is sent only after the cancelled accept has returned, and the next accept must
  // receive it.
  Peer peer = curl({"--http2-prior-knowledge", s.url("http", "/after")});
  ASSERT_EQ(accept_now(s, &r), 1);
  EXPECT_STREQ(r.path, "/after");
  EXPECT_EQ(vn_http_listener_respond(&r, 200, nullptr, "ok", 2), 0);
  EXPECT_EQ(vn_http_listener_release(&r), 0);
  EXPECT_EQ(peer.finish().out, "ok");
}

// ---- Streams ----

TEST(HttpListener, AStreamReadPastItsDeadlineResetsTheRequestWithCancel) {
  Listener s(kCleartext, vn_http_listener_stream_open);
  Peer peer = stalling_peer(s, "body");
  vn_http_listener_request r{};
  ASSERT_EQ(accept_now(s, &r), 1);
  // A stream listener hands over the request before its body is complete, so the length is not
  // known.
  EXPECT_EQ(r.body_length, -1);
  char buf[64];
  // The read returns what has arrived, 5 bytes, rather than waiting to fill all 64.
  EXPECT_EQ(vn_http_listener_stream_read(&r, buf, sizeof buf, -1), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // With no wait allowed, -11 says only that nothing is there yet, and the stream can be read
  // again. The 20 ms read then passes its deadline and gives -2.
  EXPECT_EQ(vn_http_listener_stream_read(&r, buf, sizeof buf, 0), -11);
  EXPECT_EQ(vn_http_listener_stream_read(&r, buf, sizeof buf, 20), -2);
  EXPECT_EQ(vn_http_listener_release(&r), 0);
  EXPECT_EQ(peer.finish().out, "sent\nreset " + std::to_string(kCancel) + "\n");
}

TEST(HttpListener, AStreamWriteParksOnASlowReaderAndResumes) {
  Listener s;
  std::string body;
  // Each chunk has its own letter, 'a' to 'p', so a lost, repeated or swapped chunk changes the
  // body.
  for (int i = 0; i < 16; i++) body += std::string(kChunk, static_cast<char>('a' + i));
  // A 1 KiB stream window: most writes find the previous chunk not yet taken.
  Peer peer({"/usr/bin/nghttp", "-w", "10", s.url("http", "/big")});
  vn_http_listener_request r{};
  ASSERT_EQ(accept_now(s, &r), 1);
  std::function<int64_t()> write = [&]() -> int64_t {
    // -100 is this test's own mark for a refused begin, to tell it from a write's result.
    if (vn_http_listener_stream_begin(&r, 200, nullptr, static_cast<int64_t>(body.size())) != 0) return -100;
    for (size_t at = 0; at < body.size(); at += kChunk) {
      int64_t n = vn_http_listener_stream_write(&r, body.data() + at, kChunk, -1);
      // A short count or an error becomes the task's result, so the failed check below prints it.
      if (n != kChunk) return n;
    }
    return vn_http_listener_stream_finish(&r);
  };
  vn_task* t = spawn_task(&write);
  EXPECT_EQ(vn_async_await(t), 0);
  EXPECT_EQ(vn_http_listener_release(&r), 0);
  const auto& out = peer.finish();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not two bodies of 256
  // KiB.
  EXPECT_TRUE(out.out == body) << "received " << out.out.size() << " bytes";
}

TEST(HttpListener, AStreamWriteThatCannotProceedGivesWouldBlockThenCancelledResets) {
  Listener s;
  Peer peer = stalling_peer(s, "window");
  vn_http_listener_request r{};
  ASSERT_EQ(accept_now(s, &r), 1);
  ASSERT_EQ(vn_http_listener_stream_begin(&r, 200, nullptr, -1), 0);
  std::string chunk(kChunk, 'w');
  // Starts at kChunk so that the loop is entered. The first few writes may be taken into buffers,
  // so it repeats until one is refused, 64 times at most.
  int64_t n = kChunk;
  for (int i = 0; i < 64 && n == kChunk; i++) n = vn_http_listener_stream_write(&r, chunk.data(), kChunk, 0);
  EXPECT_EQ(n, -11) << "the peer grants no window";
  // The same write without a deadline parks, because the peer never opens its window.
  std::function<int64_t()> write = [&] { return vn_http_listener_stream_write(&r, chunk.data(), kChunk, -1); };
  vn_task* t = spawn_task(&write);
  wait_parked(t);
  EXPECT_EQ(vn_async_cancel(t), 1);
  EXPECT_EQ(vn_async_await(t), -125);
  EXPECT_EQ(vn_http_listener_release(&r), 0);
  // The status arrives although the window is shut, since HTTP/2 flow control holds back only body
  // data.
  EXPECT_EQ(peer.finish().out, "sent\nstatus 200\nreset " + std::to_string(kCancel) + "\n");
}

TEST(HttpListener, EmptyRecordsAreRefusedByEveryRequestCall) {
  // Zeroed, so the request handle is null, the state release also leaves behind.
  vn_http_listener_request r{};
  char b;
  EXPECT_EQ(vn_http_listener_respond(&r, 200, nullptr, nullptr, 0), -1);
  EXPECT_EQ(vn_http_listener_stream_begin(&r, 200, nullptr, -1), -1);
  EXPECT_EQ(vn_http_listener_stream_write(&r, &b, 1, 0), -1);
  EXPECT_EQ(vn_http_listener_stream_finish(&r), -1);
  EXPECT_EQ(vn_http_listener_stream_abort(&r), -1);
  EXPECT_EQ(vn_http_listener_stream_read(&r, &b, 1, 0), -1);
  // A question rather than an action, so an empty record answers no instead of -1.
  EXPECT_EQ(vn_http_listener_is_websocket(&r), 0);
  EXPECT_EQ(vn_http_listener_release(nullptr), -1);
}

}  // namespace
