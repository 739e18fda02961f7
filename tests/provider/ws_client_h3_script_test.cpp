// The provider's WebSocket client over HTTP/3 against a scripted server
// that breaks the rules one at a time: control streams it must refuse or
// accept, stream types it drops, a stream the server may not open, and the
// replies that establish the WebSocket or refuse it.
// vn-sanitize: address thread
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "provider/h3_client.h"
#include "provider/support/h3_script_server.h"
#include "support/test_pki.h"
#include "vnh.h"

using namespace h3script;

namespace {

using h3test::udp_connect;

vh_ws_client_options options() {
  return {"localhost", "localhost", "/chat", nullptr, nullptr, vn_test::test_pki().ca.c_str(), nullptr, 3, 0};
}

// A client over HTTP/3 on its own socket; steps are driven through every -11.
struct Client {
  explicit Client(int port) : fd(udp_connect(port)) {
    const vh_ws_client_options o = options();
    c = fd >= 0 ? vnh_ws_client_open(fd, &o) : nullptr;
  }
  ~Client() {
    vnh_ws_client_close(c);
    if (fd >= 0) close(fd);
  }
  // The waits are bounded only so that a broken client fails the test.
  int64_t drive(int64_t op, void* buffer = nullptr, int64_t length = 0) {
    for (int i = 0; i < 100000; i++) {
      const int64_t r = vnh_ws_client_step(c, op, buffer, length, io);
      if (r != -11) return r;
      if (events() == 0 && io[1] < 0) return -999;  // nothing to wait for
      pollfd p{fd, events(), 0};
      poll(&p, 1, io[1] >= 0 ? io[1] : -1);
    }
    return -998;
  }
  // Keeps the client answering its peer while `wait` runs on a thread of
  // its own: what a server sees may hang on the client's acknowledgements.
  template <typename Wait>
  void serve_while(Wait wait) {
    const int woken = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(woken, 0);
    std::thread waiter([&] {
      wait();
      const uint64_t one = 1;
      EXPECT_EQ(write(woken, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    char byte = 0;
    // The server sends no more, so a read only steps the connection.
    for (bool done = false; !done && vnh_ws_client_step(c, 1, &byte, 1, io) == -11;) {
      pollfd p[2] = {{fd, events(), 0}, {woken, POLLIN, 0}};
      poll(p, 2, io[1] >= 0 ? io[1] : -1);
      done = (p[1].revents & POLLIN) != 0;
    }
    waiter.join();
    close(woken);
  }
  short events() const { return static_cast<short>(((io[0] & 1) ? POLLIN : 0) | ((io[0] & 2) ? POLLOUT : 0)); }
  int fd = -1;
  vh_ws_client* c = nullptr;
  int32_t io[2] = {0, -1};
};

// Until the client speaks HTTP/3 the provider refuses to open one; the
// peer here is a socket that only swallows what it gets.
bool refuses_http3() {
  const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(sink, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    return false;
  const int fd = udp_connect(ntohs(a.sin_port));
  const vh_ws_client_options o = options();
  vh_ws_client* c = fd >= 0 ? vnh_ws_client_open(fd, &o) : nullptr;
  const bool refused = fd >= 0 && c == nullptr;
  vnh_ws_client_close(c);
  if (fd >= 0) close(fd);
  close(sink);
  return refused;
}

}  // namespace

TEST(WsClientH3Script, ServersControlStreamsAndRepliesTable) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  if (refuses_http3()) GTEST_SKIP() << "the provider opens no WebSocket client over HTTP/3 yet";
  const Piece ok200 = {headers({{":status", "200"}})};
  const Piece hello = {data("hi")};
  const std::vector<Piece> established = {ok200, hello};
  const Piece qpack_encoder = {varint(kEncoderStream)};
  const Piece qpack_decoder = {varint(kDecoderStream)};
  struct Case {
    const char* name;
    Script script;
    int64_t result;                    // of the handshake; established ones then read "hi"
    std::vector<size_t> dropped = {};  // unidirectional streams the client must refuse
  } cases[] = {
      {"a plain server", {{control(), qpack_encoder, qpack_decoder}, {}, established, false}, 0},
      {"first frame not SETTINGS",
       {{{join({varint(kControlStream), frame(kGoawayFrame, {0x00})})}}, {}, established, false},
       -12},
      {"SETTINGS longer than 65536 bytes",
       {{{join({varint(kControlStream), varint(kSettingsFrame), varint(65537), Bytes(16, 0)})}},
        {},
        established,
        false},
       -12},
      {"connect protocol twice",
       {{control({{kEnableConnectProtocol, 1}, {kEnableConnectProtocol, 1}})}, {}, established, false},
       -12},
      {"connect protocol 2", {{control({{kEnableConnectProtocol, 2}})}, {}, established, false}, -12},
      {"an empty SETTINGS frame", {{control({})}, {}, established, false}, -13},
      {"no connect protocol", {{control({{0x06, 4096}})}, {}, established, false}, -13},
      {"connect protocol 0", {{control({{kEnableConnectProtocol, 0}})}, {}, established, false}, -13},
      {"SETTINGS one byte per read",
       {{control({{0x06, 4096}, {kEnableConnectProtocol, 1}, {0x21, 0}}, true)}, {}, established, false},
       0},
      {"a reserved stream type dropped",
       {{{{0x21, 'r', 's', 'v'}}, {join({varint(0x1f * 7 + 0x21), Bytes(40, 'x')})}, control()},
        {},
        established,
        false},
       0,
       {0, 1}},
      {"a bidirectional stream of the server's", {{control()}, headers({{":status", "200"}}), established, false}, -12},
      {"an interim reply first", {{control()}, {}, {{headers({{":status", "103"}})}, ok200, hello}, false}, 0},
      {"200 with the end of the stream", {{control()}, {}, {ok200}, true}, -13},
      {"a refusal", {{control()}, {}, {{headers({{":status", "403"}})}}, false}, -13},
  };
  for (const Case& k : cases) {
    Server server(k.script);
    ASSERT_TRUE(server.ok()) << k.name;
    Client client(server.port());
    ASSERT_NE(client.c, nullptr) << k.name;
    EXPECT_EQ(client.drive(0), k.result) << k.name;
    EXPECT_EQ(server.fault(), "") << k.name;
    if (k.result != 0) continue;
    const std::vector<Field> request = server.request();
    for (const Field& f :
         {Field{":method", "CONNECT"}, Field{":protocol", "websocket"}, Field{":scheme", "https"},
          Field{":authority", "localhost"}, Field{":path", "/chat"}, Field{"sec-websocket-version", "13"}}) {
      EXPECT_NE(std::find(request.begin(), request.end(), f), request.end()) << k.name << ": " << f.name;
    }
    char buffer[16];
    const int64_t n = client.drive(1, buffer, sizeof buffer);
    ASSERT_EQ(n, 2) << k.name;
    EXPECT_EQ(std::string(buffer, 2), "hi") << k.name;
    for (size_t uni : k.dropped) {
      uint64_t code = 0;
      bool dropped = false;
      client.serve_while([&] { dropped = server.dropped(uni, &code); });
      EXPECT_TRUE(dropped) << k.name << ": stream " << uni;
      EXPECT_EQ(code, kStreamCreationError) << k.name << ": stream " << uni;
    }
  }
}
