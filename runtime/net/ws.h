// What the WebSocket files share: the connection record, its byte
// transports, the handshake checks, frames and permessage-deflate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net.h"

constexpr int64_t kWsTimeoutMax = 2147483647;
constexpr size_t kWsReadBuffer = 4096;
constexpr size_t kWsHeadMax = 65536;
// The provider takes at most this much per stream write, and a frame whose
// header and payload fit goes out in one write.
constexpr size_t kWsProviderChunk = 16384;

struct vn_ws_connection {
  int64_t socket;  // or the vn_tls_session handle of a TLS client; -1 none
  int64_t timeout_ms;
  void* tls_server;  // OpenSSL session of a TLS server
  vn_http_listener_request request;
  const vn_http_provider* provider;
  vh_ws_client* client;
  int64_t read_pos, read_fill;
  uint8_t read_buf[kWsReadBuffer];
  int32_t is_client;
  int32_t client_tls;
  int32_t deflate;  // 0 off, 1 on, 2 on with server_max_window_bits=15
  int32_t close_sent;
  int32_t close_received;
  int32_t dead;
};

// The program's handle of a new connection, which the handle then owns; -1
// (the connection closed) when the table cannot take it.
int64_t vn_ws_handle(vn_ws_connection* c);

// now + timeout_ms, or -1 (none) for a timeout of 0.
int64_t vn_ws_deadline(int64_t timeout_ms);

// ---- Transports ----

// One read or write of at most len bytes on whichever transport the
// connection has: bytes moved, 0 when the peer closed, or a code.
int64_t vn_ws_transport_io(vn_ws_connection* c, void* data, int64_t len, int64_t deadline, int write);
// Exactly n bytes, the read buffer first: 0, or a code (-1 at the peer's close).
int64_t vn_ws_read_exact(vn_ws_connection* c, void* dest, int64_t n, int64_t deadline);
// Every byte out: 0, or a code.
int64_t vn_ws_write_all(vn_ws_connection* c, const void* data, int64_t n, int64_t deadline);
// A head up to CR LF CR LF as new NUL-terminated text in *out; the bytes
// after it stay buffered.  0, or a code (-3 for a NUL byte or a head past
// 65,536 bytes).
int64_t vn_ws_read_head(vn_ws_connection* c, int64_t deadline, char** out);
// Ends whatever the connection holds (stream, TLS, provider client, socket)
// and frees the record.
void vn_ws_close_connection(vn_ws_connection* c);

// ---- Header texts: ranges [b, e) of a head ----

// Spaces and tabs off both ends.
void vn_ws_trim(const char** b, const char** e);
bool vn_ws_equals(const char* b, const char* e, const char* text);
// ASCII letters of the range compared lower-cased with a lower-case text.
bool vn_ws_equals_nocase(const char* b, const char* e, const char* text);
// Whether some comma-separated item of the value, trimmed, passes `match`.
template <class Match>
bool vn_ws_any_item(const char* b, const char* e, Match match) {
  for (;;) {
    const char* comma = b;
    while (comma < e && *comma != ',') comma++;
    const char* ib = b;
    const char* ie = comma;
    vn_ws_trim(&ib, &ie);
    if (match(ib, ie)) return true;
    if (comma == e) return false;
    b = comma + 1;
  }
}

// ---- Handshakes ----

// A Host value (or authority) and path a client may send: non-empty,
// bytes 0x21..0x7E, no "@" in the authority, a path that begins with "/"
// (and, when asked, holds no "#"), both together within the request limit.
bool vn_ws_target_valid(const char* authority, const char* path, bool refuse_fragment);

enum vn_ws_role : int32_t { VN_WS_SERVER = 0, VN_WS_CLIENT = 1 };

bool vn_ws_options_valid(const vn_ws_options* o);
// The option's text, or null when it is absent or empty.
const char* vn_ws_origin(const vn_ws_options* o);
const char* vn_ws_subprotocol(const vn_ws_options* o);
// RFC 4648 base64 with "=" fill; writes 4 * ceil(n / 3) characters and a NUL.
void vn_ws_base64(const uint8_t* in, size_t n, char* out);
// The Sec-WebSocket-Accept value of a 24-character key (28 characters and
// a NUL); false when hashing fails.
bool vn_ws_accept_key(const char* key, char out[29]);
// 1 accepted, -1 version refused (server), 0 refused.  key (25 bytes): the
// client's own key in the client role; in the server role it receives the
// request's key (may be null).  deflate: the negotiation result, or null
// when negotiation is off.
int64_t vn_ws_check_handshake(const char* head, vn_ws_role role, char* key, const vn_ws_options* options,
                              int32_t* deflate);

// ---- Frames and messages ----

struct vn_ws_frame_header {
  int32_t fin, opcode, masked, rsv1;
  int64_t length;
  uint8_t mask[4];
};

// Reads and checks the next frame's header: 0, -3, or the transport's code.
int64_t vn_ws_read_frame_header(vn_ws_connection* c, vn_ws_frame_header* f, int64_t deadline);
void vn_ws_unmask(uint8_t* data, size_t n, const uint8_t key[4]);
// One FIN frame: 0, or the transport's code (the connection is then dead).
int64_t vn_ws_write_frame(vn_ws_connection* c, int opcode, const void* payload, int64_t length, int64_t deadline,
                          bool compressed);

// ---- permessage-deflate ----

// zlib's entry points in binding order; all null when it is unavailable.
struct vn_zlib_api {
  const char* (*zlibVersion)();
  int (*deflateInit2_)(void* strm, int level, int method, int window_bits, int mem_level, int strategy,
                       const char* version, int stream_size);
  unsigned long (*deflateBound)(void* strm, unsigned long source_len);
  int (*deflate)(void* strm, int flush);
  int (*deflateEnd)(void* strm);
  int (*inflateInit2_)(void* strm, int window_bits, const char* version, int stream_size);
  int (*inflate)(void* strm, int flush);
  int (*inflateEnd)(void* strm);
  int (*inflateReset)(void* strm);
  int (*inflateSyncPoint)(void* strm);
};

// libz.so.1 from the runtime's directory, tried once per process.
const vn_zlib_api* vn_zlib_load();
// One element of an offer (server role) or the answer (client role): 0
// refused, 1 accepted, 2 accepted with server_max_window_bits=15.
int32_t vn_ws_deflate_offer(const char* begin, const char* end, vn_ws_role role);
// The payload compressed without its sync-flush tail, as new memory in
// *out; false when it cannot be (the caller then sends it plain).
bool vn_ws_compress(const uint8_t* data, int64_t len, uint8_t** out, int64_t* out_len);
// A compressed message inflated into new NUL-terminated memory of at most
// `maximum` bytes: 0, -1, -3 corrupt, -4 too large.
int64_t vn_ws_decompress(const uint8_t* data, int64_t len, int64_t maximum, uint8_t** out, int64_t* out_len);

// ---- Over the provider ----

// A client step with the reactor's waits between its -11s.
int64_t vn_ws_provider_step(vn_ws_connection* c, int64_t operation, void* buffer, int64_t length, int64_t deadline);
// Starts the provider's client on a connected socket (kept in the
// connection) and drives its handshake: 0, or the client's code.
int64_t vn_ws_provider_open(vn_ws_connection* c, int64_t socket, const vh_ws_client_options* options, int64_t deadline);
// HTTP/3: each UDP address of the host in turn, each attempt with its
// share of the time left; 0 with the connection holding the winner.
int64_t vn_ws_connect_quic(vn_ws_connection* c, const vn_ws_connect_config* config, const vh_ws_client_options* options,
                           int64_t deadline);
// 1, -1 (wrong version), 0 for a provider request's header block.
int64_t vn_ws_check_provider_request(const char* block, const vn_ws_options* options);
