// vn-sanitize: address thread
// The QUIC layer: both roles of this layer against each other, the client
// role against gtlsserver and the listener against gtlsclient.  Stream
// reads return credit only as they go, writes fill a bounded buffer, a freed
// reader stops the peer, and connections above the cap are refused.
#include <netinet/in.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "background.h"
#include "h3_client.h"
#include "support/test_pki.h"
#include "support/vn_test.h"

using h3test::Client;
using h3test::drain;

namespace {

// A QUIC listener of this layer on a loopback port, driven by the test.
struct Server {
  explicit Server(uint32_t handshake_ms = kQuicHandshakeMs) {
    const auto& pki = vn_test::test_pki();
    vh_address a;
    if (vh_resolve("127.0.0.1", "0", &a, 1) != 1) return;
    socket = vh_bind(&a, VH_SOCK_UDP);
    vh_address bound;
    if (socket < 0 || !vh_local_address(socket, &bound)) return;
    port = vh_address_port(&bound);
    credentials = vq_credentials(pki.chain.c_str(), pki.key.c_str());
    server = credentials != nullptr ? vq_server_new(socket, credentials, handshake_ms) : nullptr;
  }
  ~Server() {
    for (vq_conn* c : conns) vq_conn_free(c);
    vq_server_free(server);
    vq_credentials_free(credentials);
    vh_close_socket(socket);
  }
  // One turn: datagrams in, new connections taken, timers and datagrams out.
  void turn(int32_t room = 64) {
    vq_server_process(server, room);
    while (vq_conn* c = vq_server_accept(server)) conns.push_back(c);
    for (vq_conn* c : conns) vq_conn_process(c);
  }
  // The next stream a peer opened on the first connection.
  vq_stream* accept_stream() { return conns.empty() ? nullptr : vq_stream_accept(conns[0]); }

  int64_t socket = -1;
  int port = 0;
  gnutls_certificate_credentials_st* credentials = nullptr;
  vq_server* server = nullptr;
  std::vector<vq_conn*> conns;
};

// A raw QUIC client of this layer, with no HTTP/3 on top.
struct RawClient : h3test::QuicClient {
  explicit RawClient(int port) : QuicClient(port, vn_test::test_pki().ca) {}
};

// Turns both sides until done() holds; the limit only bounds a broken test.
bool run(Server& s, RawClient& c, const std::function<bool()>& done, int64_t limit_ms = 10000) {
  const int64_t end = vnp_tick_ms() + limit_ms;
  while (!done()) {
    if (vnp_tick_ms() >= end) return false;
    vq_conn_process(c.conn);
    s.turn();
    struct pollfd p[2] = {{c.fd, POLLIN, 0}, {static_cast<int>(s.socket), POLLIN, 0}};
    poll(p, 2, 2);
  }
  return true;
}

// A connected pair with one bidirectional stream the client opened and the
// server accepted after its first bytes.
struct Pair {
  Pair() : client(server.port) {
    ok = client.conn != nullptr && run(server, client, [&] { return vq_conn_handshake_done(client.conn); });
    c = ok ? vq_stream_open(client.conn, false) : nullptr;
    ok = c != nullptr && vq_stream_write(c, "x", 1) == 1 &&
         run(server, client, [&] { return (s = s != nullptr ? s : server.accept_stream()) != nullptr; }) &&
         drain(s) == "x";
  }
  Server server;
  RawClient client;
  vq_stream* c = nullptr;
  vq_stream* s = nullptr;
  bool ok = false;
};

}  // namespace

TEST(QuicStreams, CarryBytesBothWaysToTheirEnds) {
  Pair p;
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(vq_stream_type(p.s), VQ_STREAM_READ | VQ_STREAM_WRITE);
  EXPECT_EQ(vq_stream_id(p.s), vq_stream_id(p.c));
  ASSERT_EQ(vq_stream_write(p.c, "hello", 5), 5);
  ASSERT_EQ(vq_stream_conclude(p.c), 0);
  std::string got;
  ASSERT_TRUE(run(p.server, p.client, [&] {
    got += drain(p.s);
    return vq_stream_read_state(p.s) != VQ_READ_OK;
  }));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(vq_stream_read_state(p.s), VQ_READ_FINISHED);
  char buf[4];
  EXPECT_EQ(vq_stream_read(p.s, buf, sizeof buf), 0) << "the end stays the end";
  ASSERT_EQ(vq_stream_write(p.s, "world", 5), 5);
  ASSERT_EQ(vq_stream_conclude(p.s), 0);
  got.clear();
  ASSERT_TRUE(run(p.server, p.client, [&] {
    got += drain(p.c);
    return vq_stream_read_state(p.c) == VQ_READ_FINISHED;
  }));
  EXPECT_EQ(got, "world");
}

TEST(QuicStreams, UnreadBytesWaitInThePeer) {
  Pair p;
  ASSERT_TRUE(p.ok);
  const std::string big(200000, 'b');
  ASSERT_EQ(vq_stream_write(p.c, big.data(), big.size()), static_cast<int64_t>(big.size()));
  // The server reads nothing: the client stops at the stream's window.
  ASSERT_TRUE(run(p.server, p.client, [&] { return p.c->flow_blocked; }));
  EXPECT_EQ(p.s->rx_tail - p.s->rx_head, kQuicStreamWindow - 1) << "the first byte was read";
  EXPECT_EQ(p.c->sent, kQuicStreamWindow);
  // Reading returns credit, and the rest follows as the server reads.
  std::string got;
  ASSERT_TRUE(run(p.server, p.client, [&] {
    char buf[1000];
    int64_t n = vq_stream_read(p.s, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_LE(p.s->rx_tail - p.s->rx_head, kQuicStreamWindow);
    return got.size() == big.size();
  }));
}

TEST(QuicStreams, WritesFillABoundedBufferKeptUntilAcknowledged) {
  Pair p;
  ASSERT_TRUE(p.ok);
  const std::string big(1 << 20, 'w');
  // The first byte is not acknowledged yet: its block is still held.
  EXPECT_EQ(vq_stream_write(p.c, big.data(), big.size()), static_cast<int64_t>(kQuicSendBuffer - 1));
  EXPECT_EQ(vq_stream_write(p.c, big.data(), big.size()), -11) << "full: the caller waits";
  // Once the peer has read and acknowledged some, there is room again.
  size_t got = 0;
  ASSERT_TRUE(run(p.server, p.client, [&] {
    got += drain(p.s).size();
    return vq_stream_write(p.c, "more", 4) > 0;
  }));
  // A freed handle's unacknowledged bytes still arrive.
  ASSERT_EQ(vq_stream_conclude(p.c), 0);
  vq_stream_free(p.c);
  ASSERT_TRUE(run(p.server, p.client, [&] {
    got += drain(p.s).size();
    return vq_stream_read_state(p.s) != VQ_READ_OK;
  }));
  EXPECT_EQ(vq_stream_read_state(p.s), VQ_READ_FINISHED);
  EXPECT_EQ(got, kQuicSendBuffer - 1 + 4);
}

TEST(QuicStreams, FreeingAnUnfinishedReaderStopsTheSender) {
  Pair p;
  ASSERT_TRUE(p.ok);
  vq_stream_free(p.s);
  ASSERT_TRUE(run(p.server, p.client, [&] { return vq_stream_write(p.c, "z", 1) == -1; }));
}

TEST(QuicStreams, AResetReachesThePeerAndDropsUnreadBytes) {
  Pair p;
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(vq_stream_write(p.c, "unread", 6), 6);
  ASSERT_TRUE(run(p.server, p.client, [&] { return p.s->rx_tail != p.s->rx_head; }));
  ASSERT_EQ(vq_stream_reset(p.c, 0x10c), 0);
  char buf[16];
  ASSERT_TRUE(run(p.server, p.client, [&] { return vq_stream_read(p.s, buf, sizeof buf) == -1; }));
  EXPECT_EQ(vq_stream_read_state(p.s), VQ_READ_RESET_REMOTE);
  EXPECT_EQ(vq_stream_write(p.c, "x", 1), -1);
}

TEST(QuicStreams, PeerStreamsAreRenewedAsTheyClose) {
  Pair p;
  ASSERT_TRUE(p.ok);
  std::vector<vq_stream*> opened = {p.c};
  while (vq_stream* q = vq_stream_open(p.client.conn, false)) opened.push_back(q);
  EXPECT_EQ(opened.size(), kQuicBidiStreams);
  // The server finishes and lets go of the first one, after its peer ends it.
  ASSERT_EQ(vq_stream_conclude(p.c), 0);
  ASSERT_EQ(vq_stream_conclude(p.s), 0);
  ASSERT_TRUE(run(p.server, p.client, [&] {
    drain(p.s);
    return vq_stream_read_state(p.s) == VQ_READ_FINISHED;
  }));
  vq_stream_free(p.s);
  vq_stream* next = nullptr;
  ASSERT_TRUE(run(p.server, p.client, [&] {
    if (p.c != nullptr) drain(p.c);
    if (p.c != nullptr && vq_stream_read_state(p.c) == VQ_READ_FINISHED) {
      vq_stream_free(p.c);
      p.c = nullptr;
    }
    return (next = vq_stream_open(p.client.conn, false)) != nullptr;
  }));
  EXPECT_EQ(vq_conn_peer_bidi_limit(p.server.conns[0]), kQuicBidiStreams + 1);
}

TEST(QuicConnections, AboveTheRoomAreRefused) {
  Server server;
  RawClient client(server.port);
  const int64_t end = vnp_tick_ms() + 10000;
  uint64_t code = 0;
  bool application = true;
  while (!vq_conn_close_info(client.conn, &code, &application) && vnp_tick_ms() < end) {
    vq_conn_process(client.conn);
    server.turn(0);
    struct pollfd p = {client.fd, POLLIN, 0};
    poll(&p, 1, 2);
  }
  EXPECT_TRUE(server.conns.empty());
  EXPECT_EQ(code, NGTCP2_CONNECTION_REFUSED);
  EXPECT_FALSE(application);
}

TEST(QuicConnections, HandshakesWaitApartAndAboveAHandfulClientsMustProveTheirAddress) {
  // The whole allowance: every client must be heard, and the answering
  // client get in, before any handshake may end, however slow the machine.
  Server server;
  // Clients that send their first flight and never another packet.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 6; i++) {
    silent.push_back(std::make_unique<RawClient>(server.port));
    ASSERT_EQ(vq_conn_process(silent.back()->conn), 0);
  }
  // Each hears back: the start of a handshake for the first four, a Retry
  // for the others, for which nothing is kept.
  const auto all_heard = [&] {
    for (const auto& c : silent) {
      struct pollfd p = {c->fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return false;
    }
    return true;
  };
  const int64_t end = vnp_tick_ms() + 10000;
  while (!all_heard() && vnp_tick_ms() < end) {
    server.turn();
    struct pollfd p = {static_cast<int>(server.socket), POLLIN, 0};
    poll(&p, 1, 2);
  }
  ASSERT_TRUE(all_heard());
  EXPECT_EQ(server.server->handshaking, 4);
  EXPECT_TRUE(server.conns.empty()) << "a handshake is offered only once it completes";
  // A client that answers comes back with its Retry token and gets in.
  RawClient client(server.port);
  ASSERT_TRUE(run(server, client, [&] { return !server.conns.empty(); }));
  EXPECT_TRUE(vq_conn_handshake_done(server.conns[0]));
  // The silent handshakes end at the allowance.
  EXPECT_TRUE(run(server, client, [&] { return server.server->handshaking == 0; }, 3 * kQuicHandshakeMs));
}

TEST(QuicConnections, FreeingOneTellsThePeer) {
  Pair p;
  ASSERT_TRUE(p.ok);
  vq_conn_free(p.server.conns[0]);
  p.server.conns.clear();
  uint64_t code = 1;
  bool application = true;
  ASSERT_TRUE(run(p.server, p.client, [&] { return vq_conn_close_info(p.client.conn, &code, &application); }));
  EXPECT_EQ(code, 0u) << "NO_ERROR";
  char buf[4];
  EXPECT_EQ(vq_stream_read(p.c, buf, sizeof buf), -1);
  EXPECT_EQ(vq_stream_read_state(p.c), VQ_READ_CONN_CLOSED);
}

TEST(QuicPeers, ClientRoleFetchesFromGtlsserver) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  const std::string root = std::string(VN_BIN_DIR) + "/../quic-htdocs-" + std::to_string(getpid());
  mkdir(root.c_str(), 0755);
  std::string body;
  for (int i = 0; body.size() < 1000000; i++) body += std::to_string(i) + ",";
  FILE* f = fopen((root + "/data").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(body.data(), 1, body.size(), f);
  fclose(f);
  const int port = h3test::free_udp_port();
  ptest::Background server(
      {"/usr/sbin/gtlsserver", "-q", "-d", root, "127.0.0.1", std::to_string(port), pki.key, pki.chain}, false);
  ASSERT_TRUE(h3test::wait_udp_bound(port));
  Client c;
  ASSERT_TRUE(c.connect(port, pki.ca));
  int64_t id = c.get("/data");
  ASSERT_GE(id, 0);
  EXPECT_TRUE(c.pump([&] { return c.streams[id].ended; }));
  EXPECT_EQ(c.streams[id].status, 200);
  EXPECT_TRUE(c.streams[id].body == body) << c.streams[id].body.size();
  unlink((root + "/data").c_str());
  rmdir(root.c_str());
}

TEST(QuicPeers, ListenerServesGtlsclientsHandshakeAndStreams) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Server server;
  ASSERT_NE(server.server, nullptr);
  ptest::Background client({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "127.0.0.1",
                            std::to_string(server.port), "https://localhost/x"},
                           false);
  // Its request stream arrives and starts with a HEADERS frame (type 1).
  std::string request;
  const int64_t end = vnp_tick_ms() + 10000;
  vq_stream* bidi = nullptr;
  while (request.empty() && vnp_tick_ms() < end) {
    server.turn();
    while (vq_stream* q = server.accept_stream()) {
      if (vq_stream_type(q) == (VQ_STREAM_READ | VQ_STREAM_WRITE)) bidi = q;
    }
    if (bidi != nullptr) request += drain(bidi);
    struct pollfd p = {static_cast<int>(server.socket), POLLIN, 0};
    poll(&p, 1, 2);
  }
  ASSERT_FALSE(server.conns.empty());
  EXPECT_TRUE(vq_conn_handshake_done(server.conns[0]));
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(request[0], 0x01);
}
