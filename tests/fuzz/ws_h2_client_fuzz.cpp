// The provider's WebSocket client over HTTP/2 taking arbitrary server
// frames: a real client (TLS and nghttp2) on one end of a socket pair, the
// provider's own TLS server on the other, which after the handshake sends
// the input's pieces as its HTTP/2 bytes, each once the client has taken
// what came before and had its turn, and then closes.  The client does what
// a program does (handshake, one message, reads to the end, finish), and
// every step must keep the step's contract; nothing may crash, leak or hang.
//
// Input: a byte of options (bit 0: a subprotocol is offered), then pieces,
// each a two-byte length and its bytes.  The client's first stream is 1.
#include <sys/socket.h>
#include <unistd.h>

#include "ws_client_fuzz.h"

namespace {

ssl_ctx_st* g_server = nullptr;
bio_method_st* g_bio = nullptr;

struct Server {
  ssl_st* tls;
  bool ready = false;
  bool closed = false;

  // Handshakes, then reads and drops what the client sent: true when it moved.
  bool turn() {
    int32_t wants_write = 0;
    vh_tls_socket_readable(tls);
    if (!ready) {
      const int64_t r = vh_tls_handshake(tls, &wants_write);
      if (r == 1) ready = true;
      if (r == -1) closed = true;
      return r == 1;
    }
    char sink[16384];
    bool moved = false;
    for (;;) {
      const int64_t n = vh_tls_read(tls, sink, sizeof sink, &wants_write);
      if (n <= 0) return moved;
      moved = true;
    }
  }

  bool done() const { return closed; }

  // Sends the piece as the server's HTTP/2 bytes.
  void act(const uint8_t* bytes, size_t length, ws_client_fuzz::Client* client, bool* wrote) {
    int32_t wants_write = 0;
    for (size_t at = 0; at < length && !closed;) {
      const int64_t n = vh_tls_write(tls, bytes + at, length - at, &wants_write);
      if (n == -1) closed = true;
      if (n > 0) at += static_cast<size_t>(n);
      // A full socket waits for the client to read.
      if (n == -11) {
        client->turn(wrote);
        turn();
      }
      if (client->failed != 0) return;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fuzz_credentials::Files& pki = fuzz_credentials::make();
  vh_listener_options o{};
  o.chain_file = pki.chain.c_str();
  o.key_file = pki.key.c_str();
  o.protocols = 1;
  g_server = vh_tls(&o);
  g_bio = vh_bio_method_new();
  if (g_server == nullptr || g_bio == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) abort();
  const vh_ws_client_options o = ws_client_fuzz::options(2, (data[0] & 1) != 0);
  ws_client_fuzz::Client client;
  client.c = vnh_ws_client_open(sv[0], &o);
  Server server{vh_tls_new(g_server, g_bio, sv[1])};
  if (client.c == nullptr || server.tls == nullptr) abort();
  bool wrote = false;
  int rounds = 0;
  // The TLS handshake, which never fails between these two.
  while (!server.ready && rounds++ < ws_client_fuzz::kRoundsMax) {
    client.turn(&wrote);
    server.turn();
  }
  if (!server.ready || client.failed != 0) abort();
  ws_client_fuzz::exchange(client, server, {data + 1, size - 1}, &wrote, &rounds);
  // The server's end: the client reads to it and finishes.
  if (!server.closed) vh_tls_close_notify(server.tls);
  vh_shutdown_send(sv[1]);
  for (int i = 0; i < 64 && client.failed == 0 && client.turn(&wrote) != 0; i++) server.turn();
  vnh_ws_client_close(client.c);
  vh_tls_free(server.tls);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
