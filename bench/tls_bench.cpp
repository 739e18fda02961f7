// TLS figures beside outside programs in the same run:
//   new TLS 1.3 handshakes per second (P-256 certificate, no resumption)
//   from vn_tls_connect to one openssl s_server, beside `openssl s_time
//   -new` against the same server;
//   1 GiB through one connection from vn_tls_send to our server's reads,
//   beside the same transfer between two plain libssl endpoints (blocking
//   sockets, 16 KiB writes) over loopback.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "net/tls_peers.h"
#include "platform/clock.h"
#include "support/test_pki.h"
#include "vnrt/net.h"

namespace {

// A multiple of both send sizes: 1024 sends of 1 MiB, or 65536 writes of kWrite. Both send loops
// therefore end exactly on kBulk, and the receivers can test for equality.
constexpr int64_t kBulk = int64_t{1} << 30;
// 16384 bytes is the largest plaintext a TLS record carries, so each SSL_write fills one record.
constexpr int kWrite = 16384;
// Keep this a whole number: s_time is given it cast to int, while our own loop uses the double.
constexpr double kHandshakeSeconds = 5;

const vn_test::TestPki& pki() { return vn_test::test_pki(); }

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Connects and closes one connection at a time. The clock is checked only before each connect, so
// the last one may end past the limit; the rate therefore divides by the time really elapsed. A
// single failed connect gives -1 for the whole figure.
double our_handshakes(int port) {
  int64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < kHandshakeSeconds) {
    int64_t s = vn_tls_connect_ex("127.0.0.1", port, 13, 5000, nullptr);
    if (s <= 0) return -1;
    vn_tls_close(s);
    n++;
  }
  return static_cast<double>(n) / seconds_since(start);
}

// "N connections in T real seconds" from openssl s_time.
double s_time_handshakes(int port) {
  std::string cmd = "/usr/bin/openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                    std::to_string(static_cast<int>(kHandshakeSeconds)) + " -CAfile " + pki().ca + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double rate = -1;
  while (fgets(line, sizeof(line), p)) {
    long conns = 0;
    double secs = 0;
    // sscanf counts conversions only, so the words after the second number are not checked: "900
    // connections in 1.50s" matches too. Each match overwrites the rate, so the last matching line
    // decides it.
    if (sscanf(line, "%ld connections in %lf real seconds", &conns, &secs) == 2 && secs > 0) rate = conns / secs;
  }
  pclose(p);
  return rate;
}

// ---- Bulk ----

double our_bulk_gbit_s() {
  int64_t ctx = vn_tls_server_open(pki().chain.c_str(), pki().key.c_str());
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 1);
  if (ctx <= 0 || l < 0) return -1;
  // Listening on port 0 lets the kernel pick a free port, which is read back here.
  int64_t port = vn_net_test::port_of(l);
  // Written by the server thread and read here only after the join, so it needs no atomic.
  int64_t received = 0;
  std::thread server([&] {
    int64_t s = vn_net_accept(l);
    vn_net_set_blocking(s, 0);
    void* ssl = nullptr;
    if (vn_tls_server_accept(ctx, s, -1, &ssl) != 0) return;
    std::vector<char> buf(65536);
    // The count is tested before each read. The client closes only after the join, so one more
    // read after the last byte would wait for data that is not coming.
    for (int64_t n; received < kBulk && (n = vn_tls_server_io(ssl, s, buf.data(), 65536, -1, 0)) > 0;) received += n;
    vn_tls_openssl_load()->SSL_free(ssl);
    vn_net_close(s);
  });
  int64_t c = vn_tls_connect_ex("127.0.0.1", port, 13, 0, nullptr);
  if (c <= 0) return -1;
  std::vector<char> data(1 << 20, 'x');
  // Started once the connection is up, which keeps the handshake out of the figure.
  auto start = std::chrono::steady_clock::now();
  for (int64_t sent = 0; sent < kBulk; sent += static_cast<int64_t>(data.size()))
    if (vn_tls_send(c, data.data(), static_cast<int64_t>(data.size())) <= 0) break;
  // The last send may return with data still in socket buffers; joining first makes the time run
  // until the server has read it.
  server.join();
  double secs = seconds_since(start);
  vn_tls_close(c);
  vn_net_close(l);
  // Decimal gigabits: 2^30 bytes are 8.59e9 bits, so 2 seconds give 4.29. A short transfer gives
  // -1.
  return received == kBulk ? kBulk * 8.0 / secs / 1e9 : -1;
}

// The same transfer between two libssl endpoints on blocking sockets.
double libssl_bulk_gbit_s() {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // Set on the client alone, which is enough: it refuses anything older, so the pair settles on
  // TLS 1.3.
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(sctx, pki().chain.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(sctx, pki().key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(cctx, pki().ca.c_str(), nullptr) != 1)
    return -1;
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 1);
  int64_t port = vn_net_test::port_of(l);
  int64_t received = 0;
  std::thread server([&] {
    int64_t s = vn_net_accept(l);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, static_cast<int>(s));
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buf(65536);
      for (int n; received < kBulk && (n = SSL_read(ssl, buf.data(), 65536)) > 0;) received += n;
    }
    SSL_free(ssl);
    vn_net_close(s);
  });
  int64_t c = vn_net_tcp_connect("127.0.0.1", port, -1);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, static_cast<int>(c));
  // Must precede SSL_connect, since the peer's name is checked during the handshake.
  SSL_set1_host(ssl, "127.0.0.1");
  if (SSL_connect(ssl) != 1) return -1;
  std::vector<char> data(kWrite, 'x');
  auto start = std::chrono::steady_clock::now();
  // Without partial-write mode, a positive result on a blocking socket means all kWrite bytes were
  // taken, so the fixed step is exact.
  for (int64_t sent = 0; sent < kBulk; sent += kWrite)
    if (SSL_write(ssl, data.data(), kWrite) <= 0) break;
  server.join();
  double secs = seconds_since(start);
  SSL_free(ssl);
  vn_net_close(c);
  vn_net_close(l);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  return received == kBulk ? kBulk * 8.0 / secs / 1e9 : -1;
}

}  // namespace

int main() {
  if (!pki().ok) return 1;
  // Both clients trust exactly the test CA: s_time is given it as its only
  // CA file, so the system's certificate directory is left out of ours.
  setenv("SSL_CERT_FILE", pki().ca.c_str(), 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  // All three variables are set before the server starts and before the first vn_tls call, so code
  // that reads them at either point sees them.
  setenv("VN_OPENSSL_DIR", VN_BIN_DIR, 1);
  vn_tls_test::SServer server(vn_tls_test::serving(pki().chain, {"-tls1_3"}));
  if (server.port <= 0) return 1;
  double ours = our_handshakes(server.port);
  // Runs after our loop has finished, so the two clients never compete for the server.
  double anchor = s_time_handshakes(server.port);
  printf("new TLS 1.3 handshakes/s (P-256, no resumption) to one openssl s_server\n");
  // A failed side shows as -1.0. Above 1x ours is faster: 1200 against 1000 prints 1.20x.
  printf("  vn_tls_connect %8.1f  |  openssl s_time -new %8.1f  |  %.2fx\n", ours, anchor,
         anchor > 0 ? ours / anchor : -1);
  double bulk = our_bulk_gbit_s();
  double raw = libssl_bulk_gbit_s();
  printf("1 GiB over one TLS 1.3 connection on loopback, Gbit/s\n");
  printf("  vn_tls_send -> vn_tls_server_io %6.2f  |  libssl loop %6.2f  |  %.2fx\n", bulk, raw,
         raw > 0 ? bulk / raw : -1);
  return 0;
}
