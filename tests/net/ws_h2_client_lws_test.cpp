// The versioned WebSocket client over HTTP/2 against an independent C
// server: libwebsockets' echo server (bench/peers/lws_echo.c) serving
// WebSocket on extended CONNECT streams over TLS.
// vn-sanitize: address thread
#include <gtest/gtest.h>

#include "net/ws_peers.h"

using namespace vn_ws_test;

#ifndef VN_LWS_ECHO
#define VN_LWS_ECHO ""
#endif

namespace {

struct LwsServer : ptest::Background {
  LwsServer()
      : ptest::Background({VN_LWS_ECHO, "server", "0", vn_test::test_pki().chain, vn_test::test_pki().key}, true) {}
};

// A payload that shows misplaced or repeated bytes.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + (i >> 10)) % 26);
  return s;
}

// Sends each message and checks its echo.
void expect_echoes(int64_t ws, int64_t opcode, size_t size, int times = 1) {
  std::string sent = pattern(size);
  for (int i = 0; i < times; i++) {
    ASSERT_EQ(vn_ws_send(ws, opcode, sent.data(), static_cast<int64_t>(sent.size())), 0) << size << " #" << i;
    vn_ws_message m{};
    ASSERT_EQ(vn_ws_receive(ws, 4 << 20, &m), 0) << size << " #" << i;
    EXPECT_EQ(m.opcode, opcode) << size;
    EXPECT_TRUE(take(&m) == sent) << size << " #" << i;
  }
}

struct WsH2ClientLws : ::testing::Test {
  void SetUp() override {
    if (!*VN_LWS_ECHO) GTEST_SKIP() << "libwebsockets is not installed";
    ASSERT_TRUE(vn_test::test_pki().ok);
    ASSERT_TRUE(vn_http_provider_has(vn_http_provider_load(), vn_http_feature::websocket_client));
    ASSERT_GT(server.port, 0);
    // The timeout bounds a stall only: this server gives upload credit back
    // a little at a time, so the largest echo crawls on a loaded machine.
    vn_ws_connect_config k{"127.0.0.1", "127.0.0.1", "/",  nullptr, nullptr, vn_test::test_pki().ca.c_str(),
                           server.port, 2,           300000};
    ws = vn_ws_connect_versioned(&k);
    ASSERT_GT(ws, 0);
  }
  LwsServer server;
  int64_t ws = 0;
};

}  // namespace

TEST_F(WsH2ClientLws, EchoesTextsAndBinariesOfEverySizeThenCloses) {
  // Sizes around the frame-length encodings, one HTTP/2 frame and the
  // server's 64 KiB fragments, and far past every flow-control window.
  struct Case {
    int64_t opcode;
    size_t size;
  } cases[] = {
      {1, 1}, {1, 125}, {1, 126}, {2, 65535}, {2, 65536}, {2, 16385}, {1, 200000}, {2, 1 << 20},
  };
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(expect_echoes(ws, c.opcode, c.size));
  close_normally(ws);
}

// The server returns nine bytes less upload credit than each DATA frame
// carries, so its windows shrink with every frame: past some 10 MiB on one
// connection the upload trickles 8 bytes a round trip (both sides busy)
// and the echoes do not finish.  Off until the peer keeps its windows.
TEST_F(WsH2ClientLws, DISABLED_KeepsEchoingPastTheServersWindowsOnOneConnection) {
  ASSERT_NO_FATAL_FAILURE(expect_echoes(ws, 2, 1 << 20, 32));
  EXPECT_EQ(vn_ws_disconnect(ws), 0);
}
