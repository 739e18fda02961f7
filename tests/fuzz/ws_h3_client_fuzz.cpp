// The provider's WebSocket client over HTTP/3 taking arbitrary server
// packets' contents: a real client (QUIC, TLS, nghttp3 and the control-stream
// watcher) on a connected UDP socket, and the QUIC layer's server role on
// another, which after the handshake acts out the input's pieces on its
// streams, each once the client has taken what came before and had its
// turn: bytes on its control stream, on the client's CONNECT stream or on a
// new unidirectional stream, the CONNECT stream ended, reset or stopped, a
// bidirectional stream opened, the connection closed.  The client does what
// a program does (handshake, one message, reads to the end, finish), and
// every step must keep the step's contract; nothing may crash, leak or hang.
//
// Input: a byte of options (bit 0: a subprotocol is offered), then pieces,
// each a two-byte length, an action byte and the action's bytes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quic/quic.h"
#include "ws_client_fuzz.h"

namespace {

constexpr size_t kServerStreams = 16;

enum Action : uint8_t { kControl, kConnect, kUnidirectional, kEndConnect, kBidirectional, kClose, kActions };

gnutls_certificate_credentials_st* g_credentials = nullptr;

struct Server {
  vq_server* quic = nullptr;
  vq_conn* conn = nullptr;
  vq_stream* control = nullptr;
  vq_stream* connect = nullptr;  // the client's CONNECT stream
  vq_stream* streams[kServerStreams] = {};  // every stream this side holds
  size_t count = 0;
  bool closed = false;

  void hold(vq_stream* s) {
    if (s != nullptr && count < kServerStreams) streams[count++] = s;
    else if (s != nullptr) vq_stream_free(s);
  }

  // Takes the client's datagrams and streams and drops what they bring:
  // true when something moved.
  bool turn() {
    vq_server_process(quic, conn == nullptr ? 1 : 0);
    bool moved = false;
    if (conn == nullptr) {
      conn = vq_server_accept(quic);
      if (conn == nullptr) return false;
      moved = true;
    }
    if (closed) return moved;
    while (vq_stream* s = vq_stream_accept(conn)) {
      if ((vq_stream_id(s) & 3) == 0 && connect == nullptr) connect = s;
      hold(s);
      moved = true;
    }
    char sink[16384];
    for (size_t i = 0; i < count; i++)
      while ((vq_stream_type(streams[i]) & VQ_STREAM_READ) != 0 && vq_stream_read(streams[i], sink, sizeof sink) > 0)
        moved = true;
    if (vq_conn_process(conn) != 0) closed = true;
    return moved;
  }

  void write(vq_stream* s, const uint8_t* bytes, size_t length) {
    for (size_t at = 0; s != nullptr && at < length;) {
      const int64_t n = vq_stream_write(s, bytes + at, length - at);
      if (n <= 0) return;  // a full buffer: the rest is dropped
      at += static_cast<size_t>(n);
    }
  }

  // The client sees a closed connection out to its end.
  bool done() const { return false; }

  void act(const uint8_t* piece, size_t length, ws_client_fuzz::Client*, bool*) {
    if (conn == nullptr || closed || length == 0) return;
    const uint8_t* bytes = piece + 1;
    const size_t n = length - 1;
    const uint64_t code = n > 0 ? bytes[0] : 0x100;
    switch (piece[0] % kActions) {
      case kControl:
        if (control == nullptr) hold(control = vq_stream_open(conn, true));
        write(control, bytes, n);
        break;
      case kConnect: write(connect, bytes, n); break;
      case kUnidirectional: {
        vq_stream* s = vq_stream_open(conn, true);
        write(s, bytes, n);
        if (s != nullptr) vq_stream_conclude(s);
        hold(s);
        break;
      }
      case kEndConnect:
        if (connect == nullptr) break;
        if (n == 0) vq_stream_conclude(connect);
        else if (bytes[0] & 1) vq_stream_reset(connect, code);
        else vq_stream_stop(connect, code);
        break;
      case kBidirectional: {
        vq_stream* s = vq_stream_open(conn, false);
        write(s, bytes, n);
        hold(s);
        break;
      }
      default: vq_conn_close(conn, code, true); break;
    }
    vq_conn_process(conn);
  }

  void free_all() {
    for (size_t i = 0; i < count; i++) vq_stream_free(streams[i]);
    if (conn != nullptr) vq_conn_free(conn);
    vq_server_free(quic);
  }
};

// The server's socket on a port of its own, and the client's connected to it.
bool sockets(int64_t* server, int* client) {
  vh_address a;
  if (vh_resolve("127.0.0.1", "0", &a, 1) != 1) return false;
  *server = vh_bind(&a, VH_SOCK_UDP);
  vh_address bound;
  if (*server < 0 || !vh_local_address(*server, &bound)) return false;
  *client = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return *client >= 0 && connect(*client, reinterpret_cast<const sockaddr*>(bound.bytes), bound.length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fuzz_credentials::Files& pki = fuzz_credentials::make();
  g_credentials = vq_credentials(pki.chain.c_str(), pki.key.c_str());
  if (g_credentials == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int64_t server_socket = -1;
  int client_socket = -1;
  if (!sockets(&server_socket, &client_socket)) abort();
  const vh_ws_client_options o = ws_client_fuzz::options(3, (data[0] & 1) != 0);
  ws_client_fuzz::Client client;
  client.c = vnh_ws_client_open(client_socket, &o);
  Server server;
  server.quic = vq_server_new(server_socket, g_credentials);
  if (client.c == nullptr || server.quic == nullptr) abort();
  bool wrote = false;
  int rounds = 0;
  // The QUIC handshake, which never fails between these two.
  while (server.conn == nullptr && client.failed == 0 && rounds++ < ws_client_fuzz::kRoundsMax) {
    client.turn(&wrote);
    server.turn();
  }
  if (server.conn == nullptr || client.failed != 0) abort();
  ws_client_fuzz::exchange(client, server, {data + 1, size - 1}, &wrote, &rounds);
  vnh_ws_client_close(client.c);
  server.free_all();
  close(client_socket);
  vh_close_socket(server_socket);
  return 0;
}
