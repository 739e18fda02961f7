// The WebSocket client: one extended CONNECT stream driven step by step by
// the runtime over a socket the runtime owns.  It shares nothing with the
// server side of the library.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>

#include "velthttp.h"

struct vq_conn;
struct vq_stream;

constexpr size_t kWsReceiveSize = 65536;
constexpr size_t kWsSendSize = 16384;
constexpr uint64_t kWsHeaderBytesMax = 65536;
constexpr size_t kWsH3Entries = 16;

enum : int64_t { VH_WS_HANDSHAKE = 0, VH_WS_READ = 1, VH_WS_WRITE = 2, VH_WS_FINISH = 3 };
enum : int32_t { VH_WS_WAIT_READ = 1, VH_WS_WAIT_WRITE = 2 };

// The watcher of a server unidirectional stream over HTTP/3
// (ws_client_h3_control.cpp): it learns the stream's type and, on the
// control stream, whether SETTINGS allow extended CONNECT.  The bytes still
// go to nghttp3; the watcher only reads along.
enum : uint32_t {
  VH_H3_STREAM_TYPE = 0,
  VH_H3_FRAME_TYPE = 1,
  VH_H3_FRAME_LENGTH = 2,
  VH_H3_SETTING_ID = 3,
  VH_H3_SETTING_VALUE = 4,
  VH_H3_WATCH_DONE = 5
};

struct vh_ws_h3_reader {
  uint64_t frame_left;  // bytes of the SETTINGS frame not yet consumed
  uint64_t partial;     // the integer being assembled
  uint64_t setting;     // identifier whose value comes next
  uint32_t missing;     // bytes the current integer still needs
  uint32_t state;       // VH_H3_*
  int32_t connect;      // ENABLE_CONNECT_PROTOCOL: 0 unseen, 1 on, -1 off
  bool drop;            // a reserved or unknown stream type: nghttp3 never sees it
};

// One QUIC stream of the HTTP/3 transport.
struct vh_ws_h3_entry {
  vq_stream* stream;
  int64_t id;
  bool readable;
  vh_ws_h3_reader reader;
};

struct vh_ws_client {
  ssl_ctx_st* context;
  ssl_st* connection;
  bio_method_st* bio;
  nghttp2_session* session;
  int64_t stream_id;  // the CONNECT stream, -1 until submitted
  vh_ws_client_options options;
  int32_t protocol;
  int32_t permission;  // 1 once the server allows extended CONNECT
  int32_t status;      // of the response being received, 0 between responses
  bool handshake_done, established, ended, close_requested, end_sent, echo_seen, upload_deferred;
  bool again;          // the transport stopped with work left: call again at once
  bool upload_handed;  // HTTP/3: the send buffer is with nghttp3 until acknowledged
  int32_t sticky;      // the first failure, returned by every later step
  int32_t events;      // what the TLS layer waits for, VH_WS_WAIT_*
  uint64_t header_bytes;
  uint8_t received[kWsReceiveSize];
  uint64_t read_at, write_at;
  uint8_t sent[kWsSendSize];
  uint64_t consumed, length;
  const uint8_t* output;  // the session's current output, valid until the next take
  uint64_t output_at, output_length;
  // HTTP/3: the QUIC connection (it owns the TLS session), the trust the
  // session verifies with, and the name it checks, kept while it may.
  vq_conn* quic;
  gnutls_certificate_credentials_st* trust;
  gnutls_typed_vdata_st verify_name;
  uint8_t verify_address[16];
  nghttp3_conn* h3;
  vh_ws_h3_entry entries[kWsH3Entries];
  uint64_t entry_count;
  bool own_reader;
};

// The HTTP/2 transport (ws_client_h2.cpp).
bool vh_ws_h2_open(vh_ws_client* c);
bool vh_ws_h2_step(vh_ws_client* c);
bool vh_ws_request(vh_ws_client* c);
bool vh_ws_resume(vh_ws_client* c);
int vh_ws_consume(vh_ws_client* c, size_t n);
bool vh_ws_h2_idle(const vh_ws_client* c);  // all output written

// The HTTP/3 transport (ws_client_h3.cpp): open takes the connected UDP
// socket; handshake gives 1 done, -11 waiting, or the step's failure code.
bool vh_ws_h3_connect(vh_ws_client* c, int64_t socket);
int64_t vh_ws_h3_handshake(vh_ws_client* c);
bool vh_ws_h3_open(vh_ws_client* c);
bool vh_ws_h3_step(vh_ws_client* c);
bool vh_ws_h3_request(vh_ws_client* c);
bool vh_ws_h3_resume(vh_ws_client* c);
bool vh_ws_h3_idle(const vh_ws_client* c);  // the end has gone out
int64_t vh_ws_h3_wait(vh_ws_client* c, int32_t* io);
void vh_ws_h3_free(vh_ws_client* c);

// The HTTP/3 client's TLS (ws_client_h3_tls.cpp): the session with its
// trust and the name it verifies, and the pin check after the handshake.
gnutls_session_int* vh_ws_h3_session(vh_ws_client* c);
bool vh_ws_h3_pin_matches(vh_ws_client* c);

// Where the system's roots are when no CA file is given (ws_client.cpp).
const char* vh_ws_system_bundle();
// Appends stream bytes of the CONNECT stream to the receive buffer: false
// when they are not the WebSocket's or do not fit.
bool vh_ws_receive(vh_ws_client* c, int64_t stream_id, const uint8_t* data, size_t length);

// The response rules of both transports (ws_client_fields.cpp).
bool vh_ws_field(vh_ws_client* c, const uint8_t* name, size_t name_length, const uint8_t* value, size_t value_length);
void vh_ws_head(vh_ws_client* c, bool end_stream);
// The CONNECT request's fields in their order, the empty ones left out.
struct vh_ws_request_field {
  const char* name;
  const char* value;
};
constexpr size_t kWsRequestFields = 8;
size_t vh_ws_request_fields(const vh_ws_client* c, vh_ws_request_field* out);

// The client's TLS layer (ws_client.cpp): bytes, 0 at a clean close, -11
// with the wanted event recorded, -1 failed.
int64_t vh_ws_tls_read(vh_ws_client* c, void* buffer, size_t length);
int64_t vh_ws_tls_write(vh_ws_client* c, const void* bytes, size_t length);

// The CONNECT stream's upload over HTTP/3 (ws_client_h3_upload.cpp):
// nghttp3 takes the whole send buffer at once and reports it acknowledged.
nghttp3_ssize vh_ws_h3_upload(nghttp3_conn* conn, int64_t stream_id, nghttp3_vec* vec, size_t count, uint32_t* flags,
                              void* user, void* stream_user);
int vh_ws_h3_ack(nghttp3_conn* conn, int64_t stream_id, uint64_t length, void* user, void* stream_user);

// True when the linked nghttp3 has no settings callback.
bool vh_ws_h3_own_reader();
// Watches bytes of one stream; sets *permission to 1 or -1 once the first
// SETTINGS frame ends.  False when the server broke the control stream's rules.
bool vh_ws_h3_watch(vh_ws_h3_reader* r, bool own_reader, const uint8_t* bytes, size_t length, int32_t* permission);
