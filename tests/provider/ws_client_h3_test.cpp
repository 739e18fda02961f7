// The provider's WebSocket client over HTTP/3 driven step by step on a
// connected UDP socket the test owns, against gtlsserver (ngtcp2's example
// server, which never allows extended CONNECT): trust, host and pin checks
// end the handshake, and a server that completes it is refused at operation 0.
// vn-sanitize: address thread
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "background.h"
#include "h3_client.h"
#include "pin.h"
#include "support/test_pki.h"
#include "vnh.h"

namespace {

struct Gtlsserver : ptest::Background {
  explicit Gtlsserver(int port)
      : ptest::Background({"/usr/sbin/gtlsserver", "-q", "127.0.0.1", std::to_string(port), vn_test::test_pki().key,
                           vn_test::test_pki().chain},
                          false),
        ready(h3test::wait_udp_bound(port)) {}
  bool ready;
};

// One client on its own connected socket; steps are driven through every -11.
struct Client {
  Client(int port, const char* host, const char* ca_file, const uint8_t* pin = nullptr) {
    fd = h3test::udp_connect(port);
    vh_ws_client_options o{host, "localhost", "/chat", nullptr, nullptr, ca_file, pin, 3, 0};
    c = fd >= 0 ? vnh_ws_client_open(fd, &o) : nullptr;
  }
  ~Client() {
    vnh_ws_client_close(c);
    if (fd >= 0) close(fd);
  }
  int64_t once(int64_t op) { return vnh_ws_client_step(c, op, nullptr, 0, io); }
  // Bounded only so that a broken client fails the test.
  int64_t drive(int64_t op) {
    const int64_t end = vnp_tick_ms() + 30000;
    while (vnp_tick_ms() < end) {
      int64_t r = once(op);
      if (r != -11) return r;
      short events = static_cast<short>(((io[0] & 1) ? POLLIN : 0) | ((io[0] & 2) ? POLLOUT : 0));
      pollfd p{fd, events, 0};
      poll(&p, 1, io[1] >= 0 ? io[1] : 1000);
    }
    return -998;
  }
  int fd = -1;
  vh_ws_client* c = nullptr;
  int32_t io[2] = {0, -1};
};

// SSL_CERT_FILE for one scope.
struct CertFileEnv {
  explicit CertFileEnv(const std::string& path) { setenv("SSL_CERT_FILE", path.c_str(), 1); }
  ~CertFileEnv() { unsetenv("SSL_CERT_FILE"); }
};

}  // namespace

TEST(WsClientH3, HandshakeChecksTrustHostAndPinThenRefusesAServerWithoutExtendedConnect) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  const int port = h3test::free_udp_port();
  Gtlsserver server(port);
  ASSERT_TRUE(server.ready);
  uint8_t pin[32];
  ASSERT_TRUE(ptest::leaf_digest(pin));
  uint8_t other[32];
  std::copy(pin, pin + 32, other);
  other[0] ^= 0x80;
  struct Case {
    const char* name;
    const char* host;
    const uint8_t* pin;
    int64_t result;  // -13: the handshake stood, extended CONNECT did not
  } cases[] = {
      {"name in the certificate", "localhost", nullptr, -13},
      {"address in the certificate", "127.0.0.1", nullptr, -13},
      {"matching pin", "127.0.0.1", pin, -13},
      {"other pin", "127.0.0.1", other, -14},
      {"wrong name", "wrong.invalid.example", nullptr, -14},
      {"address not in the certificate", "10.9.8.7", nullptr, -14},
  };
  for (const Case& k : cases) {
    Client c(port, k.host, pki.ca.c_str(), k.pin);
    ASSERT_NE(c.c, nullptr) << k.name;
    EXPECT_EQ(c.drive(0), k.result) << k.name;
    // Final: the same answer at once, with nothing to wait for.
    EXPECT_EQ(c.once(0), k.result) << k.name;
    EXPECT_EQ(c.io[0], 0);
    EXPECT_EQ(c.io[1], -1);
  }
}

TEST(WsClientH3, WithoutACaFileTheBundleNamedBySslCertFileIsTrusted) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  const int port = h3test::free_udp_port();
  Gtlsserver server(port);
  ASSERT_TRUE(server.ready);
  {
    CertFileEnv env(pki.ca);
    Client c(port, "localhost", nullptr);
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(c.drive(0), -13);
  }
  {
    // Another bundle does not vouch for the test CA's leaf.
    CertFileEnv env(pki.self_signed);
    Client c(port, "localhost", "");
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(c.drive(0), -14);
  }
  const std::string empty = std::string(::testing::TempDir()) + "ws_client_h3_empty.pem";
  std::ofstream(empty).close();
  {
    // A bundle with no certificate trusts nobody: refused at open.
    CertFileEnv env(empty);
    Client c(port, "localhost", nullptr);
    EXPECT_EQ(c.c, nullptr);
    Client given(port, "localhost", empty.c_str());
    EXPECT_EQ(given.c, nullptr);
  }
}

TEST(WsClientH3, APortNobodyServesEndsTheHandshakeWithMinusFourteen) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  // The refusal (ICMP) ends the attempt at once, so that a caller moves on to
  // the next address instead of waiting out its share of the time.
  Client c(h3test::free_udp_port(), "localhost", vn_test::test_pki().ca.c_str());
  ASSERT_NE(c.c, nullptr);
  EXPECT_EQ(c.drive(0), -14);
}
