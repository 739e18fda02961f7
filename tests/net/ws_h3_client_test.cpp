// The versioned WebSocket client over HTTP/3: messages both ways between
// vn_ws_connect_versioned and vn_ws_accept_stream on our own HTTP/3
// listener, the server's refusals and aborts as the client sees them, and
// a name with several addresses tried in turn.
// vn-sanitize: address thread
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "core/scheduler.h"
#include "net/ws_peers.h"
#include "platform/resolve.h"

using namespace vn_ws_test;

namespace {

constexpr int64_t kHttp3 = 2;

bool provider_has_client() { return vn_http_provider_has(vn_http_provider_load(), vn_http_feature::websocket_client); }

std::string receive_text(int64_t ws, int64_t maximum = 4 << 20) {
  vn_ws_message m{};
  int64_t r = vn_ws_receive(ws, maximum, &m);
  if (r != 0) return "receive " + std::to_string(r);
  return std::to_string(m.opcode) + " " + take(&m);
}

// A WebSocket listener serving HTTP/3 and one server thread that handles the
// first request it accepts.
struct H3Server {
  explicit H3Server(std::function<void(vn_http_listener_request*)> serve, const char* host = nullptr,
                    int64_t port = 0) {
    const auto& pki = vn_test::test_pki();
    vn_http_listener_config lc{host, pki.chain.c_str(), pki.key.c_str(), port, kHttp3, kGuardMs, 1 << 20};
    char message[256] = "";
    l = vn_http_listener_websocket_open(&lc, message, sizeof message);
    EXPECT_NE(l, nullptr) << message;
    if (l == nullptr || !serve) return;
    thread = std::thread([this, serve] {
      vn_http_listener_request r{};
      if (vn_http_listener_accept(l, &r, kGuardMs) != 1) return;
      serve(&r);
      if (r.request != nullptr) vn_http_listener_release(&r);
    });
  }
  ~H3Server() {
    if (thread.joinable()) thread.join();
    if (l != nullptr) vn_http_listener_close(l);
  }
  vn_ws_connect_config config(const char* subprotocol = nullptr) const {
    return vn_ws_connect_config{"localhost",
                                "localhost",
                                "/chat",
                                nullptr,
                                subprotocol,
                                vn_test::test_pki().ca.c_str(),
                                vn_http_listener_port(l),
                                3,
                                kGuardMs};
  }
  vn_http_listener* l = nullptr;
  std::thread thread;
};

// "localhost" as 127.0.0.2, then 127.0.0.1.
int32_t two_addresses(const char* host, const char* service, const vnp_addrinfo_hints* hints, vnp_addrinfo** out) {
  return vn_net_test::localhost_as("127.0.0.2", "127.0.0.1", host, service, hints, out);
}

// The resolver swapped for one scope.
struct SwappedLookup {
  SwappedLookup() { vn_resolver_lookup = two_addresses; }
  ~SwappedLookup() { vn_resolver_lookup = vnp_getaddrinfo; }
};

// A UDP socket on 127.0.0.2 that takes datagrams and never answers.
struct Swallower {
  explicit Swallower(int64_t port) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Swallower() {
    if (fd >= 0) close(fd);
  }
  // Something knocked.
  bool received() const {
    char b[2048];
    return recv(fd, b, sizeof b, MSG_DONTWAIT) > 0;
  }
  int fd = -1;
  bool bound = false;
};

int64_t connect_in_task(vn_ws_connect_config* k) {
  return vn_async_await(vn_async_spawn1(
      [](void* a) VN_CALLBACK -> int64_t {
        int64_t ws = vn_ws_connect_versioned(static_cast<vn_ws_connect_config*>(a));
        if (ws <= 0) return ws;
        close_normally(ws);
        return 1;
      },
      k));
}

}  // namespace

TEST(WsH3Client, EchoesTextBinaryLargeMessagesAndPingsThenCloses) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  ASSERT_TRUE(provider_has_client());
  int64_t echoed = -1, accepted = 0;
  H3Server server([&](vn_http_listener_request* r) {
    vn_ws_options o{nullptr, "chat"};
    accepted = vn_ws_accept_stream(r, kGuardMs, &o);
    if (accepted > 0) echoed = echo_until_close(accepted, 32 << 20);
  });
  ASSERT_NE(server.l, nullptr);
  vn_ws_connect_config k = server.config("chat");
  int64_t ws = vn_ws_connect_versioned(&k);
  ASSERT_GT(ws, 0);

  EXPECT_EQ(vn_ws_send(ws, 1, "hello", 5), 0);
  EXPECT_EQ(receive_text(ws), "1 hello");
  // A ping is answered by the server's runtime; the next message still comes.
  EXPECT_EQ(vn_ws_send(ws, 9, "p", 1), 0);
  EXPECT_EQ(vn_ws_send(ws, 2, "\x00\x01\x02", 3), 0);
  EXPECT_EQ(receive_text(ws), std::string("2 \x00\x01\x02", 5));
  // Far larger than the receive buffer, the send buffers and every
  // flow-control window, in both directions at once.
  const std::string blob = counter_bytes(16 << 20);
  EXPECT_EQ(vn_ws_send(ws, 2, blob.data(), static_cast<int64_t>(blob.size())), 0);
  vn_ws_message m{};
  EXPECT_EQ(vn_ws_receive(ws, 32 << 20, &m), 0);
  EXPECT_TRUE(take_equals(&m, 2, blob));
  close_normally(ws);
  server.thread.join();
  EXPECT_EQ(echoed, 3);
}

TEST(WsH3Client, ServerRefusalsGiveMinusThirteen) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  ASSERT_TRUE(provider_has_client());
  struct Case {
    const char* name;
    std::function<int64_t(vn_http_listener_request*)> serve;
    int64_t server_result;
  } cases[] = {
      {"origin required",
       [](vn_http_listener_request* r) {
         vn_ws_options o{"https://example.org", nullptr};
         return vn_ws_accept_stream(r, kGuardMs, &o);
       },
       -3},
      {"upgrade required",
       [](vn_http_listener_request* r) { return vn_http_listener_respond(r, 426, "sec-websocket-version: 13", "", 0); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t served = 1;
    H3Server server([&](vn_http_listener_request* r) { served = c.serve(r); });
    ASSERT_NE(server.l, nullptr);
    vn_ws_connect_config k = server.config();
    EXPECT_EQ(vn_ws_connect_versioned(&k), -13);
    server.thread.join();
    EXPECT_EQ(served, c.server_result);
  }
}

TEST(WsH3Client, AServerThatGoesAwayEndsTheClientsReceive) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  ASSERT_TRUE(provider_has_client());
  H3Server server(nullptr);
  ASSERT_NE(server.l, nullptr);
  vn_http_listener* l = server.l;
  server.l = nullptr;  // closed by the serving thread
  std::thread serving([l] {
    vn_http_listener_request r{};
    int64_t ws = vn_http_listener_accept(l, &r, kGuardMs) == 1 ? vn_ws_accept_stream(&r, kGuardMs, nullptr) : -1;
    vn_ws_message m{};
    // Once the first message is in, the listener goes with the connection.
    if (ws > 0 && vn_ws_receive(ws, 1024, &m) == 0) vn_native_free(m.data);
    vn_http_listener_close(l);
    if (ws > 0) vn_ws_disconnect(ws);
  });
  vn_ws_connect_config k{
      "localhost", "localhost", "/chat", nullptr, nullptr, vn_test::test_pki().ca.c_str(), vn_http_listener_port(l),
      3,           kGuardMs};
  int64_t ws = vn_ws_connect_versioned(&k);
  EXPECT_GT(ws, 0);
  if (ws > 0) {
    EXPECT_EQ(vn_ws_send(ws, 1, "bye", 3), 0);
    vn_ws_message m{};
    const int64_t r = vn_ws_receive(ws, 1024, &m);
    // Either the server's runtime still sent its close or the stream broke:
    // never a message, never a wait for the deadline.
    EXPECT_TRUE(r < 0 || m.opcode == 8) << r << " " << m.opcode;
    vn_native_free(m.data);
    vn_ws_disconnect(ws);
  }
  serving.join();
}

TEST(WsH3Client, AnAddressThatNeverAnswersGetsItsShareThenTheNextConnects) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  ASSERT_TRUE(provider_has_client());
  H3Server server(
      [](vn_http_listener_request* r) {
        int64_t ws = vn_ws_accept_stream(r, kGuardMs, nullptr);
        if (ws > 0) echo_until_close(ws, 1024);
      },
      "127.0.0.1");
  ASSERT_NE(server.l, nullptr);
  Swallower silent(vn_http_listener_port(server.l));
  ASSERT_TRUE(silent.bound);
  SwappedLookup lookup;
  // Each of the two addresses may take half of the time.
  vn_ws_connect_config k = server.config();
  k.timeout_ms = 8000;
  EXPECT_EQ(connect_in_task(&k), 1);
  EXPECT_TRUE(silent.received()) << "the first address was tried first";
}

TEST(WsH3Client, ARefusalAtTheFirstAddressEndsTheAttempts) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  ASSERT_TRUE(provider_has_client());
  // A client that went on to the second address would reach its listener.
  H3Server second(nullptr, "127.0.0.1");
  ASSERT_NE(second.l, nullptr);
  H3Server refusing([](vn_http_listener_request* r) { vn_http_listener_respond(r, 403, "", "", 0); }, "127.0.0.2",
                    vn_http_listener_port(second.l));
  ASSERT_NE(refusing.l, nullptr);
  SwappedLookup lookup;
  vn_ws_connect_config k = second.config();
  EXPECT_EQ(connect_in_task(&k), -13);
  vn_http_listener_request r{};
  EXPECT_EQ(vn_http_listener_accept(second.l, &r, 0), 0) << "nothing reached the second address";
}
