// The client side of the HTTP/1.1 upgrade: connect (plain or TLS), send
// the request with a fresh key, check the 101 response.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/ws.h"
#include "platform/crypto.h"
#include "platform/socket.h"

namespace {

// Host value and path together, as the request line and Host field carry
// them, fit the request's limit.
constexpr size_t kTargetMax = 64436;
// Covers the request's constant text with every optional field present, the 24-character key and
// the final NUL: 277 bytes in all, so the rest is slack. New fixed text in format_request has to
// stay within it, or the call starts returning null.
constexpr size_t kRequestFixed = 401;

// Refuses spaces, control characters and bytes above 0x7E, so neither value can end its line early
// or add a field to the request. An empty string passes; the caller tests for that itself.
bool printable_text(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<uint8_t>(s[i]) < 0x21 || static_cast<uint8_t>(s[i]) > 0x7E) return false;
  return true;
}

// Returns a malloc'ed, NUL-terminated request that the caller frees, or null. An origin or
// subprotocol that is unset or empty comes back as null from its getter, and its whole field is
// then left out.
char* format_request(const char* path, const char* host_value, const char* key, const vn_ws_options* options,
                     bool deflate) {
  const char* origin = vn_ws_origin(options);
  const char* sub = vn_ws_subprotocol(options);
  size_t cap =
      (origin ? strlen(origin) : 0) + (sub ? strlen(sub) : 0) + strlen(host_value) + strlen(path) + kRequestFixed;
  auto* out = static_cast<char*>(malloc(cap));
  if (!out) return nullptr;
  int n = snprintf(out, cap,
                   "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s%s%s%s%s%s%s%s\r\n",
                   path, host_value, key, origin ? "Origin: " : "", origin ? origin : "", origin ? "\r\n" : "",
                   sub ? "Sec-WebSocket-Protocol: " : "", sub ? sub : "", sub ? "\r\n" : "",
                   deflate ? "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
                             "server_no_context_takeover"
                           : "",
                   deflate ? "\r\n" : "");
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    free(out);
    return nullptr;
  }
  return out;
}

// Connects, shakes hands: 0 with the connection ready, or -1.
int64_t open_and_upgrade(vn_ws_connection* c, const char* host, int64_t port, const char* host_value, const char* path,
                         const char* key, const vn_ws_options* options, bool deflate) {
  // Both kinds of connection share c->socket, and client_tls tells which one it holds. A TLS
  // session of 0 is a failure, while 0 is accepted as a plain socket.
  if (c->client_tls) {
    int64_t session = vn_tls_connect_timeout(host, port, c->timeout_ms);
    if (session <= 0) return -1;
    c->socket = session;
  } else {
    int64_t s = vn_net_tcp_connect_timed(host, port, c->timeout_ms);
    if (s < 0) return -1;
    c->socket = s;
    if (vnp_sock_set_blocking(s, false) != 0) return -1;
  }
  // Taken after the connect, so the upgrade gets a full timeout_ms of its own and the whole call
  // can last about twice that long.
  int64_t deadline = vn_ws_deadline(c->timeout_ms);
  char* request = format_request(path, host_value, key, options, deflate);
  if (!request) return -1;
  int64_t r = vn_ws_write_all(c, request, static_cast<int64_t>(strlen(request)), deadline);
  free(request);
  char* head;
  // The head is ours to free only when the read returned 0; on the other paths the pointer was
  // never set.
  if (r != 0 || vn_ws_read_head(c, deadline, &head) != 0) return -1;
  // The check takes a writable key, because in the server role it stores one there; as a client it
  // only reads it.
  char own_key[25];
  memcpy(own_key, key, sizeof(own_key));
  int64_t check = vn_ws_check_handshake(head, VN_WS_CLIENT, own_key, options, deflate ? &c->deflate : nullptr);
  free(head);
  return check == 1 ? 0 : -1;
}

// Returns the connection's handle, -1 for bad arguments or a failed attempt, and -6 when deflate
// is asked for and zlib cannot be loaded. All of this is tested before anything is opened. The
// host is what gets connected to; host_value only goes into the Host field.
int64_t connect_socket(const char* host, int64_t port, const char* host_value, const char* path, int64_t tls,
                       int64_t timeout_ms, const vn_ws_options* options, bool deflate) {
  if (!host || !*host || port < 1 || port > 65535 || (tls != 0 && tls != 1) || timeout_ms < 1 ||
      timeout_ms > kWsTimeoutMax || !vn_ws_target_valid(host_value, path, false) || !vn_ws_options_valid(options))
    return -1;
  if (deflate && !vn_zlib_load()) return -6;
  uint8_t raw[16];
  char key[25];
  if (!vnp_random_bytes(raw, sizeof(raw))) return -1;
  vn_ws_base64(raw, sizeof(raw), key);
  auto* c = static_cast<vn_ws_connection*>(calloc(1, sizeof(vn_ws_connection)));
  if (!c) return -1;
  // calloc left 0 here, which counts as a valid socket number, so -1 marks that nothing is open
  // yet.
  c->socket = -1;
  c->is_client = 1;
  c->client_tls = static_cast<int32_t>(tls);
  c->timeout_ms = timeout_ms;
  // open_and_upgrade closes nothing on failure; whatever it had stored in c is released here, in
  // one place.
  if (open_and_upgrade(c, host, port, host_value, path, key, options, deflate) != 0) {
    vn_ws_close_connection(c);
    return -1;
  }
  return vn_ws_handle(c);
}

}  // namespace

bool vn_ws_target_valid(const char* authority, const char* path, bool refuse_fragment) {
  if (!authority || !*authority || !path || path[0] != '/') return false;
  size_t a = strlen(authority), p = strlen(path);
  // The limit holds for the sum of both lengths, so a long path leaves less room for the
  // authority.
  if (a + p > kTargetMax || !printable_text(authority, a) || !printable_text(path, p)) return false;
  // An '@' would bring user information into the Host field. A '#' is refused only on request, and
  // connect_socket does not ask for it.
  if (strchr(authority, '@') || (refuse_fragment && strchr(path, '#'))) return false;
  return true;
}

VN_API int64_t vn_ws_connect(const char* host, int64_t port, const char* host_header, const char* path, int64_t tls,
                             int64_t timeout_ms, const vn_ws_options* options) {
  return connect_socket(host, port, host_header, path, tls, timeout_ms, options, false);
}

VN_API int64_t vn_ws_connect_deflate(const char* host, int64_t port, const char* host_header, const char* path,
                                     int64_t tls, int64_t timeout_ms, const vn_ws_options* options) {
  return connect_socket(host, port, host_header, path, tls, timeout_ms, options, true);
}
