// The versioned WebSocket client over HTTP/2 with TLS: messages both ways
// through the provider's client against python3-h2 serving extended
// CONNECT (websockets' sans-I/O frames), and the refusals a client must make.
// vn-sanitize: address thread
#include <stdlib.h>

#include <fstream>
#include <gtest/gtest.h>

#include "net/ws_peers.h"

using namespace vn_ws_test;

namespace {

// ws_client_peer.py in one mode, with the test leaf unless told otherwise.
struct H2Server : ptest::Background {
  // The chain can be swapped while the key stays the same, which lets the refusal test present
  // certificates the client must reject.
  explicit H2Server(const std::string& mode, const std::string& chain = vn_test::test_pki().chain)
      : ptest::Background({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/provider/ws_client_peer.py", chain,
                           vn_test::test_pki().key, mode},
                          true) {}
};

// The 2 before the timeout selects HTTP/2. The config holds bare pointers, so the subprotocol
// string must outlive the connect call.
vn_ws_connect_config config(const H2Server& s, const char* subprotocol = nullptr, int64_t timeout_ms = 60000) {
  return vn_ws_connect_config{"127.0.0.1", "127.0.0.1", "/chat",   nullptr, subprotocol, vn_test::test_pki().ca.c_str(),
                              s.port,      2,           timeout_ms};
}

bool provider_has_client() { return vn_http_provider_has(vn_http_provider_load(), vn_http_feature::websocket_client); }

// SSL_CERT_FILE for one scope.
struct CertFileEnv {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
  // environment belongs to the whole process, so scopes must nest and not overlap between threads.
  explicit CertFileEnv(const std::string& path) {
    const char* old = getenv("SSL_CERT_FILE");
    had = old != nullptr;
    if (had) saved = old;
    setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  // A variable that was unset is removed again, not left as an empty string.
  ~CertFileEnv() {
    if (had)
      setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
  bool had = false;
  std::string saved;
};

// Folds opcode and payload, or the error, into one string: "1 hello" for a text, "receive -1" for
// a failure. One comparison then checks both and prints the reason when it fails.
std::string receive_text(int64_t ws) {
  vn_ws_message m{};
  int64_t r = vn_ws_receive(ws, 4 << 20, &m);
  if (r != 0) return "receive " + std::to_string(r);
  return std::to_string(m.opcode) + " " + take(&m);
}

}  // namespace

TEST(WsH2Client, EchoesTextBinaryFragmentsAndPingsThenCloses) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  ASSERT_TRUE(provider_has_client());
  H2Server server("echo");
  ASSERT_GT(server.port, 0);
  vn_ws_connect_config k = config(server, "chat");
  int64_t ws = vn_ws_connect_versioned(&k);
  ASSERT_GT(ws, 0);

  ASSERT_EQ(vn_ws_send(ws, 1, "hello", 5), 0);
  EXPECT_EQ(receive_text(ws), "1 hello");
  // The server sends "one " and "two" as two frames with a ping between.
  ASSERT_EQ(vn_ws_send(ws, 1, "fragments", 9), 0);
  // The parts arrive joined, and the ping between them is not handed out.
  EXPECT_EQ(receive_text(ws), "1 one two");
  ASSERT_EQ(vn_ws_send(ws, 9, "p", 1), 0);
  ASSERT_EQ(vn_ws_send(ws, 1, "after ping", 10), 0);
  // No pong is handed out for the ping above: the next receive gives the text.
  EXPECT_EQ(receive_text(ws), "1 after ping");

  // Far larger than the receive buffer and every flow-control window.
  std::string blob(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; i >> 11 adds one more for each 2048-byte block, so byte
  // 2048 is 1 where byte 0 is 0 and a shifted block shows.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<char>(i * 7 + (i >> 11));
  ASSERT_EQ(vn_ws_send(ws, 2, blob.data(), static_cast<int64_t>(blob.size())), 0);
  vn_ws_message m{};
  ASSERT_EQ(vn_ws_receive(ws, 4 << 20, &m), 0);
  EXPECT_EQ(m.opcode, 2);
  EXPECT_TRUE(take(&m) == blob);

  // 0x03E8 is close code 1000. The cast is needed where char is signed, since 0xE8 would be a
  // narrowing error in braces.
  const char close_body[] = {0x03, static_cast<char>(0xE8)};
  ASSERT_EQ(vn_ws_send(ws, 8, close_body, 2), 0);
  // Sending a close does not end receiving: the peer's answering close is still handed out.
  ASSERT_EQ(vn_ws_receive(ws, 1024, &m), 0);
  EXPECT_EQ(m.opcode, 8);
  vn_native_free(m.data);
  EXPECT_EQ(vn_ws_disconnect(ws), 0);
}

TEST(WsH2Client, EchoesThroughOurOwnServerOnTheProvider) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  ASSERT_TRUE(provider_has_client());
  // Port 0 lets the system choose; the client asks the listener for the real one.
  vn_http_listener_config lc{nullptr, pki.chain.c_str(), pki.key.c_str(), 0, 1, 30000, 1 << 20};
  char message[256] = "";
  vn_http_listener* l = vn_http_listener_websocket_open(&lc, message, sizeof message);
  ASSERT_NE(l, nullptr) << message;
  // Written by the server thread and read only after join. It stays -1 if the accept or the
  // handshake fails.
  int64_t echoed = -1;
  // Accepting needs its own thread, because the connect below waits for the server's answer.
  std::thread server([&] {
    vn_http_listener_request r{};
    if (vn_http_listener_accept(l, &r, 60000) != 1) return;
    vn_ws_options o{nullptr, "chat"};
    int64_t ws = vn_ws_accept_stream(&r, 30000, &o);
    if (ws > 0) echoed = echo_until_close(ws, 4 << 20);
  });
  vn_ws_connect_config k{"localhost", "localhost", "/chat", nullptr, "chat", pki.ca.c_str(), vn_http_listener_port(l),
                         2,           60000};
  int64_t ws = vn_ws_connect_versioned(&k);
  // EXPECT and not ASSERT while the thread runs: returning early would destroy a joinable
  // std::thread and terminate the process.
  EXPECT_GT(ws, 0);
  if (ws > 0) {
    std::string blob(300000, 'b');
    EXPECT_EQ(vn_ws_send(ws, 1, "hi", 2), 0);
    EXPECT_EQ(receive_text(ws), "1 hi");
    EXPECT_EQ(vn_ws_send(ws, 2, blob.data(), static_cast<int64_t>(blob.size())), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
    EXPECT_TRUE(receive_text(ws) == "2 " + blob);
    const char close_body[] = {0x03, static_cast<char>(0xE8)};
    EXPECT_EQ(vn_ws_send(ws, 8, close_body, 2), 0);
    vn_ws_message m{};
    EXPECT_EQ(vn_ws_receive(ws, 1024, &m), 0);
    EXPECT_EQ(m.opcode, 8);
    vn_native_free(m.data);
    vn_ws_disconnect(ws);
  }
  server.join();
  // The text and the binary message; the close that ends the loop is not counted.
  EXPECT_EQ(echoed, 2);
  vn_http_listener_close(l);
}

TEST(WsH2Client, RefusalsGiveTheirCodes) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  ASSERT_TRUE(provider_has_client());
  const auto& pki = vn_test::test_pki();
  // -13 is a handshake the client turns down, -14 a certificate it does not accept. The "echo"
  // mode connects elsewhere, so in its two rows only the chain can be the cause. The "interim"
  // rows must succeed, with and without a subprotocol.
  struct Case {
    const char* mode;
    const char* subprotocol;
    std::string chain;
    int64_t result;  // 1: connected
  } cases[] = {
      {"no-alpn", nullptr, pki.chain, -13},    {"extensions", nullptr, pki.chain, -13},
      {"end-stream", nullptr, pki.chain, -13}, {"status-403", nullptr, pki.chain, -13},
      {"sub-missing", "chat", pki.chain, -13}, {"sub-other", "chat", pki.chain, -13},
      {"sub-always", nullptr, pki.chain, -13}, {"echo", nullptr, pki.wrong_name_chain, -14},
      {"echo", nullptr, pki.self_signed, -14}, {"interim", nullptr, pki.chain, 1},
      {"interim", "chat", pki.chain, 1},
  };
  for (const Case& c : cases) {
    H2Server server(c.mode, c.chain);
    ASSERT_GT(server.port, 0) << c.mode;
    vn_ws_connect_config k = config(server, c.subprotocol);
    int64_t ws = vn_ws_connect_versioned(&k);
    // Handles vary, so any positive one counts as 1; errors are compared as they are.
    EXPECT_EQ(ws > 0 ? 1 : ws, c.result) << c.mode << " " << (c.subprotocol ? c.subprotocol : "");
    if (ws > 0) vn_ws_disconnect(ws);
  }
}

TEST(WsH2Client, ServerThatNeverAllowsExtendedConnectRunsIntoTheDeadline) {
  ASSERT_TRUE(provider_has_client());
  H2Server server("no-connect");
  ASSERT_GT(server.port, 0);
  // The short 300 ms keeps the test quick, as it has to wait the deadline out.
  vn_ws_connect_config k = config(server, nullptr, 300);
  EXPECT_EQ(vn_ws_connect_versioned(&k), -2);
}

TEST(WsH2Client, CancellingAParkedConnectReturnsMinusOneTwentyFive) {
  ASSERT_TRUE(provider_has_client());
  H2Server server("no-connect");
  ASSERT_GT(server.port, 0);
  // The default 60 s timeout keeps the deadline well away from the cancel. The task holds a
  // pointer to k, so it must be awaited before k leaves scope.
  vn_ws_connect_config k = config(server);
  vn_task* t = vn_async_spawn1(
      [](void* a) VN_CALLBACK -> int64_t { return vn_ws_connect_versioned(static_cast<vn_ws_connect_config*>(a)); },
      &k);
  // Cancelling only once the task is parked makes sure a waiting connect is interrupted, not one
  // that has yet to start.
  vn_net_test::wait_parked(t);
  EXPECT_EQ(vn_async_cancel(t), 1);
  EXPECT_EQ(vn_async_await(t), -125);
}

TEST(WsH2Client, WithoutACaFileTheBundleNamedBySslCertFileIsTrusted) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  ASSERT_TRUE(provider_has_client());
  H2Server server("echo");
  ASSERT_GT(server.port, 0);
  vn_ws_connect_config k = config(server);
  // With no CA file in the config, the environment decides what is trusted.
  k.ca_file = nullptr;
  {
    CertFileEnv env(vn_test::test_pki().ca);
    int64_t ws = vn_ws_connect_versioned(&k);
    EXPECT_GT(ws, 0);
    if (ws > 0) vn_ws_disconnect(ws);
  }
  const std::string empty = std::string(::testing::TempDir()) + "ws_h2_client_empty.pem";
  // Creates the file with nothing in it, so the path exists but holds no certificate.
  std::ofstream(empty).close();
  {
    // An empty store trusts nothing: the client refuses before any I/O.
    CertFileEnv env(empty);
    EXPECT_EQ(vn_ws_connect_versioned(&k), -14);
    // A CA file given wins over the environment.
    k.ca_file = vn_test::test_pki().ca.c_str();
    int64_t ws = vn_ws_connect_versioned(&k);
    EXPECT_GT(ws, 0);
    if (ws > 0) vn_ws_disconnect(ws);
  }
}
