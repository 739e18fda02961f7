// vn-sanitize: address thread
// The TLS server: where its OpenSSL pair is loaded from (stand-in pairs in
// directories of their own; every test is a process of its own, so each
// sees a first load), contexts, accepts, and our client against it.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_peers.h"
#include "platform/dl.h"
#include "support/tls12_offers.h"
#include "vnrt/net.h"

namespace {

using vn_tls_test::OurServer;

const vn_test::TestPki& pki() { return vn_test::test_pki(); }

void use_fakes(const std::string& dir) {
  setenv("VN_OPENSSL_DIR", (std::string(VN_FAKE_OPENSSL_DIR) + "/" + dir).c_str(), 1);
}

std::string library_of(const void* fn) {
  char path[4096];
  return vnp_object_path(fn, path, sizeof(path)) ? path : "";
}

TEST(TlsServerLoad, OnlyTheSecondPairPresentIsLoaded) {
  // A relative directory is taken from the current one.
  ASSERT_EQ(chdir(VN_FAKE_OPENSSL_DIR), 0);
  setenv("VN_OPENSSL_DIR", "only4", 1);
  const vn_openssl_api* api = vn_tls_openssl_load();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(library_of(reinterpret_cast<const void*>(api->SSL_new)),
            std::string(VN_FAKE_OPENSSL_DIR) + "/only4/libssl.so.4");
  EXPECT_EQ(library_of(reinterpret_cast<const void*>(api->ERR_clear_error)),
            std::string(VN_FAKE_OPENSSL_DIR) + "/only4/libcrypto.so.4");
}

TEST(TlsServerLoad, AFirstPairMissingAnEntryFailsForGood) {
  use_fakes("incomplete");  // its second pair is whole, and never tried
  EXPECT_EQ(vn_tls_server_open(pki().chain.c_str(), pki().key.c_str()), -6);
  EXPECT_EQ(vn_tls_openssl_load(), nullptr);
  vn_tls_test::use_build_openssl();  // a good pair now: the failure stays
  EXPECT_EQ(vn_tls_server_open(pki().chain.c_str(), pki().key.c_str()), -6);
  EXPECT_EQ(vn_tls_server_close(1), -6);
}

TEST(TlsServerLoad, NoPairAtAllIsMinusSix) {
  use_fakes("none");
  EXPECT_EQ(vn_tls_server_open(pki().chain.c_str(), pki().key.c_str()), -6);
  void* session = nullptr;
  EXPECT_EQ(vn_tls_server_accept(1, 3, -1, &session), -6);
  EXPECT_EQ(session, nullptr);
}

TEST(TlsServerLoad, RacingFirstCallsShareOneLoad) {
  use_fakes("only4");
  std::vector<const vn_openssl_api*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = vn_tls_openssl_load(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(TlsServer, OpenTakesOnlyAPlainKeyThatMatches) {
  vn_tls_test::use_build_openssl();
  struct Case {
    const char* name;
    const char* chain;
    const char* key;
    bool opens;
  } cases[] = {
      {"chain and its key", pki().chain.c_str(), pki().key.c_str(), true},
      {"encrypted key, never a prompt", pki().chain.c_str(), pki().encrypted_key.c_str(), false},
      {"another certificate's key", pki().chain.c_str(), pki().other_key.c_str(), false},
      {"missing chain file", "/nonexistent/chain.pem", pki().key.c_str(), false},
      {"null chain", nullptr, pki().key.c_str(), false},
      {"empty key", pki().chain.c_str(), "", false},
  };
  for (const Case& c : cases) {
    int64_t ctx = vn_tls_server_open(c.chain, c.key);
    if (c.opens) {
      EXPECT_GT(ctx, 0) << c.name;
      EXPECT_EQ(vn_tls_server_close(ctx), 0);
    } else {
      EXPECT_EQ(ctx, -1) << c.name;
    }
  }
  EXPECT_EQ(vn_tls_server_close(0), -1);
}

TEST(TlsServer, MinimumThirteenRefusesATlsOneTwoClient) {
  vn_tls_test::use_build_openssl();
  ASSERT_EQ(vn_tls_policy_set_min(13), 0);
  OurServer server;
  ASSERT_GT(server.context, 0);
  server.start();
  auto client = vn_test::run_child(
      {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-tls1_2"});
  EXPECT_EQ(server.join(), -1);
  EXPECT_NE(client.exit_code, 0);
}

TEST(TlsServer, TlsOneTwoAgreesOnlyOnAeadSuites) {
  vn_tls_test::use_build_openssl();
  for (const vn_test::CipherOffer& c : vn_test::kTls12CipherOffers) {
    OurServer server;
    ASSERT_GT(server.context, 0);
    server.start();
    auto client = vn_test::run_child({"/usr/bin/openssl", "s_client", "-connect",
                                      "127.0.0.1:" + std::to_string(server.port()), "-tls1_2", "-cipher", c.ciphers});
    EXPECT_EQ(server.join() == 0, c.agreed) << c.ciphers;
    EXPECT_EQ(client.exit_code == 0, c.agreed) << c.ciphers;
  }
}

TEST(TlsServer, IdleClientMeetsTheDeadlineAndItsSocketStaysOpen) {
  vn_tls_test::use_build_openssl();
  OurServer server;
  ASSERT_GT(server.context, 0);
  server.start(200);
  int64_t idle = vn_net_tcp_connect("127.0.0.1", server.port(), 5000);
  ASSERT_GE(idle, 0);
  EXPECT_EQ(server.join(), -2);
  EXPECT_EQ(server.ssl, nullptr);
  EXPECT_NE(fcntl(static_cast<int>(server.socket), F_GETFD), -1);
  EXPECT_EQ(vn_net_send(server.socket, "x", 1), 1);
  vn_net_close(idle);
}

// Our client and our server over TLS 1.3; each send of up to 16 KiB is one
// record, and a read returns at most one record.
TEST(TlsServer, OurClientAndServerSpeakTlsOneThree) {
  vn_tls_test::use_build_openssl();
  vn_tls_test::trust_test_ca();
  OurServer server;
  ASSERT_GT(server.context, 0);
  server.start();
  int64_t s = vn_tls_connect_ex("localhost", server.port(), 13, 20000, nullptr);
  ASSERT_GT(s, 0) << vn_tls_last_error();
  ASSERT_EQ(server.join(), 0);
  std::string sent(40000, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7);
  EXPECT_EQ(vn_tls_send(s, sent.data(), static_cast<int64_t>(sent.size())), 40000);
  std::string got;
  std::vector<int64_t> records;
  char buf[65536];
  while (got.size() < sent.size()) {
    int64_t n = server.io(buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    records.push_back(n);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(records, (std::vector<int64_t>{16384, 16384, 7232}));
  EXPECT_EQ(server.io(const_cast<char*>("reply"), 5, 1), 5);
  EXPECT_EQ(vn_tls_recv(s, buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "reply");
  vn_tls_close(s);
  // The build's links lead to the files the client opened by soname: one
  // copy of OpenSSL in the process.
  void* by_soname = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(by_soname, nullptr);
  EXPECT_EQ(dlsym(by_soname, "SSL_new"), reinterpret_cast<void*>(vn_tls_openssl_load()->SSL_new));
  dlclose(by_soname);
}

// The server writes through the descriptor itself: writing to a peer that
// has gone must fail, not raise SIGPIPE and end the process.
TEST(TlsServer, PeerGoneBeforeShutdownDoesNotEndTheProcess) {
  vn_tls_test::use_build_openssl();
  vn_tls_test::trust_test_ca();
  OurServer server;
  ASSERT_GT(server.context, 0);
  server.start();
  int64_t s = vn_tls_connect("localhost", server.port());
  ASSERT_GT(s, 0) << vn_tls_last_error();
  ASSERT_EQ(server.join(), 0);
  vn_tls_close(s);
  // The first writes may still be taken; the reset makes a later one fail.
  char block[4096] = {};
  int64_t n = 1;
  for (int i = 0; i < 10000 && n > 0; i++) n = server.io(block, sizeof(block), 1);
  EXPECT_EQ(n, -1);
  server.close_notify();
  SUCCEED() << "still running";
}

}  // namespace

// ---- Contexts are handles ----

namespace {

// The handle of a context in a slot that an earlier, closed context used,
// and that earlier handle; both 0 when no slot came round again.
struct ReusedSlot {
  int64_t stale = 0, live = 0;
};

ReusedSlot reuse_a_slot() {
  ReusedSlot r;
  r.stale = vn_tls_server_open(pki().chain.c_str(), pki().key.c_str());
  if (r.stale <= 0 || vn_tls_server_close(r.stale) != 0) return {};
  // Freed slots wait behind one another, so this takes a few hundred turns.
  for (int i = 0; i < 10000; i++) {
    int64_t h = vn_tls_server_open(pki().chain.c_str(), pki().key.c_str());
    if (h <= 0) return {};
    if (static_cast<uint32_t>(h) == static_cast<uint32_t>(r.stale)) {
      r.live = h;
      return r;
    }
    vn_tls_server_close(h);
  }
  return {};
}

// One way into a server handshake on a context: the acceptor runs on the
// test's thread against a client of ours that connects on another.  The
// acceptor gives 1 for a session, which it then ends, else the failure
// value of what it called.
struct Acceptor {
  const char* name;
  bool zero_means_plain;  // a context of 0 asks for no TLS at all
  int64_t (*accept)(int64_t listener, int64_t context);
  int64_t (*connect)(int64_t port);  // a handle above 0, which it closes, or a failure
};

int64_t tls_client(int64_t port) {
  int64_t s = vn_tls_connect_ex("localhost", port, 0, 20000, nullptr);
  if (s > 0) vn_tls_close(s);
  return s;
}

int64_t ws_client(int64_t port) {
  int64_t ws = vn_ws_connect("localhost", port, "localhost", "/", 1, 20000, nullptr);
  if (ws > 0) vn_ws_disconnect(ws);
  return ws;
}

// A WebSocket connection's result as an acceptor's.
int64_t ws_ended(int64_t ws) {
  if (ws <= 0) return ws;
  vn_ws_disconnect(ws);
  return 1;
}

const Acceptor kAcceptors[] = {
    {"vn_ws_accept_tls", false,
     [](int64_t l, int64_t ctx) { return ws_ended(vn_ws_accept_tls(l, 20000, nullptr, ctx)); }, ws_client},
    {"vn_ws_accept_deflate", true,
     [](int64_t l, int64_t ctx) { return ws_ended(vn_ws_accept_deflate(l, 20000, nullptr, ctx)); }, ws_client},
    {"vn_http1_stream_accept_tls", false,
     [](int64_t l, int64_t ctx) -> int64_t {
       int64_t sock = vn_net_accept(l);
       vn_http1_stream* s = vn_http1_stream_accept_tls(sock, ctx, 20000);
       int64_t r = s ? 1 : vn_tls_last_error();
       if (s) vn_http1_stream_close(s);
       vn_net_close(sock);
       return r;
     },
     tls_client},
    {"the handshake itself", false,
     [](int64_t l, int64_t ctx) -> int64_t {
       int64_t sock = vn_net_accept(l);
       vn_net_set_blocking(sock, 0);
       void* ssl = nullptr;
       int64_t r = vn_tls_server_accept(ctx, sock, vnp_tick_ms() + 20000, &ssl);
       if (ssl) vn_tls_openssl_load()->SSL_free(ssl);
       vn_net_close(sock);
       return r == 0 ? 1 : r;
     },
     tls_client},
};

// The acceptor's result with a client of ours connecting meanwhile.  The
// listener goes before the client is waited for, so that a client never
// taken ends at its reset.
int64_t serve_once(const Acceptor& a, int64_t context) {
  int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 8);
  if (listener < 0) return -100;
  std::thread client([&a, port = vn_net_test::port_of(listener)] { a.connect(port); });
  int64_t r = a.accept(listener, context);
  vn_net_close(listener);
  client.join();
  return r;
}

}  // namespace

// A context closed, closed twice, stale after its slot was reused, or a
// number that never was one: each export that takes a context refuses it
// with its failure value while a client connects, and the process lives.
TEST(TlsServerContexts, ABadContextIsRefusedByEveryExportThatTakesOne) {
  vn_tls_test::use_build_openssl();
  vn_tls_test::trust_test_ca();
  ReusedSlot reused = reuse_a_slot();
  ASSERT_GT(reused.live, 0) << "no slot came round again";
  int64_t closed = vn_tls_server_open(pki().chain.c_str(), pki().key.c_str());
  ASSERT_GT(closed, 0);
  ASSERT_EQ(vn_tls_server_close(closed), 0);
  const struct {
    const char* what;
    int64_t context;
  } bad[] = {
      {"closed", closed},           {"stale, its slot reused", reused.stale},
      {"zero", 0},                  {"made up", 12345},
      {"negative", -1},             {"another table's tag", (int64_t{2} << 56) | (int64_t{1} << 32) | 1},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(vn_tls_server_close(b.context), -1);
    for (const Acceptor& a : kAcceptors) {
      if (b.context == 0 && a.zero_means_plain) continue;
      EXPECT_EQ(serve_once(a, b.context), -1) << a.name;
    }
  }
  // The context now in the reused slot was touched by none of that.
  for (const Acceptor& a : kAcceptors) EXPECT_EQ(serve_once(a, reused.live), 1) << a.name;
  EXPECT_EQ(vn_tls_server_close(reused.live), 0);
  EXPECT_EQ(vn_tls_server_close(reused.live), -1);
}

// Closing a context ends new accepts on it only: a session made from it
// talks on, both ways, and its context goes with its last session.
TEST(TlsServerContexts, ASessionOutlivesItsClosedContext) {
  vn_tls_test::use_build_openssl();
  vn_tls_test::trust_test_ca();
  OurServer server;
  ASSERT_GT(server.context, 0);
  server.start();
  int64_t s = vn_tls_connect_ex("localhost", server.port(), 13, 20000, nullptr);
  ASSERT_GT(s, 0) << vn_tls_last_error();
  ASSERT_EQ(server.join(), 0);
  ASSERT_EQ(vn_tls_server_close(server.context), 0);
  for (int round = 0; round < 3; round++) {
    const std::string ask = "ask " + std::to_string(round), answer = "answer " + std::to_string(round);
    char buf[64];
    ASSERT_EQ(vn_tls_send(s, ask.data(), static_cast<int64_t>(ask.size())), static_cast<int64_t>(ask.size()));
    ASSERT_EQ(server.io(buf, sizeof(buf), 0), static_cast<int64_t>(ask.size()));
    EXPECT_EQ(std::string(buf, ask.size()), ask);
    ASSERT_EQ(server.io(const_cast<char*>(answer.data()), static_cast<int32_t>(answer.size()), 1),
              static_cast<int64_t>(answer.size()));
    ASSERT_EQ(vn_tls_recv(s, buf, sizeof(buf)), static_cast<int64_t>(answer.size()));
    EXPECT_EQ(std::string(buf, answer.size()), answer);
  }
  server.close_notify();
  vn_tls_close(s);
  EXPECT_EQ(vn_tls_server_close(server.context), -1) << "closed once already";
  server.context = -1;
}
