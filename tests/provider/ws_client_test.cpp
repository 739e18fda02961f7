// The provider's WebSocket client driven step by step on a socket the test
// owns, against python3-h2 serving extended CONNECT over TLS: host and pin
// checks, sticky failures, the write and read rules at the edges.
// vn-sanitize: address thread
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include "provider/background.h"
#include "provider/pin.h"
#include "support/test_pki.h"
#include "vnh.h"

namespace {

// Starts a peer process, connects a socket to it over loopback and steps the client by operation
// number: 0 establishes, 1 reads, 2 writes, 3 finishes. A step that cannot go on returns -11 and
// leaves in io what to wait for; drive() turns that into a poll and tries again, while once()
// shows the single answer. Establishing comes first, since the other operations need a standing
// WebSocket. Failures are final, and several tests repeat a call to see the same code again.
struct H2Server : ptest::Background {
  explicit H2Server(const std::string& mode)
      : ptest::Background({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/provider/ws_client_peer.py",
                           vn_test::test_pki().chain, vn_test::test_pki().key, mode},
                          true) {}
};

// Connects while the socket still blocks and sets O_NONBLOCK only afterwards, so the caller gets a
// finished connection and no EINPROGRESS. Returns -1 if the connection fails, with the descriptor
// already closed.
int connect_nonblocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One client on its own socket; steps are driven through every -11.
struct Client {
  explicit Client(int port, const char* host = "127.0.0.1", const uint8_t* pin = nullptr) {
    fd = connect_nonblocking(port);
    vh_ws_client_options o{host, "127.0.0.1", "/chat", nullptr, nullptr, vn_test::test_pki().ca.c_str(), pin, 2, 12};
    c = fd >= 0 ? vnh_ws_client_open(fd, &o) : nullptr;
  }
  // The client goes before the descriptor it works on, and the descriptor is closed here because
  // the client does not take it over.
  ~Client() {
    vnh_ws_client_close(c);
    if (fd >= 0) close(fd);
  }
  int64_t once(int64_t op, void* buffer = nullptr, int64_t length = 0) {
    return vnh_ws_client_step(c, op, buffer, length, io);
  }
  // The waits are bounded only so that a broken client fails the test.
  int64_t drive(int64_t op, void* buffer = nullptr, int64_t length = 0) {
    for (int i = 0; i < 100000; i++) {
      int64_t r = once(op, buffer, length);
      if (r != -11) return r;
      // Bit 1 of io[0] asks for readable and bit 2 for writable; 3 waits for both.
      short events = static_cast<short>(((io[0] & 1) ? POLLIN : 0) | ((io[0] & 2) ? POLLOUT : 0));
      pollfd p{fd, events, 0};
      // io[1] is a wait in milliseconds, and a negative value means no deadline, which becomes one
      // minute here. With no events and a wait of 0 the step is simply tried again; with no events
      // and a longer wait, nothing could wake the client, hence the -999.
      int timeout = io[1] >= 0 ? io[1] : 60000;
      if (events == 0 && timeout > 0) return -999;  // nothing to wait for
      poll(&p, events ? 1 : 0, timeout);
    }
    // Like -999, a value the tests never expect from a step, so a client that keeps asking to wait
    // shows up as a mismatch.
    return -998;
  }
  int fd = -1;
  vh_ws_client* c = nullptr;
  int32_t io[2] = {0, -1};
};

// A server in one mode and a client connected to it, not yet stepped.
struct Pair {
  explicit Pair(const std::string& mode) : server(mode), c(server.port) {}
  // The WebSocket stands.
  bool established() { return vn_test::test_pki().ok && server.port > 0 && c.drive(0) == 0; }
  // Declared before the client because members are built in this order: the client needs the
  // server's port. On destruction the client closes first, while its peer still runs.
  H2Server server;
  Client c;
};

// Stops at 0 and at a failure alike, so a caller that cares reads once more to tell them apart.
// The chunk must not exceed the 64 bytes of the buffer.
std::string read_all(Client& c, int64_t chunk) {
  std::string s;
  char buffer[64];
  for (int64_t r; (r = c.drive(1, buffer, chunk)) > 0;) s.append(buffer, static_cast<size_t>(r));
  return s;
}

}  // namespace

TEST(WsClientStep, HostAndPinChecksAndTheirFailuresStick) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  H2Server server("echo");
  ASSERT_GT(server.port, 0);
  uint8_t pin[32];
  ASSERT_TRUE(ptest::leaf_digest(pin));
  uint8_t other[32];
  std::copy(pin, pin + 32, other);
  // One bit in the last byte differs, so a comparison that stops short of 32 bytes would accept
  // this pin.
  other[31] ^= 1;
  struct Case {
    const char* name;
    const char* host;
    const uint8_t* pin;
    int64_t result;
  } cases[] = {
      {"name in the certificate", "localhost", nullptr, 0},
      {"address in the certificate", "127.0.0.1", nullptr, 0},
      {"IPv6 address in the certificate", "::1", nullptr, 0},
      {"matching pin", "127.0.0.1", pin, 0},
      {"other pin", "127.0.0.1", other, -14},
      {"wrong name", "wrong.invalid.example", nullptr, -14},
      {"address not in the certificate", "10.9.8.7", nullptr, -14},
  };
  for (const Case& k : cases) {
    Client c(server.port, k.host, k.pin);
    // Opening succeeds even for a host or pin that will be refused; the certificate is seen only
    // while stepping, and that is where -14 appears.
    ASSERT_NE(c.c, nullptr) << k.name;
    EXPECT_EQ(c.drive(0), k.result) << k.name;
    if (k.result < 0) {
      // Final: the same answer at once, with nothing to wait for.
      EXPECT_EQ(c.once(0), k.result) << k.name;
      EXPECT_EQ(c.io[0], 0);
      EXPECT_EQ(c.io[1], -1);
      char b[4];
      // The failure belongs to the client and not to the operation: a read now gets the
      // handshake's code.
      EXPECT_EQ(c.once(1, b, 4), k.result) << k.name;
    }
  }
}

TEST(WsClientStep, OpenRefusesWhatItCannotServe) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  const std::string ca = vn_test::test_pki().ca;
  // A set of options that opens, as shown below; each case spoils one field of a copy, so a
  // refusal can only come from that field.
  vh_ws_client_options good{"localhost", "localhost", "/", nullptr, nullptr, ca.c_str(), nullptr, 2, 0};
  struct Case {
    const char* name;
    void (*change)(vh_ws_client_options*);
  } cases[] = {
      {"unknown protocol", [](vh_ws_client_options* o) { o->protocol = 4; }},
      {"no host", [](vh_ws_client_options* o) { o->host = ""; }},
      {"no path", [](vh_ws_client_options* o) { o->path = nullptr; }},
      {"missing CA file", [](vh_ws_client_options* o) { o->ca_file = "/nonexistent/ca.pem"; }},
  };
  int fds[2];
  // A socket pair with a silent far end is enough, because opening needs no answer from the peer.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  for (const Case& k : cases) {
    vh_ws_client_options o = good;
    k.change(&o);
    EXPECT_EQ(vnh_ws_client_open(fds[0], &o), nullptr) << k.name;
  }
  EXPECT_EQ(vnh_ws_client_open(fds[0], nullptr), nullptr);
  EXPECT_EQ(vnh_ws_client_open(-1, &good), nullptr);
  vh_ws_client* c = vnh_ws_client_open(fds[0], &good);
  EXPECT_NE(c, nullptr);
  vnh_ws_client_close(c);
  vnh_ws_client_close(nullptr);
  // The socket stays the caller's.
  EXPECT_EQ(write(fds[0], "x", 1), 1);
  close(fds[0]);
  close(fds[1]);
}

TEST(WsClientStep, WritesTakeAtMostOneBufferAndWaitForItToBeSent) {
  // The server allows 100 bytes of upload and never more.
  Pair pair("small-window");
  ASSERT_TRUE(pair.established());
  Client& c = pair.c;
  std::string bytes(20000, 'w');
  // Of 20000 bytes offered, 16384 are taken, the size of the client's buffer. The server's 100
  // bytes of window cannot drain it, so the next write takes nothing. once() is used because
  // drive() would wait for room that never comes.
  EXPECT_EQ(c.once(2, bytes.data(), 20000), 16384);
  EXPECT_EQ(c.once(2, bytes.data(), 20000), -11);
  // The sum is 0 only for io = {0, -1}, that is no event and no deadline. {1, -1} gives 1 and {0,
  // 50} gives 51, and both pass.
  EXPECT_NE(c.io[0] | (c.io[1] + 1), 0) << "a would-block names what to wait for";
}

TEST(WsClientStep, ReadsTheRestAfterTheServerEndedThenFinishes) {
  Pair pair("tail");
  ASSERT_TRUE(pair.established());
  Client& c = pair.c;
  // Ten bytes in chunks of 3 take at least four reads, so what is left over must survive from one
  // read to the next after the stream has ended.
  EXPECT_EQ(read_all(c, 3), "tail bytes");
  char b[4];
  EXPECT_EQ(c.once(1, b, 4), 0);
  EXPECT_EQ(c.drive(3), 0);
  // Once finished, the sending side is closed for good: a write and a second finish both fail,
  // although the finish itself returned 0.
  EXPECT_EQ(c.once(2, b, 4), -12);
  EXPECT_EQ(c.once(3), -12);
}

TEST(WsClientStep, FinishSendsTheEndAndTheServersEndFollows) {
  Pair pair("echo");
  ASSERT_TRUE(pair.established());
  Client& c = pair.c;
  EXPECT_EQ(c.drive(3), 0);
  char b[4];
  // The server ends its side once it sees ours.
  EXPECT_EQ(c.drive(1, b, 4), 0);
}

TEST(WsClientStep, AStreamResetIsATransportFailure) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Pair pair("reset");
  ASSERT_GT(pair.server.port, 0);
  Client& c = pair.c;
  int64_t r = c.drive(0);
  // The reset may come with the response or after it.
  char b[4];
  if (r == 0) r = c.drive(1, b, 4);
  EXPECT_EQ(r, -12);
  EXPECT_EQ(c.once(1, b, 4), -12);
}

TEST(WsClientStep, NodesServerEchoesTheStreamsBytes) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  ptest::Background server({"/usr/bin/node", std::string(VN_SOURCE_DIR) + "/tests/provider/ws_client_node_peer.js",
                            vn_test::test_pki().chain, vn_test::test_pki().key},
                           true);
  ASSERT_GT(server.port, 0);
  Client c(server.port);
  ASSERT_EQ(c.drive(0), 0);
  std::string sent(100000, '\0'), got;
  // The product alone repeats every 256 bytes. The shift adds 1 for each 512, so byte 512 is 1
  // where byte 0 is 0, and a block that is lost or moved by such a distance shows.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 13 + (i >> 9));
  // Writes and reads interleave, so that neither side's window runs dry.
  size_t at = 0;
  char buffer[64];
  while (at < sent.size()) {
    // A write may take less than it is offered, so at moves by what was taken. The inner loop then
    // reads the echo of just that much before more is sent.
    int64_t n = c.drive(2, sent.data() + at, static_cast<int64_t>(sent.size() - at));
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
    while (got.size() < at) {
      int64_t r = c.drive(1, buffer, sizeof buffer);
      ASSERT_GT(r, 0);
      got.append(buffer, static_cast<size_t>(r));
    }
  }
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(c.drive(3), 0);
  EXPECT_EQ(c.drive(1, buffer, sizeof buffer), 0);
}

TEST(WsClientStep, CallerSlipsAreRefusedWithoutHarm) {
  EXPECT_EQ(vnh_ws_client_step(nullptr, 0, nullptr, 0, nullptr), -12);
  // Filled with 7 so that the checks below prove the refused call set both values itself; the call
  // before shows that io may be null too.
  int32_t io[2] = {7, 7};
  EXPECT_EQ(vnh_ws_client_step(nullptr, 0, nullptr, 0, io), -12);
  EXPECT_EQ(io[0], 0);
  EXPECT_EQ(io[1], -1);
}
