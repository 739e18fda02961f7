// vn-wrap: SSL_CTX_new SSL_CTX_load_verify_locations SSL_do_handshake SSL_get0_alpn_selected SSL_read_ex SSL_write_ex SSL_get_error
// The provider's WebSocket client over HTTP/2 taking arbitrary server
// frames: a real client (its TLS layer and nghttp2) on one end of a socket
// pair, and on the other a server that sends the input's pieces as its
// HTTP/2 bytes, each once the client has taken what came before and had
// its turn, and then closes.  The client does what a program does
// (handshake, one message, reads to the end, finish), and every step must
// keep the step's contract; nothing may crash, leak or hang.
//
// TLS is what the input never reaches, and a handshake per input would
// cost more than everything else together (OpenSSL's context alone takes
// about 0.3 ms), so OpenSSL passes bytes through here: the client's own
// context, socket BIO, handshake, ALPN check and error mapping all run, but
// the handshake succeeds at once with "h2" and records are the bytes
// themselves.  Each input still gets a client of its own.
//
// Input: a byte of options (bit 0: a subprotocol is offered), then pieces,
// each a two-byte length and its bytes.  The client's first stream is 1.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ws_client_fuzz.h"

extern "C" {
SSL_CTX* __real_SSL_CTX_new(const SSL_METHOD* method);
}

namespace {

SSL_CTX* g_context = nullptr;  // every client's, made once
int g_error = SSL_ERROR_NONE;  // the outcome of the last pass-through read or write

// A failed BIO call as OpenSSL would report it.
int failed(BIO* b, int want) {
  g_error = BIO_should_retry(b) ? want : SSL_ERROR_SYSCALL;
  return 0;
}

struct Server {
  int socket;
  bool closed = false;

  // Reads and drops what the client sent: true when it moved.
  bool turn() {
    char sink[16384];
    bool moved = false;
    while (vh_recv(socket, sink, sizeof sink) > 0) moved = true;
    return moved;
  }

  bool done() const { return closed; }

  // Sends the piece as the server's HTTP/2 bytes.
  void act(const uint8_t* bytes, size_t length, ws_client_fuzz::Client* client, bool* wrote) {
    for (size_t at = 0; at < length && !closed;) {
      const int64_t n = vh_send(socket, bytes + at, length - at);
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

// ---- OpenSSL, passing bytes through ---------------------------------------------

extern "C" SSL_CTX* __wrap_SSL_CTX_new(const SSL_METHOD*) {
  return SSL_CTX_up_ref(g_context) == 1 ? g_context : nullptr;
}

extern "C" int __wrap_SSL_CTX_load_verify_locations(SSL_CTX*, const char*, const char*) { return 1; }

extern "C" int __wrap_SSL_do_handshake(SSL*) { return 1; }

extern "C" void __wrap_SSL_get0_alpn_selected(const SSL*, const unsigned char** data, unsigned int* length) {
  *data = reinterpret_cast<const unsigned char*>("h2");
  *length = 2;
}

extern "C" int __wrap_SSL_read_ex(SSL* tls, void* buffer, size_t length, size_t* read) {
  BIO* b = SSL_get_rbio(tls);
  const int n = BIO_read(b, buffer, static_cast<int>(length));
  // The server's end of the socket is its close_notify.
  if (n == 0) g_error = SSL_ERROR_ZERO_RETURN;
  if (n <= 0) return n == 0 ? 0 : failed(b, SSL_ERROR_WANT_READ);
  *read = static_cast<size_t>(n);
  return 1;
}

extern "C" int __wrap_SSL_write_ex(SSL* tls, const void* bytes, size_t length, size_t* written) {
  BIO* b = SSL_get_wbio(tls);
  const int n = BIO_write(b, bytes, static_cast<int>(length));
  if (n <= 0) return failed(b, SSL_ERROR_WANT_WRITE);
  *written = static_cast<size_t>(n);
  return 1;
}

extern "C" int __wrap_SSL_get_error(const SSL*, int) { return g_error; }

// ---- The target ----------------------------------------------------------------

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_credentials::make();
  g_context = __real_SSL_CTX_new(TLS_client_method());
  if (g_context == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) abort();
  g_error = SSL_ERROR_NONE;
  const vh_ws_client_options o = ws_client_fuzz::options(2, (data[0] & 1) != 0);
  ws_client_fuzz::Client client;
  client.c = vnh_ws_client_open(sv[0], &o);
  Server server{sv[1]};
  if (client.c == nullptr) abort();
  bool wrote = false;
  int rounds = 0;
  ws_client_fuzz::exchange(client, server, {data + 1, size - 1}, &wrote, &rounds);
  // The server's end: the client reads to it and finishes.
  vh_shutdown_send(sv[1]);
  for (int i = 0; i < 64 && client.failed == 0 && client.turn(&wrote) != 0; i++) server.turn();
  vnh_ws_client_close(client.c);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
