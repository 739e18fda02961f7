// The serving program against real HTTP/2 peers: curl, nghttp, h2load and
// openssl s_client, over TLS and cleartext.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "background.h"
#include "support/test_pki.h"
#include "support/vn_test.h"

namespace {

// The serving program running beside the test; it prints its port first.
struct Serve : ptest::Background {
  explicit Serve(std::vector<std::string> args) : Background(with_program(std::move(args)), true) {}
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), vn_test::helper_path("serve"));
    return args;
  }
};

std::vector<std::string> tls_args() {
  const auto& pki = vn_test::test_pki();
  return {"--tls", pki.chain, pki.key};
}

std::string url(const char* scheme, const char* host, int port, const char* path) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

}  // namespace

TEST(Peers, CurlFetchesOverTlsAndCleartext) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve tls(tls_args());
  ASSERT_GT(tls.port, 0);
  auto r = vn_test::run_child({"/usr/bin/curl", "-sS", "--http2", "--cacert", vn_test::test_pki().ca,
                               url("https", "localhost", tls.port, "/")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  Serve clear({});
  ASSERT_GT(clear.port, 0);
  vn_test::ChildOptions o;
  o.input.assign(100000, 'q');
  r = vn_test::run_child({"/usr/bin/curl", "-sS", "--http2-prior-knowledge", "--data-binary", "@-",
                          url("http", "127.0.0.1", clear.port, "/echo")},
                         o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, o.input);
}

TEST(Peers, NghttpSeesTheResponseFields) {
  Serve s({});
  ASSERT_GT(s.port, 0);
  auto r =
      vn_test::run_child({"/usr/bin/nghttp", "-v", "-H", "X-Probe: yes", url("http", "127.0.0.1", s.port, "/headers")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x-probe: yes"), std::string::npos) << "the request's header block came back";
  EXPECT_EQ(r.out.find("alt-svc"), std::string::npos);
}

TEST(Peers, H2loadCompletesEveryRequest) {
  Serve s({});
  ASSERT_GT(s.port, 0);
  auto r = vn_test::run_child(
      {"/usr/bin/h2load", "-n", "2000", "-c", "4", "-m", "8", url("http", "127.0.0.1", s.port, "/")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("2000 succeeded"), std::string::npos) << r.out;
}

TEST(Peers, AlpnOfferWithoutH2FailsTheHandshake) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve s(tls_args());
  ASSERT_GT(s.port, 0);
  auto r = vn_test::run_child(
      {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.port), "-alpn", "http/1.1"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("no application protocol"), std::string::npos) << r.err;
}

TEST(Peers, TlsClientWithoutAlpnIsDroppedAfterTheHandshake) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve s(tls_args());
  ASSERT_GT(s.port, 0);
  // -ign_eof keeps s_client on the connection until the server closes it.
  vn_test::ChildOptions o;
  o.input = "\n";
  auto r = vn_test::run_child(
      {"/usr/bin/openssl", "s_client", "-ign_eof", "-connect", "127.0.0.1:" + std::to_string(s.port)}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.out.find("No ALPN negotiated"), std::string::npos) << r.out;
}

TEST(Peers, ExitWhileServingEndsTheProgramCleanly) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  for (bool tls : {false, true}) {
    std::vector<std::string> args = {"--exit-after", "300"};
    const std::vector<std::string> extra = tls ? tls_args() : std::vector<std::string>{};
    args.insert(args.end(), extra.begin(), extra.end());
    Serve s(args);
    ASSERT_GT(s.port, 0);
    vn_test::run_child({"/usr/bin/h2load", "-n", "100000", "-c", "8", "-m", "8",
                        url(tls ? "https" : "http", "127.0.0.1", s.port, "/")});
    EXPECT_EQ(s.wait(), 0) << (tls ? "TLS" : "cleartext");
  }
}

TEST(Peers, CloseWhileServingEndsTheProgramCleanly) {
  Serve s({"--close-after", "300"});
  ASSERT_GT(s.port, 0);
  vn_test::run_child({"/usr/bin/h2load", "-n", "100000", "-c", "8", "-m", "8", url("http", "127.0.0.1", s.port, "/")});
  EXPECT_EQ(s.wait(), 0);
}
