/* vnh.h — the interface of the velthttp provider, version 2.
 *
 * The runtime loads libvelthttp.so by name and binds these functions; both
 * sides include this header.  Calls between the two libraries use the normal
 * C convention.  Sockets are held as 64-bit integers.  Every result is a
 * signed 64-bit value: 0 success, -1 refused or failed, -3 request body
 * longer or shorter than declared or malformed, -4 streamed reply finished
 * short of its declared length, -5 body above the limit or a streamed reply
 * over its declared length, -11 would block (wait on the named socket and
 * call again), -125 reading after vnh_input_abort; for the WebSocket client
 * -12 transport or session failure, -13 handshake refused, -14 TLS failure or
 * certificate pin mismatch.
 *
 * A null handle or record is refused like any other bad argument (-1, -12
 * for the WebSocket client, null from the open functions; the close and
 * free functions do nothing, vnh_is_websocket answers 0).  vnh_respond_file
 * owns its descriptor from the call on, and closes it when it refuses.
 */
#ifndef VNH_H
#define VNH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VNH_API __attribute__((visibility("default")))

/* Built by the runtime for the open functions; read only during the call. */
typedef struct vh_listener_options {
  const char* host;       /* address to bind; null or empty: "127.0.0.1" */
  const char* chain_file; /* PEM certificate chain (TLS and QUIC) */
  const char* key_file;   /* PEM private key, unencrypted */
  uint64_t port;          /* 0..65535; 0 lets the system choose */
  uint64_t protocols;     /* 1 HTTP/2 over TLS, 2 HTTP/3, 4 cleartext HTTP/2; 1, 2, 3, 4 or 6 */
  uint64_t timeout_ms;    /* 1..300000: handshake allowance and answer deadline */
  uint64_t body_limit;    /* 0..67108864 bytes */
  int64_t tls_minimum;    /* 13: TLS 1.3 minimum, anything else TLS 1.2; a whole word,
                             which the runtime zero-fills before writing its 32-bit value */
} vh_listener_options;

/* Filled by vnh_accept; the texts and body stay the provider's until
 * vnh_request_free.  The runtime hands programs the same record
 * (vnrt/net.h): when that header came first its definition is used, and
 * the layout below must match it field for field. */
struct vh_request_fields {
  void* request;    /* handle for every request call */
  int64_t protocol; /* 2 HTTP/2, 3 HTTP/3 */
  const char* method;
  const char* path;
  const char* authority;     /* ":authority" or "host"; "" when absent */
  const char* header_block;  /* "name: value\n" lines; "" when none */
  const char* trailer_block; /* same form; always "" while the body is streamed */
  const void* body;          /* buffered listeners: the body (null when empty); streamed: null */
  int64_t body_length;       /* buffered: the length; streamed: -1 */
};
#ifndef VNRT_NET_H
typedef struct vh_request_fields vn_http_listener_request;
#else
#ifdef __cplusplus
#define VNH_SAME_FIELD(f) \
  static_assert(offsetof(vh_request_fields, f) == offsetof(vn_http_listener_request, f), "request record: " #f)
#else
#define VNH_SAME_FIELD(f)                                                                                   \
  _Static_assert(offsetof(struct vh_request_fields, f) == offsetof(vn_http_listener_request, f), \
                 "request record: " #f)
#endif
VNH_SAME_FIELD(request);
VNH_SAME_FIELD(protocol);
VNH_SAME_FIELD(method);
VNH_SAME_FIELD(path);
VNH_SAME_FIELD(authority);
VNH_SAME_FIELD(header_block);
VNH_SAME_FIELD(trailer_block);
VNH_SAME_FIELD(body);
VNH_SAME_FIELD(body_length);
#undef VNH_SAME_FIELD
#ifdef __cplusplus
static_assert(sizeof(vh_request_fields) == sizeof(vn_http_listener_request), "request record size");
#else
_Static_assert(sizeof(struct vh_request_fields) == sizeof(vn_http_listener_request), "request record size");
#endif
#endif

/* Built by the runtime for vnh_ws_client_open. */
typedef struct vh_ws_client_options {
  const char* host; /* certificate name check and SNI */
  const char* authority;
  const char* path;
  const char* origin;      /* null or empty: not sent */
  const char* subprotocol; /* null or empty: not offered */
  const char* ca_file;     /* null or empty: the system's roots */
  const uint8_t* pin;      /* 32 bytes of SHA-256 over the peer's leaf certificate, or null */
  int32_t protocol;        /* 2 or 3 */
  int32_t tls_minimum;     /* 13: TLS 1.3 (HTTP/2 only) */
} vh_ws_client_options;

typedef struct vh_listener vh_listener;
typedef struct vh_request vh_request;
typedef struct vh_ws_client vh_ws_client;

VNH_API int64_t vnh_abi_version(void);

/* Listeners: buffered (whole bodies), streaming (bodies through
 * vnh_input_read) and WebSocket (streaming plus extended CONNECT).  Null on
 * failure, with the reason copied into message (cut to fit, terminated). */
VNH_API vh_listener* vnh_open(const vh_listener_options* options, char* message, uint64_t message_size);
VNH_API vh_listener* vnh_open_stream(const vh_listener_options* options, char* message, uint64_t message_size);
VNH_API vh_listener* vnh_open_websocket(const vh_listener_options* options, char* message, uint64_t message_size);
VNH_API int64_t vnh_port(vh_listener* listener);
VNH_API int64_t vnh_socket(vh_listener* listener);
VNH_API void vnh_close(vh_listener* listener);

/* Requests. */
VNH_API int64_t vnh_accept(vh_listener* listener, vn_http_listener_request* out);
VNH_API int64_t vnh_is_websocket(vh_request* request);
VNH_API int64_t vnh_input_socket(vh_request* request);
VNH_API int64_t vnh_input_read(vh_request* request, void* buffer, int64_t length);
VNH_API int64_t vnh_input_abort(vh_request* request);
VNH_API void vnh_request_free(vh_request* request);

/* Replies. */
VNH_API int64_t vnh_respond(vh_request* request, int64_t status, const char* header_text, const void* body,
                            int64_t length);
VNH_API int64_t vnh_respond_file(vh_request* request, int64_t status, const char* header_text, int64_t fd,
                                 int64_t length);
VNH_API int64_t vnh_stream_begin(vh_request* request, int64_t status, const char* header_text, int64_t length);
VNH_API int64_t vnh_stream_write(vh_request* request, const void* bytes, int64_t length);
VNH_API int64_t vnh_stream_socket(vh_request* request);
VNH_API int64_t vnh_stream_finish(vh_request* request);
VNH_API int64_t vnh_stream_abort(vh_request* request);

/* WebSocket client over HTTP/2 or HTTP/3 extended CONNECT.  io receives the
 * events to wait for (1 readable, 2 writable) and a timeout in ms (-1 none). */
VNH_API vh_ws_client* vnh_ws_client_open(int64_t socket, const vh_ws_client_options* options);
VNH_API int64_t vnh_ws_client_step(vh_ws_client* client, int64_t operation, void* buffer, int64_t length, int32_t* io);
VNH_API void vnh_ws_client_close(vh_ws_client* client);

#ifdef __cplusplus
}
#endif

#endif /* VNH_H */
