// vn-sanitize: address thread
// Opening and closing listeners: option checks and their messages, TLS
// files, ports, the TLS minimum, and requests that outlive their listener.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <thread>

#include "fixture.h"
#include "support/test_pki.h"

using h2test::Client;
using h2test::Listener;
using h2test::ListenerSettings;

namespace {

// The smallest set of options that opens. The rest is zero, so the port is chosen by the system
// and there is no host or TLS file. Tests change single members of it.
vh_listener_options cleartext() {
  vh_listener_options o{};
  o.protocols = VH_CLEARTEXT;
  o.timeout_ms = 1000;
  o.body_limit = 1024;
  return o;
}

// The record points into the two static strings, so it stays valid only until the next call of
// tls(), which overwrites them. Use one record before asking for another.
vh_listener_options tls(const std::string& chain, const std::string& key) {
  static std::string c, k;  // the record borrows its texts
  c = chain;
  k = key;
  vh_listener_options o = cleartext();
  o.protocols = VH_TLS;
  o.chain_file = c.c_str();
  o.key_file = k.c_str();
  return o;
}

// Turns the outcome into one comparable text: "opened", or the message left in the buffer. If a
// failed open wrote no message, the result is "untouched", which matches no expected text. The
// close runs in both outcomes, as vnh_close accepts null.
std::string open_failure(const vh_listener_options* o) {
  char message[128] = "untouched";
  vh_listener* l = vnh_open(o, message, sizeof message);
  vnh_close(l);
  return l != nullptr ? "opened" : message;
}

// Whether a TLS handshake limited to max_version succeeds against port.
bool handshake(int port, int max_version) {
  // An OpenSSL client context does not verify the server's certificate by default, so the test
  // certificate cannot make a handshake fail and the version decides.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, max_version);
  int fd = h2test::raw_connect(port);
  bool ok = fd >= 0;
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  // A failed connect leaves ok false, and the short circuit then keeps SSL_connect off a
  // descriptor of -1.
  ok = ok && SSL_connect(s) == 1;
  SSL_free(s);
  SSL_CTX_free(ctx);
  // SSL_set_fd does not pass on ownership, so SSL_free leaves the descriptor open and it is closed
  // here.
  if (fd >= 0) close(fd);
  return ok;
}

// One text covers every range fault, so the case names have to tell which option was refused.
const char* const kInvalid = "invalid listener protocol, port, timeout or body limit";

}  // namespace

// Masks 5 and 7 are refused although 3 and 6 open in the key test below: both contain bits 1 and 4
// together. The number cases sit one step outside the range, such as 300001 ms against the 300000
// accepted at the end.
TEST(Open, RefusesOptionsOutsideTheirRanges) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since none of the lambdas captures anything.
    void (*change)(vh_listener_options*);
  } cases[] = {
      {"protocols 0", [](vh_listener_options* o) { o->protocols = 0; }},
      {"protocols 5", [](vh_listener_options* o) { o->protocols = 5; }},
      {"protocols 7", [](vh_listener_options* o) { o->protocols = 7; }},
      {"protocols 8", [](vh_listener_options* o) { o->protocols = 8; }},
      {"port 65536", [](vh_listener_options* o) { o->port = 65536; }},
      {"timeout 0", [](vh_listener_options* o) { o->timeout_ms = 0; }},
      {"timeout 300001", [](vh_listener_options* o) { o->timeout_ms = 300001; }},
      {"body limit 67108865", [](vh_listener_options* o) { o->body_limit = 67108865; }},
  };
  for (const Case& c : cases) {
    // Fresh options each time, so that only the one change can cause the refusal.
    vh_listener_options o = cleartext();
    c.change(&o);
    EXPECT_EQ(open_failure(&o), kInvalid) << c.what;
  }
  EXPECT_EQ(open_failure(nullptr), kInvalid);
  // The largest values allowed, tried together: the limits themselves still belong to the range.
  vh_listener_options edge = cleartext();
  edge.timeout_ms = 300000;
  edge.body_limit = 67108864;
  EXPECT_EQ(open_failure(&edge), "opened");
}

TEST(Open, MessageIsCutToFitTheBufferAndTerminated) {
  vh_listener_options o = cleartext();
  o.protocols = 5;
  char buf[8];
  // Filled with a non-zero byte, so a write with size 0 would show, and so would a missing
  // terminator.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(vnh_open(&o, buf, 0), nullptr);
  EXPECT_EQ(buf[0], 'x') << "size 0 receives nothing";
  // A null buffer is allowed even with a size that is not zero; the message is dropped.
  EXPECT_EQ(vnh_open(&o, nullptr, 8), nullptr);
  EXPECT_EQ(vnh_open_stream(&o, buf, sizeof buf), nullptr);
  // Eight bytes hold the first seven characters of the message and the terminator.
  EXPECT_STREQ(buf, "invalid");
}

TEST(Open, TlsAndQuicNeedAMatchingUnencryptedKeyAndBothFileNames) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  struct Case {
    const char* what;
    std::string chain, key;
  } cases[] = {
      {"key of another certificate", pki.chain, pki.other_key},
      {"encrypted key", pki.chain, pki.encrypted_key},
      {"empty chain name", "", pki.key},
      {"empty key name", pki.chain, ""},
      {"missing chain file", pki.chain + ".missing", pki.key},
  };
  // HTTP/2 over TLS (OpenSSL) and HTTP/3 (GnuTLS) read the same files the same way.
  for (uint64_t mask : {1, 2}) {
    for (const Case& c : cases) {
      // Built inside the loop because each tls() call replaces the strings behind the previous
      // record.
      vh_listener_options o = tls(c.chain, c.key);
      o.protocols = mask;
      EXPECT_EQ(open_failure(&o), "cannot load the TLS certificate chain and unencrypted private key")
          << c.what << " mask " << mask;
    }
    vh_listener_options o = tls(pki.chain, pki.key);
    o.protocols = mask;
    // A null name takes another path than the empty one in the table, but has to end in the same
    // message.
    o.chain_file = nullptr;
    EXPECT_EQ(open_failure(&o), "cannot load the TLS certificate chain and unencrypted private key") << "null name";
  }
  // The same files must open with each mask, so the failures above come from the files and not
  // from the protocol choice. Mask 6 has no TLS over TCP, yet bit 2 still needs the key.
  for (uint64_t mask : {1, 2, 3, 6}) {
    vh_listener_options good = tls(pki.chain, pki.key);
    good.protocols = mask;
    EXPECT_EQ(open_failure(&good), "opened") << mask;
  }
}

TEST(Open, PortZeroOnAnEmptyHostBindsASystemChosenLoopbackPort) {
  // The cast gives the list a single element type; a bare nullptr next to "" would not compile
  // here.
  for (const char* host : {static_cast<const char*>(nullptr), ""}) {
    vh_listener_options o = cleartext();
    o.host = host;
    vh_listener* l = vnh_open(&o, nullptr, 0);
    ASSERT_NE(l, nullptr);
    // The option was 0, so a positive number shows that vnh_port reports the port really bound.
    EXPECT_GT(vnh_port(l), 0);
    Client c;
    EXPECT_TRUE(c.connect(static_cast<int>(vnh_port(l)))) << "127.0.0.1";
    vnh_close(l);
  }
}

TEST(Open, ATakenPortCannotBeBound) {
  Listener first;
  vh_listener_options o = cleartext();
  o.port = static_cast<uint64_t>(first.port());
  EXPECT_EQ(open_failure(&o), "cannot bind the requested TCP or UDP port");
  o.host = "no-such-host.invalid";
  // Back to port 0, so the failure can only come from the host name. Names under .invalid are
  // reserved and do not resolve.
  o.port = 0;
  EXPECT_EQ(open_failure(&o), "cannot bind the requested TCP or UDP port");
}

TEST(Open, ClosedListenerPortCanBeBoundAgainAtOnce) {
  // Kept outside the block, since the listener that knew the port is gone when it is bound again.
  int port;
  {
    Listener first;
    port = first.port();
    Client c;
    ASSERT_TRUE(c.connect(port));
    int32_t id = c.get("/");
    vn_http_listener_request req;
    vh_request* r = h2test::accept_one(c, first.l, &req);
    ASSERT_NE(r, nullptr);
    vnh_respond(r, 200, nullptr, nullptr, 0);
    vnh_request_free(r);
    // Waits until the exchange is complete, so the port has carried a real connection before its
    // listener closes.
    ASSERT_TRUE(c.pump([&] { return c.streams[id].closed; }));
  }
  vh_listener_options o = cleartext();
  o.port = static_cast<uint64_t>(port);
  EXPECT_EQ(open_failure(&o), "opened") << "rebinds over TIME_WAIT";
}

TEST(Open, BothTransportsShareOneSystemChosenPort) {
  // A bare record with no worker behind it, which lets the test call vh_open_ports directly and
  // look at both sockets.
  vh_listener l{};
  l.protocols = VH_QUIC | VH_CLEARTEXT;
  // Descriptor 0 is a valid one, so -1 has to mark a socket as not open.
  l.tcp_socket = l.udp_socket = -1;
  vh_listener_options o = cleartext();
  o.protocols = l.protocols;
  ASSERT_EQ(vh_open_ports(&l, &o), 1);
  vh_address tcp, udp;
  ASSERT_TRUE(vh_local_address(l.tcp_socket, &tcp));
  ASSERT_TRUE(vh_local_address(l.udp_socket, &udp));
  EXPECT_GT(l.port, 0);
  // Both sockets are asked for their own address, because l.port alone would not show that TCP and
  // UDP got the same number.
  EXPECT_EQ(vh_address_port(&tcp), l.port);
  EXPECT_EQ(vh_address_port(&udp), l.port);
  // The record never came from vnh_open, so its sockets are closed by hand.
  vh_close_socket(l.tcp_socket);
  vh_close_socket(l.udp_socket);
}

// The last minimum is 13 + 4294967296 = 4294967309, whose low 32 bits are 13. A comparison cut to
// 32 bits would take it for 13 and refuse TLS 1.2, while the whole word differs and TLS 1.2 stays
// allowed.
TEST(Open, TlsMinimumComparesTheWholeWord) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  struct Case {
    int64_t minimum;
    bool tls12_allowed;
  } cases[] = {{0, true}, {12, true}, {13, false}, {13 + (int64_t{1} << 32), true}};
  for (const Case& c : cases) {
    vh_listener_options o = tls(pki.chain, pki.key);
    o.tls_minimum = c.minimum;
    vh_listener* l = vnh_open(&o, nullptr, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(handshake(static_cast<int>(vnh_port(l)), TLS1_2_VERSION), c.tls12_allowed) << c.minimum;
    EXPECT_TRUE(handshake(static_cast<int>(vnh_port(l)), TLS1_3_VERSION));
    vnh_close(l);
  }
}

TEST(Close, RequestsOutliveTheListenerAndEveryCallOnThemFails) {
  ListenerSettings settings;
  settings.mode = VH_STREAMING;
  Listener listener(settings);
  Client c;
  ASSERT_TRUE(c.connect(listener.port()));
  // The final false leaves the body open, so the listener closes in the middle of a request.
  c.request({{":method", "POST"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}}, "abc", false);
  vh_request* r = h2test::accept_one(c, listener.l);
  ASSERT_NE(r, nullptr);
  // Closing runs on its own thread, because the client on this one must keep reading for the
  // connection to wind down.
  std::thread closer([&] { listener.close(); });
  c.pump([&] { return c.eof; }, 5000);
  // The calls below must meet a listener that is fully closed, not one still closing.
  closer.join();
  char buf[16];
  EXPECT_EQ(vnh_respond(r, 200, nullptr, nullptr, 0), -1);
  EXPECT_EQ(vnh_stream_begin(r, 200, nullptr, -1), -1);
  EXPECT_EQ(vnh_input_abort(r), -1);
  EXPECT_LT(vnh_input_read(r, buf, sizeof buf), 0);
  vnh_request_free(r);  // frees the listener record too
}

TEST(Close, UnansweredRequestsGet503AndTheConnectionAGoaway) {
  Listener listener;
  Client c;
  ASSERT_TRUE(c.connect(listener.port()));
  int32_t id = c.get("/");
  vh_request* r = h2test::accept_one(c, listener.l);
  ASSERT_NE(r, nullptr);
  std::thread closer([&] { listener.close(); });
  // Needs both the GOAWAY and the end of the stream, as the two may arrive in separate reads.
  EXPECT_TRUE(c.pump([&] { return c.goaway && c.streams[id].closed; }));
  closer.join();
  EXPECT_EQ(c.streams[id].status, 503);
  // NGHTTP2_NO_ERROR marks an orderly shutdown and not a connection failure.
  EXPECT_EQ(c.goaway_error, NGHTTP2_NO_ERROR);
  // The 503 went out without the application, which still holds its reference and has to free it.
  vnh_request_free(r);
}

// Every export handed a null handle or record answers as the header says
// a refused call does, and touches nothing else.
TEST(NullHandles, EveryExportRefusesThem) {
  char message[64];
  // Zeroed, so the check for a null request further down can tell whether the refused accept wrote
  // to it.
  vn_http_listener_request out{};
  char buf[8];
  // The 7s are markers: the refused step must replace them with 0 and -1.
  int32_t io[2] = {7, 7};
  Listener listener;
  // Null from an open function, -1 from the rest; 0: a call that returns nothing.
  auto opened = [&](vh_listener* (*open)(const vh_listener_options*, char*, uint64_t)) -> int64_t {
    // Set again for each open function, since the three share one buffer and an earlier message
    // would hide a missing one.
    strcpy(message, "untouched");
    vh_listener* l = open(nullptr, message, sizeof message);
    vnh_close(l);
    return l == nullptr && strcmp(message, "untouched") != 0 ? -1 : 0;
  };
  // Holds callables, so building the table calls nothing. Functions without a result are given 0
  // through the comma operator.
  const struct {
    const char* call;
    std::function<int64_t()> run;
    int64_t result;
  } cases[] = {
      {"vnh_open", [&] { return opened(vnh_open); }, -1},
      {"vnh_open_stream", [&] { return opened(vnh_open_stream); }, -1},
      {"vnh_open_websocket", [&] { return opened(vnh_open_websocket); }, -1},
      {"vnh_port", [] { return vnh_port(nullptr); }, -1},
      {"vnh_socket", [] { return vnh_socket(nullptr); }, -1},
      {"vnh_close", [] { return vnh_close(nullptr), int64_t{0}; }, 0},
      {"vnh_accept without a listener", [&] { return vnh_accept(nullptr, &out); }, -1},
      {"vnh_accept without a record", [&] { return vnh_accept(listener.l, nullptr); }, -1},
      {"vnh_is_websocket", [] { return vnh_is_websocket(nullptr); }, 0},
      {"vnh_input_socket", [] { return vnh_input_socket(nullptr); }, -1},
      {"vnh_input_read", [&] { return vnh_input_read(nullptr, buf, sizeof buf); }, -1},
      {"vnh_input_abort", [] { return vnh_input_abort(nullptr); }, -1},
      {"vnh_request_free", [] { return vnh_request_free(nullptr), int64_t{0}; }, 0},
      {"vnh_respond", [] { return vnh_respond(nullptr, 200, "", "x", 1); }, -1},
      {"vnh_stream_begin", [] { return vnh_stream_begin(nullptr, 200, "", -1); }, -1},
      {"vnh_stream_write", [&] { return vnh_stream_write(nullptr, buf, sizeof buf); }, -1},
      {"vnh_stream_socket", [] { return vnh_stream_socket(nullptr); }, -1},
      {"vnh_stream_finish", [] { return vnh_stream_finish(nullptr); }, -1},
      {"vnh_stream_abort", [] { return vnh_stream_abort(nullptr); }, -1},
      {"vnh_ws_client_open", [] { return vnh_ws_client_open(0, nullptr) == nullptr ? int64_t{-1} : 0; }, -1},
      {"vnh_ws_client_step", [&] { return vnh_ws_client_step(nullptr, 0, buf, sizeof buf, io); }, -12},
      {"vnh_ws_client_close", [] { return vnh_ws_client_close(nullptr), int64_t{0}; }, 0},
  };
  // The calls happen here, in table order, so io and out are checked only afterwards.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.result) << c.call;
  EXPECT_EQ(io[0], 0) << "the events to wait for are cleared";
  EXPECT_EQ(io[1], -1);
  EXPECT_EQ(out.request, nullptr);
  // A refused file reply closes the descriptor it was handed.
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // A duplicate descriptor survives the fclose below, which leaves this number with
  // vnh_respond_file as its only closer.
  const int fd = dup(fileno(f));
  fclose(f);
  EXPECT_EQ(vnh_respond_file(nullptr, 200, "", fd, 0), -1);
  // fcntl fails on a closed descriptor, which shows that the refused call took ownership of it.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Pins the number, so a change of the version has to be made here as well.
TEST(Abi, VersionIsTwo) { EXPECT_EQ(vnh_abi_version(), 2); }
