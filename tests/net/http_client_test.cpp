// HTTP/2 and HTTP/3 requests and sessions against real servers, with each
// libcurl the build knows (the default beside the runtime, and Debian 12's
// 7.88 through VN_LIBCURL_PATH), each on a plain thread and inside a task
// on one worker beside a ticker task that shows the worker never blocks.
// vn-link: shared
// vn-sanitize: address thread
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

#include "net/http_client_peers.h"
#include "net/loopback.h"
#include "vnrt.h"

namespace {

using vn_http_test::Caddy;
using vn_http_test::Nghttpd;
using vn_http_test::Peer;

// Runs each HTTP client case once for each pairing of a libcurl choice and a calling mode. SetUp
// chooses the library through the environment and makes a scratch root for the servers to serve. A
// test fills a request record, wraps the exchange in a closure for run(), and checks result codes,
// versions and bodies. In task mode run() spawns that closure beside ticker(), and the two tasks
// talk through three process-wide atomics that run() must clear before it spawns either one.
enum class Mode { thread, task };

// The response, owned; released at the end of the test.
struct Response : vn_http_client_response {
  // Zero-filling matters because the destructor hands body and headers to vn_native_free even when
  // no request has filled them.
  Response() : vn_http_client_response{} {}
  ~Response() { clear(); }
  void clear() {
    vn_native_free(body);
    vn_native_free(headers);
    // Assigning through the base resets the whole record, so the destructor that runs after an
    // explicit clear() finds null pointers and does not free the same buffers again.
    static_cast<vn_http_client_response&>(*this) = {};
  }
  // The length comes from body_length, so NUL bytes in a body survive. A null body and an empty
  // one both read as "", so a test that must tell them apart checks the body pointer itself.
  std::string text() const { return body ? std::string(body, static_cast<size_t>(body_length)) : std::string(); }
  std::string head() const { return headers ? headers : ""; }
};

// Sets what a plain request needs and leaves body, headers and pinned_key null; tests then change
// single fields. The 4 << 20 limit is 4,194,304 bytes, four times the largest body served here, so
// only a test that lowers max_body can reach it.
vn_http_client_request request(const char* url, int64_t version = 2, const char* method = "GET") {
  vn_http_client_request r{};
  r.method = method;
  r.url = url;
  r.version = version;
  r.timeout_ms = 30000;
  r.max_body = 4 << 20;
  r.ca_file = vn_test::test_pki().ca.c_str();
  return r;
}
vn_http_client_request request(const std::string& url, int64_t version = 2, const char* method = "GET") {
  return request(url.c_str(), version, method);
}
// The record keeps the text's address: never a temporary's.
vn_http_client_request request(std::string&& url, int64_t version = 2, const char* method = "GET") = delete;

// count requests for one URL with room for 17 answers: a session's batch.
struct Batch {
  // All count records point at the text of the one url passed in, so that string must outlive the
  // batch. The deleted overload gives no protection here: a temporary passed to this constructor
  // is a named reference by the time request() sees it.
  Batch(const std::string& url, size_t count) : reqs(count, request(url)) {}
  // count is separate from the number of records held, so a test can ask for 0 or 17 entries and
  // see the session refuse the number itself.
  int64_t send(vn_http_session* s, int64_t count) {
    return vn_http_session_request(s, reqs.data(), resps, results, count);
  }
  std::vector<vn_http_client_request> reqs;
  Response resps[17];
  int64_t results[17] = {};
};

// The ticker and the code under test share one worker.
std::atomic<int> g_in_flight{0}, g_ticks_during{0}, g_done{0};

// Ends only once run_fn() has set g_done. Ticks are counted only while g_in_flight is set, so a
// count above zero means that the worker left the closure and ran this task in the meantime.
int64_t VN_CALLBACK ticker(void*) {
  while (!g_done.load()) {
    // Until the transfer starts it only yields, so that it is ready to run
    // at the transfer's first park; after that it sleeps between ticks, so
    // that the idle worker collects the transfer's socket events.
    if (g_in_flight.load()) {
      g_ticks_during.fetch_add(1);
      vn_sleep_ms(1);
    } else {
      vn_async_yield();
    }
  }
  return 0;
}

// fn points at run()'s own parameter, which stays alive because run() awaits this task. A failed
// ASSERT inside the closure returns from the closure alone, so g_done is still set and the ticker
// can finish.
int64_t VN_CALLBACK run_fn(void* fn) {
  g_in_flight = 1;
  (*static_cast<std::function<void()>*>(fn))();
  g_in_flight = 0;
  g_done = 1;
  return 0;
}

class HttpClient : public ::testing::TestWithParam<std::tuple<const char*, Mode>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vn_test::test_pki().ok);
    const std::string which = std::get<0>(GetParam());
    if (which == "debian") setenv("VN_LIBCURL_PATH", VN_SYSTEM_LIBCURL, 1);
    // With a single worker the ticker can advance only when the transfer gives that worker up; a
    // second one could run the ticker and hide a blocking call.
    setenv("VN_ASYNC_THREADS", "1", 1);
    // A bit mask: 1 stands for HTTP/2 and 2 for HTTP/3, so a libcurl with both gives 3. Both
    // variables above are set before this call, which is the fixture's first into the HTTP client.
    versions_ = vn_http_versions();
    ASSERT_NE(versions_ & 1, 0) << "libcurl with HTTP/2";
    root_ = vn_http_test::scratch_dir("root");
    vn_http_test::write_file(root_ + "/small", "hello\n");
  }
  // Servers are locals of the test bodies, so their destructors have already run when the
  // directory they serve is removed.
  void TearDown() override { vn_test::run_child({"/bin/rm", "-rf", root_}); }

  bool in_task() const { return std::get<1>(GetParam()) == Mode::task; }
  bool http3() const { return (versions_ & 2) != 0; }

  // Runs fn on this thread, or in a task beside the ticker.  There the
  // server is held still until the ticker has run while fn was under way:
  // fn's first exchange cannot end before, so a worker blocked in it would
  // never run the ticker and the server would never answer.
  void run(std::function<void()> fn, Peer* server = nullptr) {
    // On a plain thread the closure runs directly and the server is not paused.
    if (!in_task()) return fn();
    // The counters outlive a test. A g_done left at 1 by an earlier run would end the ticker at
    // once, and old ticks would satisfy the check below without any new one.
    g_in_flight = g_ticks_during = g_done = 0;
    // The pause comes before the spawn; otherwise a quick exchange could finish before the ticker
    // had its first counted turn.
    if (server != nullptr) server->pause(true);
    vn_task* tick = vn_async_spawn_ptr(&ticker, nullptr);
    vn_task* work = vn_async_spawn_ptr(&run_fn, &fn);
    ASSERT_NE(work, nullptr);
    if (server != nullptr) {
      // The event waited for is the tick; the limit only ends a broken run.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (g_ticks_during.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Reached after the time limit as well, so the server can answer and the awaits below can
      // end even when no tick was seen.
      server->pause(false);
    }
    EXPECT_EQ(vn_async_await(work), 0);
    EXPECT_EQ(vn_async_await(tick), 0);
    // Without a server to hold, a wait may end by its deadline before the
    // worker comes round to the ticker on a loaded machine.
    if (server != nullptr) {
      EXPECT_GT(g_ticks_during.load(), 0) << "the worker ran the ticker while the transfer waited";
    }
  }

  int64_t versions_ = 0;
  std::string root_;
};

// ---- HTTP/2 against nghttpd ----

TEST_P(HttpClient, GetAndHeadOverTls) {
  Nghttpd server(true, root_);
  ASSERT_TRUE(server.peer.ready);
  const std::string url = "https://localhost:" + std::to_string(server.port) + "/small";
  run(
      [&] {
        Response get, head;
        auto r = request(url);
        EXPECT_EQ(vn_http_request_versioned(&r, &get), 0);
        EXPECT_EQ(get.status, 200);
        EXPECT_EQ(get.version, 2);
        EXPECT_EQ(get.text(), "hello\n");
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // head begins with this text.
        EXPECT_EQ(get.head().rfind("HTTP/2 200", 0), 0u) << get.head();
        EXPECT_NE(get.head().find("\r\n\r\n"), std::string::npos);
        // The same record is sent again with only the method changed. The answer goes to a second
        // Response, because refilling the first would lose the pointers it has to free.
        r.method = "HEAD";
        EXPECT_EQ(vn_http_request_versioned(&r, &head), 0);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, nullptr);
        EXPECT_EQ(head.body_length, 0);
      },
      &server.peer);
}

TEST_P(HttpClient, GetAndHeadWithoutTls) {
  Nghttpd server(false, root_);
  ASSERT_TRUE(server.peer.ready);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/small";
  run(
      [&] {
        Response get, head, missing;
        auto r = request(url);
        EXPECT_EQ(vn_http_request_versioned(&r, &get), 0);
        EXPECT_EQ(get.text(), "hello\n");
        r.method = "HEAD";
        EXPECT_EQ(vn_http_request_versioned(&r, &head), 0);
        EXPECT_EQ(head.body, nullptr);
        // The URL needs a named string: request() keeps only its address, and the overload for
        // temporaries is deleted.
        const std::string other = "http://127.0.0.1:" + std::to_string(server.port) + "/none";
        auto m = request(other);
        EXPECT_EQ(vn_http_request_versioned(&m, &missing), 0) << "any status is a response";
        EXPECT_EQ(missing.status, 404);
      },
      &server.peer);
}

TEST_P(HttpClient, BodiesGrowToTheMaximumAndNoFurther) {
  std::string big;
  // The text runs "0,1,2,3," and so on, then is cut to exactly 1,048,576 bytes. As the numbers
  // keep rising, a chunk that is lost, repeated or out of place while the buffer grows changes the
  // content.
  for (int i = 0; big.size() < (1u << 20); i++) big += std::to_string(i) + ",";
  big.resize(1u << 20);
  vn_http_test::write_file(root_ + "/big", big);
  Nghttpd server(true, root_);
  ASSERT_TRUE(server.peer.ready);
  const std::string url = "https://localhost:" + std::to_string(server.port) + "/big";
  run(
      [&] {
        Response exact, none;
        auto r = request(url);
        // The limit equals the body's size to the byte, which shows that max_body is inclusive.
        r.max_body = 1 << 20;
        EXPECT_EQ(vn_http_request_versioned(&r, &exact), 0);
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of a megabyte;
        // the length is printed instead.
        EXPECT_TRUE(exact.text() == big) << exact.body_length;
        // Zero means that no body byte is allowed, not that there is no limit. The refusal must
        // also leave headers null, although a response's head comes ahead of its body.
        r.max_body = 0;
        EXPECT_EQ(vn_http_request_versioned(&r, &none), -5);
        EXPECT_EQ(none.body, nullptr);
        EXPECT_EQ(none.headers, nullptr);
        EXPECT_EQ(none.curl_code, 23) << "libcurl's write error";
      },
      &server.peer);
}

// Calls the client directly in both modes, since no case gets as far as waiting on a server. Each
// case starts from a sound request and spoils it: a max_body of 1 << 31, for example, is
// 2147483648, one more than the largest value accepted.
TEST_P(HttpClient, InvalidRequestsAreRefusedBeforeAnyTransfer) {
  struct Case {
    const char* name;
    std::function<void(vn_http_client_request&)> change;
    int64_t code;
  } cases[] = {
      {"no method", [](auto& r) { r.method = nullptr; }, -1},
      {"method not a token", [](auto& r) { r.method = "GE T"; }, -1},
      {"version 1", [](auto& r) { r.version = 1; }, -1},
      {"version 3 over http", [](auto& r) { r.version = 3, r.url = "http://127.0.0.1:9/"; }, -1},
      {"ftp", [](auto& r) { r.url = "ftp://127.0.0.1/"; }, -1},
      {"scheme alone", [](auto& r) { r.url = "https://"; }, -1},
      {"no host", [](auto& r) { r.url = "https:///path"; }, -1},
      {"CR LF in the URL", [](auto& r) { r.url = "https://127.0.0.1:9/\r\nX-Injected: 1"; }, -1},
      {"LF in the URL", [](auto& r) { r.url = "https://127.0.0.1:9/a\nb"; }, -1},
      {"timeout 0", [](auto& r) { r.timeout_ms = 0; }, -1},
      {"length without body", [](auto& r) { r.body_length = 3; }, -1},
      {"HEAD with a body", [](auto& r) { r.method = "HEAD", r.body = "abc", r.body_length = 3; }, -1},
      {"maximum beyond 2^31-1", [](auto& r) { r.max_body = int64_t{1} << 31; }, -1},
      {"header without colon", [](auto& r) { r.headers = "x-a 1\n"; }, -1},
      {"http with a pin", [](auto& r) { r.url = "http://127.0.0.1:9/", r.pinned_key = "sha256//AAAA"; }, -7},
  };
  for (const Case& c : cases) {
    auto r = request("https://127.0.0.1:9/");
    c.change(r);
    Response resp;
    // A value the client would not write here, so reading 0 afterwards proves that the record was
    // cleared even though the request was refused.
    resp.status = 99;
    EXPECT_EQ(vn_http_request_versioned(&r, &resp), c.code) << c.name;
    EXPECT_EQ(resp.status, 0) << c.name << ": zero-filled";
  }
  auto r = request("https://127.0.0.1:9/");
  EXPECT_EQ(vn_http_request_versioned(&r, nullptr), -1);
}

// A malformed URL that libcurl would refuse only once asked to run it, or
// would send on as it is, is refused with -1 before any connection: a
// listener on the port the URLs name sees none, from a one-shot request
// or a session's.
TEST_P(HttpClient, MalformedUrlsAreRefusedBeforeAnyConnection) {
  // Bound with port 0, so the kernel picks a free port and getsockname() reads it back. Nothing
  // accepts on this socket: a connection would stay in the backlog, where the poll at the end can
  // see it.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 64), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string at = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const struct {
    const char* name;
    std::string url;
    int64_t version;
  } cases[] = {
      {"an IPv6 host without its closing bracket", "https://[::1", 2},
      {"port 99999", "https://127.0.0.1:99999/", 2},
      {"port -1", "https://127.0.0.1:-1/", 2},
      {"userinfo and no host", "https://user@/", 2},
      {"a 70,000-byte URL, host and all", "https://" + std::string(70000 - 9, 'a') + "/", 2},
      {"a lone continuation byte", "https://" + at + "/\x80", 2},
      {"a cut sequence, http", "http://" + at + "/caf\xC3", 2},
      {"an overlong slash, HTTP/3", "https://" + at + "/\xC0\xAF", 3},
      {"a surrogate in the query", "https://" + at + "/?q=\xED\xA0\x80", 2},
      {"8,000,001 bytes, beyond libcurl", "https://" + at + "/" + std::string(8000001 - 9 - at.size(), 'a'), 2},
  };
  run([&] {
    for (const auto& c : cases) {
      auto r = request(c.url, c.version);
      r.timeout_ms = 2000;  // a request that does go out waits for an answer that never comes
      Response resp;
      EXPECT_EQ(vn_http_request_versioned(&r, &resp), -1) << c.name;
      EXPECT_EQ(resp.curl_code, 0) << c.name << ": libcurl never ran";
    }
    // Index 5 is the lone continuation byte, so a case inserted above it changes which URL the
    // session is given.
    const std::string& bad = cases[5].url;
    vn_http_session* s = vn_http_session_open();
    ASSERT_NE(s, nullptr);
    Batch b(bad, 1);
    b.reqs[0].timeout_ms = 2000;
    // The call itself succeeds and the refusal appears only in that entry's result.
    EXPECT_EQ(b.send(s, 1), 0);
    EXPECT_EQ(b.results[0], -1);
    EXPECT_EQ(vn_http_session_close(s), 0);
  });
  pollfd waiting{listener, POLLIN, 0};
  // A zero timeout is enough, because the calls have all returned by now and a pending connection
  // makes a listening socket readable at once.
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a connection reached the listener";
  close(listener);
}

// ---- Through caddy to the echo backend ----

TEST_P(HttpClient, PostsEchoThroughCaddyOverEachVersion) {
  if (!Caddy::available()) GTEST_SKIP() << "caddy was not fetched";
  const std::string dir = vn_http_test::scratch_dir("caddy");
  Caddy server(dir);
  ASSERT_TRUE(server.peer.ready) << vn_test::read_file(dir + "/caddy.log");
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/echo";
  std::string body(50000, 'b');
  // The letters repeat every 26 bytes: index 0 is 'a', index 26 is 'a' again, and the last, 49999,
  // is 'b'. A shift by anything but a multiple of 26 therefore shows in the comparison.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i % 26);
  run(
      [&] {
        // HTTP/2 goes first, so with either library the held server has a real exchange to delay
        // before the HTTP/3 turn, which may be refused on the spot.
        for (int64_t version : {2, 3}) {
          Response resp;
          auto r = request(url, version, "POST");
          r.body = body.data();
          r.body_length = static_cast<int64_t>(body.size());
          // Lines are parted by CR LF and the last has no ending. The interim-head test passes a
          // line ending in a bare LF, so the two together cover both forms.
          r.headers = "Content-Type: application/octet-stream\r\nX-Test: 1";
          const int64_t rc = vn_http_request_versioned(&r, &resp);
          if (version == 3 && !http3()) {
            EXPECT_EQ(rc, -3) << "this libcurl offers no HTTP/3";
            continue;
          }
          EXPECT_EQ(rc, 0) << version << " " << resp.curl_code;
          EXPECT_EQ(resp.version, version);
          EXPECT_TRUE(resp.text() == body) << resp.body_length;
        }
      },
      &server.peer);
  vn_test::run_child({"/bin/rm", "-rf", dir});
}

TEST_P(HttpClient, InterimHeadsLeaveOnlyTheFinalOne) {
  if (!Caddy::available()) GTEST_SKIP() << "caddy was not fetched";
  const std::string dir = vn_http_test::scratch_dir("caddy");
  Caddy server(dir);
  ASSERT_TRUE(server.peer.ready);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/echo";
  run(
      [&] {
        Response resp;
        auto r = request(url, 2, "PUT");
        r.body = "payload";
        r.body_length = 7;
        // Asks the server for an interim 100 response before the final one. The search for " 100"
        // below covers the whole head, so a header value beginning with 100 would trip it too.
        r.headers = "Expect: 100-continue\n";
        EXPECT_EQ(vn_http_request_versioned(&r, &resp), 0);
        EXPECT_EQ(resp.head().rfind("HTTP/2 200", 0), 0u) << resp.head();
        EXPECT_EQ(resp.head().find(" 100"), std::string::npos) << resp.head();
        EXPECT_EQ(resp.text(), "payload");
      },
      &server.peer);
  vn_test::run_child({"/bin/rm", "-rf", dir});
}

// ---- TLS: versions, pins and the policy ----

using vn_http_test::s_server;

TEST_P(HttpClient, ServerOfferingOnlyHttp11IsRefused) {
  Peer server([](int p) { return s_server(p, {"-alpn", "http/1.1"}); }, Peer::tcp, "/dev/null", root_);
  ASSERT_TRUE(server.ready);
  const int port = server.port;
  const std::string url = "https://localhost:" + std::to_string(port) + "/small";
  run(
      [&] {
        Response resp;
        auto r = request(url);
        const int64_t rc = vn_http_request_versioned(&r, &resp);
        // 7.88 offers "h2,http/1.1" and falls back; 8.x offers "h2" alone and
        // the handshake fails.
        EXPECT_EQ(rc, http3() ? -4 : -6) << resp.curl_code;
        EXPECT_EQ(resp.body, nullptr);
        EXPECT_EQ(resp.headers, nullptr);
      },
      &server);
}

// sha256// and the base64 SHA-256 of the leaf's public key, by the openssl CLI.
std::string leaf_pin(const std::string& key) {
  vn_test::ChildResult r = vn_test::run_child(
      {"/bin/sh", "-c",
       "/usr/bin/openssl pkey -in '" + key +
           "' -pubout -outform der | /usr/bin/openssl dgst -sha256 -binary | /usr/bin/openssl enc -base64"});
  std::string b64 = r.out.substr(0, r.out.find('\n'));
  return "sha256//" + b64;
}

TEST_P(HttpClient, PinsMatchMismatchAndThePolicysPin) {
  Nghttpd server(true, root_);
  ASSERT_TRUE(server.peer.ready);
  const std::string url = "https://localhost:" + std::to_string(server.port) + "/small";
  const std::string good = leaf_pin(vn_test::test_pki().key), bad = leaf_pin(vn_test::test_pki().other_key);
  // Also catches an openssl that cannot run: both pins would then be the bare prefix, and so
  // equal.
  ASSERT_NE(good, bad);
  run(
      [&] {
        Response ok, mismatch, policy;
        auto r = request(url);
        r.pinned_key = good.c_str();
        EXPECT_EQ(vn_http_request_versioned(&r, &ok), 0);
        r.pinned_key = bad.c_str();
        // The same URL has just been accepted with the right pin, so this also shows that the
        // earlier success does not carry over to a request with another pin.
        EXPECT_EQ(vn_http_request_versioned(&r, &mismatch), -4);
        EXPECT_NE(mismatch.curl_code, 0);
        EXPECT_EQ(vn_tls_policy_set_pin_sha256(std::string(64, 'a').c_str()), 0);
        // With the request's own pin gone, the policy's pin is the only thing left that can cause
        // the -7.
        r.pinned_key = nullptr;
        EXPECT_EQ(vn_http_request_versioned(&r, &policy), -7) << "the policy's pin cannot apply here";
        // The policy outlives the request, so without this reset later requests in the process
        // would be refused as well.
        vn_tls_policy_reset();
      },
      &server.peer);
}

// Whether this run is the inner one of CaFileIsTheWholeTrust, inside its
// own mount namespace.
constexpr const char* kInsideTrustNamespace = "VN_TEST_INSIDE_TRUST_NAMESPACE";

// libcurl has a CA directory of its own (Debian's builds: /etc/ssl/certs).
// The test reruns itself in a private mount namespace where that directory
// holds only the root of a server the test CA never signed: given the test
// CA's file, the client must refuse that server, and accept it only when
// given the server's own root.
TEST_P(HttpClient, CaFileIsTheWholeTrust) {
  const auto& pki = vn_test::test_pki();
  // The outer run only starts the inner one and judges its output; the client is exercised below,
  // with the variable set.
  if (getenv(kInsideTrustNamespace) == nullptr) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // readlink() adds no terminating NUL, so the buffer starts zeroed and its last byte is held
    // back.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string dir = root_ + "/ca-dir";
    // OpenSSL finds a CA in a directory by a file named after the subject hash with ".0" added,
    // hence the computed name. exec makes the inner test's exit status the child's own, and the
    // filter names this same parameter, such as default_task.
    const std::string script = "mkdir -p " + dir + " && cp " + pki.self_signed + " " + dir +
                               "/$(/usr/bin/openssl x509 -hash -noout -in " + pki.self_signed + ").0 && mount --bind " +
                               dir + " /etc/ssl/certs && exec " + self + " --gtest_filter=" + info->test_suite_name() +
                               "." + info->name();
    vn_test::ChildOptions opts;
    opts.env = {std::string(kInsideTrustNamespace) + "=1"};
    opts.timeout_ms = 120000;
    vn_test::ChildResult r = vn_test::run_child({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The exit code is not enough: a filter that matches nothing also exits with 0, and so does a
    // skipped test.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  Peer server(
      [&](int p) {
        return std::vector<std::string>{"/usr/sbin/nghttpd", "-d",    root_,          "-a", "127.0.0.1",
                                        std::to_string(p),   pki.key, pki.self_signed};
      },
      Peer::tcp);
  ASSERT_TRUE(server.ready);
  const int port = server.port;
  const std::string url = "https://localhost:" + std::to_string(port) + "/small";
  // ca_file is a reference into the test PKI's strings, not a copy.
  struct Case {
    const char* name;
    const std::string& ca_file;
    int64_t rc, curl_code;
  } cases[] = {
      {"the server's own root", pki.self_signed, 0, 0},
      {"the test CA, which did not sign it", pki.ca, -4, 60},
  };
  run(
      [&] {
        for (const Case& c : cases) {
          Response resp;
          auto r = request(url);
          r.ca_file = c.ca_file.c_str();
          EXPECT_EQ(vn_http_request_versioned(&r, &resp), c.rc) << c.name;
          EXPECT_EQ(resp.curl_code, c.curl_code) << c.name;
        }
      },
      &server);
}

TEST_P(HttpClient, MinimumTls13RefusesATls12Server) {
  Peer server([](int p) { return s_server(p, {"-tls1_2", "-alpn", "h2"}); }, Peer::tcp, "/dev/null", root_);
  ASSERT_TRUE(server.ready);
  const int port = server.port;
  const std::string url = "https://localhost:" + std::to_string(port) + "/small";
  // Set before run() so that it is in force in either mode. The server does offer h2, which leaves
  // the TLS version as the only thing the two sides cannot agree on.
  ASSERT_EQ(vn_tls_policy_set_min(13), 0);
  run(
      [&] {
        Response resp;
        auto r = request(url);
        EXPECT_EQ(vn_http_request_versioned(&r, &resp), -4);
        EXPECT_NE(resp.curl_code, 0);
      },
      &server);
  vn_tls_policy_reset();
}

// ---- Timeouts and cancellation against a listener that never answers ----

TEST_P(HttpClient, SilentServerTimesOut) {
  // Nothing accepts here. The kernel still completes the TCP connection from the backlog, so the
  // client is left waiting in the TLS handshake until its 300 ms are up.
  const int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 16);
  ASSERT_GE(listener, 0);
  const std::string url = "https://localhost:" + std::to_string(vn_net_test::port_of(listener)) + "/";
  run([&] {
    Response resp;
    auto r = request(url);
    r.timeout_ms = 300;
    EXPECT_EQ(vn_http_request_versioned(&r, &resp), -2);
    EXPECT_EQ(resp.curl_code, 28);
  });
  vn_net_close(listener);
}

// Carries a task's input and its outcome. It lives on the test's stack, so the task must be
// awaited before the test returns. The 99s are no code the tests expect, which makes an untouched
// field visible.
struct Parked {
  std::string url;
  vn_http_session* session = nullptr;
  int64_t results[2] = {99, 99};
  int64_t rc = 99;
};

int64_t VN_CALLBACK parked_request(void* arg) {
  auto* p = static_cast<Parked*>(arg);
  auto r = request(p->url);
  Response resp;
  p->rc = vn_http_request_versioned(&r, &resp);
  return 0;
}

int64_t VN_CALLBACK parked_session(void* arg) {
  auto* p = static_cast<Parked*>(arg);
  Batch b(p->url, 2);
  // Results go to the Parked record rather than the batch's own array, which is gone when the task
  // returns.
  p->rc = vn_http_session_request(p->session, b.reqs.data(), b.resps, p->results, 2);
  return 0;
}

TEST_P(HttpClient, CancellingAParkedTaskEndsItsTransfers) {
  if (!in_task()) GTEST_SKIP() << "cancellation is a task's";
  const int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 16);
  ASSERT_GE(listener, 0);
  Parked one, batch;
  one.url = batch.url = "https://localhost:" + std::to_string(vn_net_test::port_of(listener)) + "/";
  batch.session = vn_http_session_open();
  ASSERT_NE(batch.session, nullptr);
  for (auto [entry, p] : {std::pair{&parked_request, &one}, std::pair{&parked_session, &batch}}) {
    vn_task* t = vn_async_spawn_ptr(entry, p);
    // Its connection arriving shows the transfer under way.
    const int64_t conn = vn_net_accept(listener);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(vn_async_cancel(t), 1);
    vn_async_await(t);
    // The connection is held open until the task has ended, so it is the cancellation that stops
    // the transfer and not a closed peer.
    vn_net_close(conn);
  }
  EXPECT_EQ(one.rc, -125);
  EXPECT_EQ(batch.rc, -125);
  EXPECT_EQ(batch.results[0], -125);
  EXPECT_EQ(batch.results[1], -125);
  EXPECT_EQ(vn_http_session_close(batch.session), 0) << "not left busy";
  vn_net_close(listener);
}

// ---- Sessions ----

TEST_P(HttpClient, SessionBatchesShareOneConnection) {
  Nghttpd server(true, root_);
  ASSERT_TRUE(server.peer.ready);
  const std::string url = "https://localhost:" + std::to_string(server.port) + "/small";
  vn_http_session* s = vn_http_session_open();
  ASSERT_NE(s, nullptr);
  run(
      [&] {
        // Two batches of 16, the largest a session takes, make 32 requests. The second round shows
        // that the connection also survives between calls, not just within one.
        for (int round = 0; round < 2; round++) {
          Batch b(url, 16);
          EXPECT_EQ(b.send(s, 16), 0);
          for (int i = 0; i < 16; i++) {
            EXPECT_EQ(b.results[i], 0) << i;
            EXPECT_EQ(b.resps[i].text(), "hello\n") << i;
          }
        }
      },
      &server.peer);
  EXPECT_EQ(server.connections(), 1u) << vn_test::read_file(server.log).substr(0, 2000);
  EXPECT_EQ(vn_http_session_close(s), 0);
}

TEST_P(HttpClient, SessionArgumentsAndMixedBatches) {
  Nghttpd server(false, root_);
  ASSERT_TRUE(server.peer.ready);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/small";
  vn_http_session* s = vn_http_session_open();
  ASSERT_NE(s, nullptr);
  run(
      [&] {
        // Seventeen full records and result slots, so that a count of 17 is refused for the number
        // itself and not for missing storage.
        Batch b(url, 17);
        EXPECT_EQ(b.send(s, 0), -1);
        EXPECT_EQ(b.send(s, 17), -1);
        EXPECT_EQ(b.send(nullptr, 1), -1);
        EXPECT_EQ(vn_http_session_request(s, nullptr, b.resps, b.results, 1), -1);
        EXPECT_EQ(vn_http_session_request(s, b.reqs.data(), b.resps, nullptr, 1), -1);
        // One bad entry does not sink the batch: the call returns 0, this entry gets -1 and its
        // neighbour is still answered.
        b.reqs[0].method = "BAD METHOD";
        EXPECT_EQ(b.send(s, 2), 0);
        EXPECT_EQ(b.results[0], -1);
        EXPECT_EQ(b.results[1], 0);
        EXPECT_EQ(b.resps[1].text(), "hello\n");
      },
      &server.peer);
  EXPECT_EQ(vn_http_session_close(s), 0);
  EXPECT_EQ(vn_http_session_close(nullptr), -1);
}

TEST_P(HttpClient, BusySessionRefusesASecondCall) {
  if (!in_task()) GTEST_SKIP() << "two tasks";
  const int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 16);
  ASSERT_GE(listener, 0);
  Parked first;
  first.url = "https://localhost:" + std::to_string(vn_net_test::port_of(listener)) + "/";
  first.session = vn_http_session_open();
  ASSERT_NE(first.session, nullptr);
  vn_task* t = vn_async_spawn_ptr(&parked_session, &first);
  // Waiting for the connection proves that the first call is under way, so the second is sure to
  // find the session busy.
  const int64_t conn = vn_net_accept(listener);
  ASSERT_GE(conn, 0);
  Parked second = first;
  // The copy shares the session but must start with its own untouched results, so that the check
  // for 99 means the refused call wrote nothing.
  second.results[0] = second.results[1] = 99;
  vn_task* t2 = vn_async_spawn_ptr(&parked_session, &second);
  EXPECT_EQ(vn_async_await(t2), 0);
  EXPECT_EQ(second.rc, -8);
  EXPECT_EQ(second.results[0], 99) << "nothing changed";
  // A refused close leaves the session open, and the same pointer is closed with success once the
  // first call has ended.
  EXPECT_EQ(vn_http_session_close(first.session), -8);
  vn_async_cancel(t);
  vn_async_await(t);
  EXPECT_EQ(first.rc, -125);
  EXPECT_EQ(vn_http_session_close(first.session), 0);
  vn_net_close(conn);
  vn_net_close(listener);
}

// ---- HTTP/3 ----

TEST_P(HttpClient, Http3AgainstGtlsserver) {
  // Without HTTP/3 the refusal is still checked before the test is marked as skipped; no server is
  // needed for it.
  if (!http3()) {
    auto r = request("https://localhost:9/", 3);
    Response resp;
    EXPECT_EQ(vn_http_request_versioned(&r, &resp), -3);
    GTEST_SKIP() << "this libcurl offers no HTTP/3";
  }
  EXPECT_EQ(versions_, 3);
  const auto& pki = vn_test::test_pki();
  Peer server(
      [&](int p) {
        return std::vector<std::string>{"/usr/sbin/gtlsserver", "-q",    "-d",     root_, "127.0.0.1",
                                        std::to_string(p),      pki.key, pki.chain};
      },
      Peer::udp);
  ASSERT_TRUE(server.ready);
  const int port = server.port;
  const std::string url = "https://localhost:" + std::to_string(port) + "/small";
  run(
      [&] {
        Response resp;
        auto r = request(url, 3);
        EXPECT_EQ(vn_http_request_versioned(&r, &resp), 0) << resp.curl_code;
        EXPECT_EQ(resp.version, 3);
        EXPECT_EQ(resp.text(), "hello\n");
        EXPECT_EQ(resp.head().rfind("HTTP/3 200", 0), 0u) << resp.head();
      },
      &server);
}

// GoogleTest accepts only letters, digits and underscores here and needs the names to be unique:
// "debian" with Mode::task gives debian_task.
std::string name(const ::testing::TestParamInfo<std::tuple<const char*, Mode>>& info) {
  return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) == Mode::task ? "_task" : "_thread");
}

// Two libraries by two modes give four runs of each test. SetUp compares the first value with
// "debian", so a new name added here would run with the default library until SetUp handles it.
INSTANTIATE_TEST_SUITE_P(Libcurls, HttpClient,
                         ::testing::Combine(::testing::Values("default", "debian"),
                                            ::testing::Values(Mode::thread, Mode::task)),
                         name);

}  // namespace
