// The versioned WebSocket client over HTTP/3: messages both ways between
// vn_ws_connect_versioned and vn_ws_accept_stream on our own HTTP/3
// listener, the server's refusals and aborts as the client sees them.
// vn-sanitize: address thread
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "net/ws_peers.h"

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

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(i * 7 + (i >> 11));
  return s;
}

// A WebSocket listener serving HTTP/3 and one server thread that handles the
// first request it accepts.
struct H3Server {
  explicit H3Server(std::function<void(vn_http_listener_request*)> serve) {
    const auto& pki = vn_test::test_pki();
    vn_http_listener_config lc{nullptr, pki.chain.c_str(), pki.key.c_str(), 0, kHttp3, 30000, 1 << 20};
    char message[256] = "";
    l = vn_http_listener_websocket_open(&lc, message, sizeof message);
    EXPECT_NE(l, nullptr) << message;
    if (l == nullptr) return;
    thread = std::thread([this, serve] {
      vn_http_listener_request r{};
      if (vn_http_listener_accept(l, &r, 60000) != 1) return;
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
                                60000};
  }
  vn_http_listener* l = nullptr;
  std::thread thread;
};

void close_normally(int64_t ws) {
  const char close_body[] = {0x03, static_cast<char>(0xE8)};
  EXPECT_EQ(vn_ws_send(ws, 8, close_body, 2), 0);
  vn_ws_message m{};
  EXPECT_EQ(vn_ws_receive(ws, 1024, &m), 0);
  EXPECT_EQ(m.opcode, 8);
  vn_native_free(m.data);
  EXPECT_EQ(vn_ws_disconnect(ws), 0);
}

}  // namespace

TEST(WsH3Client, EchoesTextBinaryLargeMessagesAndPingsThenCloses) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  ASSERT_TRUE(provider_has_client());
  int64_t echoed = -1, accepted = 0;
  H3Server server([&](vn_http_listener_request* r) {
    vn_ws_options o{nullptr, "chat"};
    accepted = vn_ws_accept_stream(r, 30000, &o);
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
  const std::string blob = pattern(16 << 20);
  EXPECT_EQ(vn_ws_send(ws, 2, blob.data(), static_cast<int64_t>(blob.size())), 0);
  EXPECT_TRUE(receive_text(ws, 32 << 20) == "2 " + blob);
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
         return vn_ws_accept_stream(r, 30000, &o);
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
  H3Server server([&](vn_http_listener_request* r) {
    int64_t ws = vn_ws_accept_stream(r, 30000, nullptr);
    if (ws <= 0) return;
    vn_ws_message m{};
    // Once the first message is in, the listener goes with the connection.
    if (vn_ws_receive(ws, 1024, &m) == 0) vn_native_free(m.data);
    vn_http_listener_close(server.l);
    server.l = nullptr;
    vn_ws_disconnect(ws);
  });
  ASSERT_NE(server.l, nullptr);
  vn_ws_connect_config k = server.config();
  int64_t ws = vn_ws_connect_versioned(&k);
  ASSERT_GT(ws, 0);
  EXPECT_EQ(vn_ws_send(ws, 1, "bye", 3), 0);
  vn_ws_message m{};
  const int64_t r = vn_ws_receive(ws, 1024, &m);
  // Either the server's runtime still sent its close or the stream broke:
  // never a message, never a wait for the deadline.
  EXPECT_TRUE(r < 0 || m.opcode == 8) << r << " " << m.opcode;
  vn_native_free(m.data);
  vn_ws_disconnect(ws);
}
