// WebSocket over the provider: a server connection over an HTTP/2
// extended CONNECT stream (python3-h2 with websockets' sans-I/O frames as
// the client), the refusals answered on the stream, and the client's
// argument rules and failed-attempt cleanup.
// vn-sanitize: address thread
#include <fcntl.h>

#include <atomic>
#include <gtest/gtest.h>

#include "net/ws_peers.h"

using namespace vn_ws_test;

namespace {

constexpr int64_t kCleartext = 4;

// Fields not set here stay zero from the braces. The body limit is 1 << 20, or 1048576 bytes.
vn_http_listener_config cleartext() {
  vn_http_listener_config c{};
  c.protocols = kCleartext;
  c.timeout_ms = 30000;
  c.body_limit = 1 << 20;
  return c;
}

// Owns one listener for the length of a test. The opener is a parameter, so the same wrapper
// serves the WebSocket listener and the plain one. A failed open leaves l null, which is why each
// test asserts l.l before it asks for the port.
struct Listener {
  explicit Listener(decltype(&vn_http_listener_open) open) {
    vn_http_listener_config c = cleartext();
    char message[256] = "";
    l = open(&c, message, sizeof message);
    // EXPECT and not ASSERT: a fatal assertion returns from its function, which googletest does
    // not support in a constructor.
    EXPECT_NE(l, nullptr) << message;
  }
  ~Listener() {
    if (l) vn_http_listener_close(l);
  }
  int64_t port() const { return vn_http_listener_port(l); }
  vn_http_listener* l = nullptr;
};

// The h2 peer on a thread of its own while the test serves it.
struct H2Peer {
  H2Peer(int64_t port, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/net/ws_h2_peer.py",
                                     std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    // argv is captured by value because the constructor's local may be gone before the thread
    // reads it. The thread also writes through this, so the object must stay where it was built.
    thread = std::thread([this, argv] {
      vn_test::ChildOptions o;
      o.timeout_ms = 120000;
      result = vn_test::run_child(argv, o);
    });
  }
  // The join is what makes result complete and readable without a lock. The joinable check lets a
  // test call this and the destructor call it again.
  const vn_test::ChildResult& finish() {
    if (thread.joinable()) thread.join();
    return result;
  }
  // Destroying a joinable std::thread ends the program, so a test that leaves early at a failed
  // ASSERT still joins here. Tests declare the peer after the listener, so the peer is waited for
  // while the listener is still open.
  ~H2Peer() { finish(); }
  vn_test::ChildResult result;
  std::thread thread;
};

bool accept_one(Listener& l, vn_http_listener_request* r) { return vn_http_listener_accept(l.l, r, 60000) == 1; }

}  // namespace

TEST(WsAcceptStream, EchoesOverAnHttp2Stream) {
  Listener l(vn_http_listener_websocket_open);
  ASSERT_NE(l.l, nullptr);
  H2Peer peer(l.port(), {"echo", "sec-websocket-protocol=a, chat"});
  vn_http_listener_request r;
  ASSERT_TRUE(accept_one(l, &r));
  EXPECT_EQ(vn_http_listener_is_websocket(&r), 1);
  // Origin comes first, then the subprotocol. The peer offers "a, chat", so "chat" is found in its
  // list and comes back in the response headers.
  vn_ws_options o{nullptr, "chat"};
  int64_t ws = vn_ws_accept_stream(&r, 30000, &o);
  ASSERT_GT(ws, 0);
  // The record moved into the connection.
  EXPECT_EQ(r.request, nullptr);
  EXPECT_EQ(vn_http_listener_release(&r), -1);
  // Three echoes match the three message lines the peer prints: two texts and one binary of 100000
  // bytes.
  EXPECT_EQ(echo_until_close(ws, 1 << 20), 3);
  const auto& out = peer.finish();
  EXPECT_EQ(out.out,
            "status 200\nsec-websocket-protocol chat\ntext hello\ntext one two\nbinary 100000 ok\nclosed 1000\nend\n")
      << out.err;
}

// A refusal of this kind returns -3 after a reply has gone out on the stream, but leaves the
// request with the caller, who must still release it. The peer's whole output is compared, so an
// extra header line would fail the case too.
TEST(WsAcceptStream, RefusalsAreAnsweredAndTheRecordStaysTheCallers) {
  struct {
    const char* name;
    std::vector<std::string> peer_args;
    vn_ws_options options;
    std::string reply;
  } cases[] = {
      {"version 12", {"echo", "sec-websocket-version=12"}, {}, "status 426\nsec-websocket-version 13\n"},
      {"origin missing", {"echo"}, {"https://example.org", nullptr}, "status 400\n"},
      {"origin different", {"echo", "origin=https://evil.org"}, {"https://example.org", nullptr}, "status 400\n"},
      {"subprotocol not offered", {"echo", "sec-websocket-protocol=a, b"}, {nullptr, "chat"}, "status 400\n"},
  };
  // Every case gets its own listener, peer and request, so one refusal cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l(vn_http_listener_websocket_open);
    ASSERT_NE(l.l, nullptr);
    H2Peer peer(l.port(), c.peer_args);
    vn_http_listener_request r;
    ASSERT_TRUE(accept_one(l, &r));
    EXPECT_EQ(vn_ws_accept_stream(&r, 30000, &c.options), -3);
    ASSERT_NE(r.request, nullptr);
    EXPECT_EQ(vn_http_listener_release(&r), 0);
    EXPECT_EQ(peer.finish().out, c.reply);
  }
}

// The plain opener yields a request that is no WebSocket stream. The result is -1, not -3: no
// reply was made, and the caller can still respond and release.
TEST(WsAcceptStream, BufferedRequestIsRefusedWithoutAReply) {
  Listener l(vn_http_listener_open);
  ASSERT_NE(l.l, nullptr);
  H2Peer peer(l.port(), {"get"});
  vn_http_listener_request r;
  ASSERT_TRUE(accept_one(l, &r));
  EXPECT_EQ(vn_ws_accept_stream(&r, 30000, nullptr), -1);
  // Nothing was sent: the reply the peer sees is ours.
  EXPECT_EQ(vn_http_listener_respond(&r, 204, "", nullptr, 0), 0);
  EXPECT_EQ(vn_http_listener_release(&r), 0);
  EXPECT_EQ(peer.finish().out, "status 204\n");
}

TEST(WsAcceptStream, RefusesBadArguments) {
  vn_http_listener_request empty{};
  EXPECT_EQ(vn_ws_accept_stream(nullptr, 1000, nullptr), -1);
  EXPECT_EQ(vn_ws_accept_stream(&empty, 1000, nullptr), -1);
}

// Three results are told apart: 1 accepts, -1 is a version other than 13, and 0 is a block that is
// malformed, repeats a header or lacks a required value. Subprotocols match as whole list items:
// "x,chat" contains "chat", while "chats" does not.
TEST(WsProviderRequest, HeaderBlockTable) {
  vn_ws_options none{}, origin{"https://o", nullptr}, sub{nullptr, "chat"};
  struct {
    const char* block;
    const vn_ws_options* options;
    int64_t result;
  } cases[] = {
      {"sec-websocket-version: 13\n", &none, 1},
      {"sec-websocket-version:  13 \n", &none, 1},
      {"Sec-WebSocket-Version: 13\n", &none, 1},
      {"sec-websocket-version: 12\n", &none, -1},
      {"", &none, 0},
      {"sec-websocket-version: 13\nsec-websocket-version: 13\n", &none, 0},
      {"sec-websocket-version: 13", &none, 0},
      {"sec-websocket-version: 13\nbroken\n", &none, 0},
      {"sec-websocket-version: 13\norigin: https://o\n", &origin, 1},
      {"sec-websocket-version: 13\norigin: https://o\norigin: https://o\n", &origin, 0},
      {"sec-websocket-version: 13\n", &origin, 0},
      {"sec-websocket-version: 13\nsec-websocket-protocol: x,chat\n", &sub, 1},
      {"sec-websocket-version: 13\nsec-websocket-protocol: chats\n", &sub, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vn_ws_check_provider_request(c.block, c.options), c.result) << c.block;
}

TEST(WsConnectVersioned, RefusesBadConfigs) {
  // Builds a fresh config each time, so a case differs from it in one field only and the -1 can be
  // put down to that field.
  auto good = [] {
    return vn_ws_connect_config{"localhost", "localhost", "/chat", nullptr, nullptr, nullptr, 443, 2, 1000};
  };
  // 64437 bytes with the slash. The long strings are tried after the table because its entries are
  // plain function pointers, and a lambda that captures a local cannot become one.
  std::string long_path = "/" + std::string(64436, 'p');
  std::string long_origin(513, 'o');
  struct {
    const char* name;
    void (*change)(vn_ws_connect_config*);
  } cases[] = {
      {"empty host", [](vn_ws_connect_config* k) { k->host = ""; }},
      {"port 0", [](vn_ws_connect_config* k) { k->port = 0; }},
      {"version 1", [](vn_ws_connect_config* k) { k->version = 1; }},
      {"timeout 0", [](vn_ws_connect_config* k) { k->timeout_ms = 0; }},
      {"authority with @", [](vn_ws_connect_config* k) { k->authority = "u@h"; }},
      {"empty authority", [](vn_ws_connect_config* k) { k->authority = ""; }},
      {"path with #", [](vn_ws_connect_config* k) { k->path = "/chat#frag"; }},
      {"path without /", [](vn_ws_connect_config* k) { k->path = "chat"; }},
      {"origin with a space", [](vn_ws_connect_config* k) { k->origin = "a b"; }},
      {"subprotocol not a token", [](vn_ws_connect_config* k) { k->subprotocol = "a,b"; }},
  };
  EXPECT_EQ(vn_ws_connect_versioned(nullptr), -1);
  for (const auto& c : cases) {
    vn_ws_connect_config k = good();
    c.change(&k);
    EXPECT_EQ(vn_ws_connect_versioned(&k), -1) << c.name;
  }
  vn_ws_connect_config k = good();
  k.path = long_path.c_str();
  EXPECT_EQ(vn_ws_connect_versioned(&k), -1);
  // Start over, or the long path would still be there to cause the refusal.
  k = good();
  k.origin = long_origin.c_str();
  EXPECT_EQ(vn_ws_connect_versioned(&k), -1);
}

// The provider beside the tests has no WebSocket client: -6, and no socket
// was opened for the attempt.
TEST(WsConnectVersioned, ProviderWithoutClientEntriesIsMinusSixBeforeAnySocket) {
  const vn_http_provider* p = vn_http_provider_load();
  ASSERT_NE(p, nullptr);
  if (vn_http_provider_has(p, vn_http_feature::websocket_client)) GTEST_SKIP() << "the provider has a client";
  // open returns the lowest free descriptor. If a connect attempt left one open, it would take
  // this number and the second open would get a higher one.
  int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  vn_ws_connect_config k{"127.0.0.1", "127.0.0.1", "/chat", nullptr, nullptr, nullptr, 9, 3, 1000};
  EXPECT_EQ(vn_ws_connect_versioned(&k), -6);
  k.version = 2;
  EXPECT_EQ(vn_ws_connect_versioned(&k), -6);
  int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(after);
  EXPECT_EQ(after, before);
}

namespace {

// A provider whose client steps all fail with one result; it counts what
// was opened and closed.
std::atomic<int> g_opens, g_closes, g_steps;
std::atomic<int64_t> g_step_result;
// The socket each open was given, in order, so the test can later ask the kernel whether it was
// closed.
int64_t g_sockets[8];
// Only the addresses matter: they stand as distinct non-null client handles, and the fakes never
// read through them.
int g_tokens[8];

vh_ws_client* fake_open(int64_t socket, const vh_ws_client_options*) {
  int i = g_opens++;
  g_sockets[i] = socket;
  return reinterpret_cast<vh_ws_client*>(&g_tokens[i]);
}
// Reports no events and no timeout through io, then returns whatever result the running test has
// set.
int64_t fake_step(vh_ws_client*, int64_t, void*, int64_t, int32_t* io) {
  io[0] = 0;
  io[1] = -1;
  g_steps++;
  return g_step_result;
}
void fake_close(vh_ws_client*) { g_closes++; }

}  // namespace

TEST(WsConnectQuic, FailedAttemptsAreClosedOnceAndForgotten) {
  for (int64_t failure : {-12, -13, -14}) {
    SCOPED_TRACE(failure);
    // The counters are globals shared by all cases, so each failure starts from zero.
    g_opens = g_closes = g_steps = 0;
    g_step_result = failure;
    vn_http_provider fake{};
    fake.ws_client_open = fake_open;
    fake.ws_client_step = fake_step;
    fake.ws_client_close = fake_close;
    // On the heap because vn_ws_close_connection takes it at the end; the test does not free it
    // itself. Zero-filling leaves client null.
    auto* c = static_cast<vn_ws_connection*>(calloc(1, sizeof(vn_ws_connection)));
    c->provider = &fake;
    c->is_client = 1;
    // Zero is a valid descriptor, so "no socket" has to be set as -1 by hand.
    c->socket = -1;
    c->timeout_ms = 5000;
    vn_ws_connect_config k{"127.0.0.1", "127.0.0.1", "/chat", nullptr, nullptr, nullptr, 9, 3, 5000};
    vh_ws_client_options o{};
    EXPECT_EQ(vn_ws_connect_quic(c, &k, &o, vnp_tick_ms() + 5000), failure);
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(c->client, nullptr);
    EXPECT_EQ(c->socket, -1);
    // The attempt's socket is closed already.
    EXPECT_EQ(fcntl(static_cast<int>(g_sockets[0]), F_GETFD), -1);
    // The failed attempt has already reset client and socket, so closing the connection must not
    // close the client a second time.
    vn_ws_close_connection(c);
    EXPECT_EQ(g_closes, 1);
  }
}

// The .invalid domain is reserved and never resolves. The fake provider has no functions set, so
// the attempt has to end before it needs a client.
TEST(WsConnectQuic, AnUnresolvableHostIsMinusOne) {
  vn_http_provider fake{};
  vn_ws_connection c{};
  c.provider = &fake;
  c.socket = -1;
  vn_ws_connect_config k{"no-such-host.invalid", "a", "/", nullptr, nullptr, nullptr, 9, 3, 1000};
  vh_ws_client_options o{};
  EXPECT_EQ(vn_ws_connect_quic(&c, &k, &o, vnp_tick_ms() + 5000), -1);
}

TEST(WsProviderStep, WaitsBetweenWouldBlocksUntilTheDeadline) {
  g_steps = 0;
  g_step_result = -11;
  vn_http_provider fake{};
  fake.ws_client_step = fake_step;
  vn_ws_connection c{};
  c.provider = &fake;
  c.client = reinterpret_cast<vh_ws_client*>(&g_tokens[0]);
  c.socket = -1;
  // No events and no timeout: the step sleeps what is left, then -2.
  EXPECT_EQ(vn_ws_provider_step(&c, 1, nullptr, 0, vnp_tick_ms() + 20), -2);
  // Only a lower bound, since how many steps fit into the 20 ms depends on timing.
  EXPECT_GE(g_steps, 1);
}
