// The server side of the HTTP/1.1 upgrade: accept a connection, run TLS
// when a context is given, read and check the request, answer 101 (or 426
// or 400 and close).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/scheduler.h"
#include "net/ws.h"
#include "platform/net_error.h"
#include "platform/socket.h"

namespace {

constexpr char kUpgradeRequired[] =
    "HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The next connection on the listening socket by the deadline: the socket
// or a negative code.
int64_t accept_by(int64_t listener, int64_t deadline) {
  for (;;) {
    int64_t w = vn_net_wait_deadline(listener, 1, deadline);
    if (w != 0) return w;
    int64_t s = vnp_sock_accept_now(listener);
    if (s >= 0) return s;
    if (vnp_sock_last_error() != VNP_WSAEWOULDBLOCK) return -1;
  }
}

// The 101 reply; false when it does not fit.
bool format_reply(char* out, size_t cap, const char* accept, const char* subprotocol, int32_t deflate) {
  int n = snprintf(out, cap,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: %s\r\n%s%s%s%s%s%s\r\n",
                   accept, subprotocol ? "Sec-WebSocket-Protocol: " : "", subprotocol ? subprotocol : "",
                   subprotocol ? "\r\n" : "",
                   deflate ? "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
                             "server_no_context_takeover"
                           : "",
                   deflate == 2 ? "; server_max_window_bits=15" : "", deflate ? "\r\n" : "");
  return n > 0 && static_cast<size_t>(n) < cap;
}

// Reads the request and answers it: the connection's handle, or a code
// after the connection was closed.
int64_t handshake(vn_ws_connection* c, const vn_ws_options* options, bool deflate, int64_t deadline) {
  char* head;
  int64_t r = vn_ws_read_head(c, deadline, &head);
  // A cancelled task gets its -125 and sends nothing more, as every other
  // networking call does once the cancel flag is set.
  if (r == kCancelledResult) {
    vn_ws_close_connection(c);
    return r;
  }
  char key[25];
  int64_t check = 0;
  if (r == 0) {
    check = vn_ws_check_handshake(head, VN_WS_SERVER, key, options, deflate ? &c->deflate : nullptr);
    free(head);
  }
  char accept[29];
  if (check == 1 && vn_ws_accept_key(key, accept)) {
    char reply[640];
    if (!format_reply(reply, sizeof(reply), accept, vn_ws_subprotocol(options), c->deflate) ||
        vn_ws_write_all(c, reply, static_cast<int64_t>(strlen(reply)), deadline) != 0) {
      vn_ws_close_connection(c);
      return -1;
    }
    return vn_ws_handle(c);
  }
  const char* refusal = check == -1 ? kUpgradeRequired : kBadRequest;
  vn_ws_write_all(c, refusal, static_cast<int64_t>(strlen(refusal)), deadline);
  vn_ws_close_connection(c);
  return -3;
}

int64_t accept_socket(int64_t listener, int64_t timeout_ms, const vn_ws_options* options, bool deflate,
                      int64_t context) {
  if (listener < 0 || timeout_ms < 1 || timeout_ms > kWsTimeoutMax || !vn_ws_options_valid(options)) return -1;
  if (deflate && !vn_zlib_load()) return -6;
  // Checked before a connection is taken, so that none is dropped for it.
  // The accept checks the context again: it may be closed meanwhile.
  if (context != 0 && !vn_tls_openssl_load()) return -6;
  if (context != 0 && !vn_tls_server_context_live(context)) return -1;
  int64_t s = accept_by(listener, vn_ws_deadline(timeout_ms));
  if (s < 0) return s;
  auto* c = static_cast<vn_ws_connection*>(calloc(1, sizeof(vn_ws_connection)));
  if (!c) {
    vn_net_close_socket(s);
    return -1;
  }
  c->socket = s;
  c->timeout_ms = timeout_ms;
  if (vnp_sock_set_blocking(s, false) != 0) {
    vn_ws_close_connection(c);
    return -1;
  }
  int64_t deadline = vn_ws_deadline(timeout_ms);
  if (context != 0) {
    int64_t r = vn_tls_server_accept(context, s, deadline, &c->tls_server);
    if (r < 0) {
      vn_ws_close_connection(c);
      return r;
    }
  }
  return handshake(c, options, deflate, deadline);
}

}  // namespace

VN_API int64_t vn_ws_accept(int64_t listen_socket, int64_t timeout_ms, const vn_ws_options* options) {
  return accept_socket(listen_socket, timeout_ms, options, false, 0);
}

VN_API int64_t vn_ws_accept_deflate(int64_t listen_socket, int64_t timeout_ms, const vn_ws_options* options,
                                    int64_t tls_context) {
  if (tls_context < 0) return -1;
  return accept_socket(listen_socket, timeout_ms, options, true, tls_context);
}

VN_API int64_t vn_ws_accept_tls(int64_t listen_socket, int64_t timeout_ms, const vn_ws_options* options,
                                int64_t tls_context) {
  if (tls_context <= 0) return -1;
  return accept_socket(listen_socket, timeout_ms, options, false, tls_context);
}
