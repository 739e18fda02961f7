/* vnrt/net.h — vn_net_, vn_tls_, vn_http1_stream_, vn_http_, vn_ws_ and vn_security_: sockets, TLS, HTTP, WebSocket. */
#ifndef VNRT_NET_H
#define VNRT_NET_H

#include "api.h"

VN_BEGIN_DECLS

/* ---- Sockets ---------------------------------------------------------------- */

/* A socket is a signed 64-bit handle; -1 is none and is refused with -1.
 * Results are signed 64-bit: -1 for a bad argument or a system failure (the
 * Winsock error number of a failure is read with vn_net_last_error; a bad
 * argument leaves it untouched).  Timeouts are milliseconds in -1..2147483647
 * (-1: no limit).  Readiness masks: 1 readable, 2 writable, 4 error or
 * hang-up.  Inside a task the _ready, poll and connect waits park the task
 * (its worker runs other tasks) and give -125 once it is cancelled; the
 * plain calls block the calling thread on a blocking socket. */

/* 0 (the socket library needs no start here). */
VN_API int64_t vn_net_init(void);
/* 0. */
VN_API int64_t vn_net_cleanup(void);
/* A socket of family 2 (IPv4), 23 (IPv6) or 1 (local), type and protocol
 * (each 0..2147483647), in blocking mode; -1 with 10047 for another family. */
VN_API int64_t vn_net_socket(int64_t family, int64_t type, int64_t protocol);
/* Closes the socket: waits on it end with -1, and a thread blocked in it
 * returns.  0 or -1. */
VN_API int64_t vn_net_close(int64_t socket);
/* how: 0 receive, 1 send, 2 both.  0 or -1. */
VN_API int64_t vn_net_shutdown(int64_t socket, int64_t how);
/* Binds to the first address of host (null or empty: the wildcard) and port
 * (0..65535) that takes it.  0 or -1. */
VN_API int64_t vn_net_bind(int64_t socket, const char *host, int64_t port);
/* backlog 0..2147483647.  0 or -1. */
VN_API int64_t vn_net_listen(int64_t socket, int64_t backlog);
/* The accepted socket, in the listener's blocking mode; -1. */
VN_API int64_t vn_net_accept(int64_t socket);
/* Connects to the first address of host and port (1..65535) that accepts.
 * A non-blocking socket fails with 10035 while the connect goes on.  0 or -1. */
VN_API int64_t vn_net_connect(int64_t socket, const char *host, int64_t port);
/* A connected blocking TCP socket (with receive and send timeouts when the
 * timeout is positive); the time is shared among the host's addresses.  -2
 * when an attempt timed out and none succeeded, -125 cancelled, else -1. */
VN_API int64_t vn_net_tcp_connect(const char *host, int64_t port, int64_t timeout_ms);
/* A listening TCP socket on host (null or empty: every address, IPv6 and
 * IPv4) and port (0..65535); -1. */
VN_API int64_t vn_net_tcp_listen(const char *host, int64_t port, int64_t backlog);
/* A bound UDP socket; -1. */
VN_API int64_t vn_net_udp_bind(const char *host, int64_t port);
/* One send or receive (length 0..2147483647; 0 moves nothing and gives 0):
 * the bytes moved, -1.  A datagram longer than the buffer is consumed and
 * fails with 10040. */
VN_API int64_t vn_net_send(int64_t socket, const void *buf, int64_t len);
VN_API int64_t vn_net_recv(int64_t socket, void *buf, int64_t len);
/* The same, waiting up to the timeout for the socket to be ready: bytes
 * moved (0 from recv: the peer closed), -1, -2 timed out, -125 cancelled. */
VN_API int64_t vn_net_send_ready(int64_t socket, const void *buf, int64_t len, int64_t timeout_ms);
VN_API int64_t vn_net_recv_ready(int64_t socket, void *buf, int64_t len, int64_t timeout_ms);
/* Sends the datagram to the first address of host and port (1..65535) that
 * takes it: the bytes sent, or -1. */
VN_API int64_t vn_net_sendto(int64_t socket, const char *host, int64_t port, const void *data, int64_t len);
VN_API int64_t vn_net_sendto_ex(int64_t socket, const char *host, int64_t port, const void *data, int64_t len);
/* One datagram, its sender's numeric host (with its NUL, within host_cap,
 * 1..2147483647) and port: the datagram's length, or -1 (the datagram is
 * consumed all the same). */
VN_API int64_t vn_net_recvfrom(int64_t socket, void *buf, int64_t len, char *host, int64_t host_cap,
                               int64_t *port);
VN_API int64_t vn_net_recvfrom_ex(int64_t socket, void *buf, int64_t len, char *host, int64_t host_cap,
                                  int64_t *port);
/* Readiness (mask 1..7) within the timeout: the ready mask, 0 at the
 * timeout, -1, -125.  Any pollable descriptor may be waited for. */
VN_API int64_t vn_net_poll(int64_t socket, int64_t mask, int64_t timeout_ms);
/* The same for count (0..64) sockets, each result written to results: the
 * number of sockets with any event, 0 at the timeout, -1, -125. */
VN_API int64_t vn_net_poll_many(const int64_t *sockets, int64_t count, int64_t mask, int64_t timeout_ms,
                                int64_t *results);
/* blocking 1: blocking mode, 0: non-blocking.  0 or -1. */
VN_API int64_t vn_net_set_blocking(int64_t socket, int64_t blocking);
/* SO_KEEPALIVE, TCP_NODELAY, SO_REUSEADDR: 0 or 1.  0 or -1. */
VN_API int64_t vn_net_set_keepalive(int64_t socket, int64_t on);
VN_API int64_t vn_net_set_nodelay(int64_t socket, int64_t on);
VN_API int64_t vn_net_set_reuseaddr(int64_t socket, int64_t on);
/* Receive and send timeouts, 0..2147483647 ms (0: none).  0 or -1. */
VN_API int64_t vn_net_set_timeout(int64_t socket, int64_t ms);
/* The numeric addresses of host (null or empty: 127.0.0.1), one a line, as
 * new memory; the empty text when the lookup fails or the port is outside
 * 0..65535. */
VN_API char *vn_net_resolve(const char *host, int64_t port);
/* The calling thread's last socket error (a Winsock number). */
VN_API int64_t vn_net_last_error(void);
/* 2, 23, 2, 6 and 17. */
VN_API int64_t vn_net_af_inet(void);
VN_API int64_t vn_net_af_inet6(void);
VN_API int64_t vn_net_sock_dgram(void);
VN_API int64_t vn_net_ipproto_tcp(void);
VN_API int64_t vn_net_ipproto_udp(void);

/* ---- HTTP/2 and HTTP/3 listeners ------------------------------------------ */

/* Served by the velthttp provider, loaded from the runtime's own directory at
 * the first use; without it every open fails with a message saying so.
 * Wait times are -1 (no limit), 0 (try once) or 1..2147483647 ms. */

/* What a program asks a listener for. */
typedef struct vn_http_listener_config {
  const char *host;       /* null or empty: 127.0.0.1 */
  const char *chain_file; /* PEM certificate chain (TLS and QUIC) */
  const char *key_file;   /* PEM private key, unencrypted */
  int64_t port;           /* 0..65535; 0 lets the system choose */
  int64_t protocols;      /* 1 HTTP/2 over TLS, 2 HTTP/3, 4 cleartext HTTP/2 */
  int64_t timeout_ms;     /* 1..300000 */
  int64_t body_limit;     /* 0..67108864 bytes */
} vn_http_listener_config;

/* An accepted request; the texts and body stay valid until the release.
 * Zero-filled (request null) is empty. */
typedef struct vn_http_listener_request {
  void *request;
  int64_t protocol; /* 2 HTTP/2, 3 HTTP/3 */
  const char *method;
  const char *path;
  const char *authority;     /* "" when absent */
  const char *header_block;  /* "name: value\n" lines, names lower case */
  const char *trailer_block; /* same form; "" while the body is streamed */
  const void *body;          /* null when empty or streamed */
  int64_t body_length;       /* -1 when streamed */
} vn_http_listener_request;

typedef struct vn_http_listener vn_http_listener;

/* 7 when the provider loads, else 0. */
VN_API int64_t vn_http_listener_protocols(void);
/* A listener, or null with the reason in message (size 0..4096; a non-empty
 * text only on failure).  Buffered: whole bodies; stream: bodies read with
 * vn_http_listener_stream_read; websocket: stream plus extended CONNECT. */
VN_API vn_http_listener *vn_http_listener_open(const vn_http_listener_config *config, char *message,
                                               int64_t message_size);
VN_API vn_http_listener *vn_http_listener_stream_open(const vn_http_listener_config *config, char *message,
                                                      int64_t message_size);
VN_API vn_http_listener *vn_http_listener_websocket_open(const vn_http_listener_config *config, char *message,
                                                         int64_t message_size);
/* The bound port, or -1. */
VN_API int64_t vn_http_listener_port(vn_http_listener *listener);
/* 1 with the record filled, 0 when nothing arrived in the wait, -1, -125. */
VN_API int64_t vn_http_listener_accept(vn_http_listener *listener, vn_http_listener_request *request,
                                       int64_t wait_ms);
/* 0 when the reply was queued, -1 when refused. */
VN_API int64_t vn_http_listener_respond(vn_http_listener_request *request, int64_t status, const char *headers,
                                        const void *body, int64_t body_length);
/* Streamed replies (-3 when the provider cannot stream).  A write takes 1 to
 * 16384 bytes: the length, -2 at the deadline and -125 when cancelled (both
 * reset the stream), -11 for a wait of 0 that would block, or the provider's
 * code.  finish: 0, -4 short of the declared length, -1. */
VN_API int64_t vn_http_listener_stream_begin(vn_http_listener_request *request, int64_t status,
                                             const char *headers, int64_t declared_length);
VN_API int64_t vn_http_listener_stream_write(vn_http_listener_request *request, const void *data, int64_t length,
                                             int64_t wait_ms);
VN_API int64_t vn_http_listener_stream_finish(vn_http_listener_request *request);
VN_API int64_t vn_http_listener_stream_abort(vn_http_listener_request *request);
/* Reads 1 to size (1..16384) body bytes: the count, 0 at the end, -2 at the
 * deadline and -125 when cancelled (both abandon the body), -11 for a wait
 * of 0 that would block, or the provider's -1, -3 or -5. */
VN_API int64_t vn_http_listener_stream_read(vn_http_listener_request *request, void *buffer, int64_t size,
                                            int64_t wait_ms);
/* 1 for an accepted WebSocket extended CONNECT, else 0. */
VN_API int64_t vn_http_listener_is_websocket(vn_http_listener_request *request);
/* Ends the program's use of the request (503 when it was never answered)
 * and empties the record: 0, or -1 for an empty record. */
VN_API int64_t vn_http_listener_release(vn_http_listener_request *request);
/* 0; -1 for none; -8 when already closed or an accept is in progress. */
VN_API int64_t vn_http_listener_close(vn_http_listener *listener);

/* ---- Interface sampling ---------------------------------------------------- */

/* One sample of the interface that carries the default route. */
typedef struct vn_net_interface_stats {
  uint64_t identity;        /* stays the same while it is the same interface; never 0 */
  uint64_t received_octets; /* cumulative */
  uint64_t sent_octets;     /* cumulative */
} vn_net_interface_stats;

/* Samples the interface that carries the default route (without one: the
 * up, non-loopback hardware interface with the lowest index) and writes its
 * name (alias, else kernel name) as UTF-8 into name.  1 with the record and
 * name written; 0 when no interface qualifies (name empty, record untouched);
 * -1 for a null record or buffer or a capacity outside 1..2147483647 (nothing
 * written), or when the table cannot be read, a counter is above INT64_MAX
 * or the name does not fit (name empty, record untouched). */
VN_API int64_t vn_net_interface_sample(vn_net_interface_stats *stats, char *name, int64_t capacity);

/* ---- TLS ---------------------------------------------------------------------- */

/* The process-wide policy read by every TLS user when it starts a
 * connection: minimum version 0 (TLS 1.2 and 1.3), 12 (the same) or 13
 * (TLS 1.3 only); handshake timeout in ms (0: none); an optional pin, the
 * SHA-256 of the server's leaf certificate in 64 hex digits of either case
 * (null or empty: no pin).  Setters give 0, or -1 with the policy unchanged. */
VN_API int64_t vn_tls_policy_set_min(int64_t version);
VN_API int64_t vn_tls_policy_get_min(void);
VN_API int64_t vn_tls_policy_set_handshake_timeout(int64_t timeout_ms);
VN_API int64_t vn_tls_policy_get_handshake_timeout(void);
VN_API int64_t vn_tls_policy_set_pin_sha256(const char *hex);
/* 1 while a pin is set, else 0. */
VN_API int64_t vn_tls_policy_pin_enabled(void);
/* Every field back to 0.  0. */
VN_API int64_t vn_tls_policy_reset(void);

/* TLS client sessions.  A session is a positive handle, closed once with
 * vn_tls_close; one call at a time per session.  The certificate is checked
 * against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR replace
 * it) and the host name or address.  Every call sets the calling task's (or,
 * outside tasks, thread's) last TLS outcome, read with vn_tls_last_error: 0
 * success, -1 bad argument, closed connection, pin mismatch or local
 * failure, -2 deadline passed, -125 cancelled, a negative TCP connect
 * result, or one of the VN_TLS_E_ statuses below. */
#define VN_TLS_E_WRONG_PRINCIPAL (-2146893022LL)    /* host name or address mismatch */
#define VN_TLS_E_CERT_EXPIRED (-2146893016LL)       /* expired or not yet valid */
#define VN_TLS_E_UNTRUSTED_ROOT (-2146893019LL)     /* unknown issuer or self-signed */
#define VN_TLS_E_CERT_WRONG_USAGE (-2146892983LL)   /* not a server certificate */
#define VN_TLS_E_CERT_UNKNOWN (-2146893017LL)       /* any other certificate fault */
#define VN_TLS_E_ALGORITHM_MISMATCH (-2146893007LL) /* no common version or cipher */
#define VN_TLS_E_ILLEGAL_MESSAGE (-2146893018LL)    /* a fatal alert or a malformed record */
#define VN_TLS_E_DECRYPT_FAILURE (-2146893008LL)    /* a record failed its integrity check */
#define VN_TLS_E_INTERNAL_ERROR (-2146893052LL)     /* anything else */

/* Connects to host (not empty) and port (1..65535) under a copy of the
 * policy: the session, or -1. */
VN_API int64_t vn_tls_connect(const char *host, int64_t port);
/* The same with at most timeout_ms (1..2147483647) for the TCP connect and
 * again for the handshake (the policy's timeout when it is shorter). */
VN_API int64_t vn_tls_connect_timeout(const char *host, int64_t port, int64_t timeout_ms);
/* The policy ignored: minimum version 0/12/13, timeout 0..2147483647 (0:
 * none) and an optional pin of 64 hex digits. */
VN_API int64_t vn_tls_connect_ex(const char *host, int64_t port, int64_t min_version, int64_t timeout_ms,
                                 const char *pin_hex);
/* Sends all len bytes (0..2147483647): len, or -1. */
VN_API int64_t vn_tls_send(int64_t session, const void *data, int64_t len);
/* Receives up to capacity bytes: 1 or more, 0 when the peer ended the
 * session or capacity is 0, -1.  A deadline or a cancellation leaves the
 * session usable. */
VN_API int64_t vn_tls_recv(int64_t session, void *buf, int64_t capacity);
/* Closes the session and its socket.  0; -1 for a handle of 0 or less. */
VN_API int64_t vn_tls_close(int64_t session);
VN_API int64_t vn_tls_last_error(void);

/* TLS servers over OpenSSL's libcrypto and libssl, loaded once from
 * VN_OPENSSL_DIR or else the runtime's own directory.  A context from a PEM
 * certificate chain and an unencrypted PEM key (never a password prompt),
 * with the policy's minimum version: the context's handle, -1 when a path
 * is null or empty or a step fails, -6 when OpenSSL cannot be loaded. */
VN_API int64_t vn_tls_server_open(const char *cert_chain_file, const char *key_file);
/* 0; -1 for a handle that names no open context; -6 when OpenSSL is not
 * loaded.  Sessions already accepted on the context keep working. */
VN_API int64_t vn_tls_server_close(int64_t context);

/* ---- Passwords, tokens and one-time codes ---------------------------------- */

/* Every text returned is new memory, released with vn_native_free.  Nothing
 * says why a call failed. */

/* "pbkdf2-sha256$600000$" + 32 hex digits of random salt + "$" + 64 hex
 * digits of key (PBKDF2-HMAC-SHA256, 600,000 iterations), lower case, 118
 * characters.  Null for a null or empty password or one above 1024 bytes. */
VN_API char *vn_security_password_hash(const char *password);
/* 1 when the hash text has exactly that form and the password derives its
 * key; otherwise 0. */
VN_API int64_t vn_security_password_verify(const char *password, const char *hash);
/* 32 random bytes as 64 lower-case hex digits. */
VN_API char *vn_security_random_token(void);
/* SHA-256 of the token's 64 characters, as 64 lower-case hex digits; null
 * unless the token is exactly 64 lower-case hex digits. */
VN_API char *vn_security_token_hash(const char *token);
/* 20 random bytes in base32 (32 characters, no padding). */
VN_API char *vn_security_otp_secret(void);
/* The HOTP code (RFC 4226, HMAC-SHA1) of a base32 secret (16 to 320 bytes,
 * either case, at most 512 characters) for counter >= 0 with 6 to 8 digits;
 * for a time-based code the counter is Unix time / 30. */
VN_API char *vn_security_otp_hotp(const char *secret, int64_t counter, int64_t digits);
/* The counter within counter - window .. counter + window (window 0 to 10;
 * counters below 0 or above INT64_MAX are skipped) whose code equals `code`,
 * the highest when several do; -1 for none or a bad argument.  Refusing a
 * counter already used is the caller's duty. */
VN_API int64_t vn_security_otp_match(const char *secret, const char *code, int64_t counter, int64_t window,
                                     int64_t digits);
/* `digits` (1 to 128) uniformly random decimal digits. */
VN_API char *vn_security_otp_numeric(int64_t digits);
/* A random value 0 to 4294967295, or -1. */
VN_API int64_t vn_security_otp_random_u32(void);
/* "otpauth://totp/ISSUER:ACCOUNT?secret=SECRET&issuer=ISSUER&algorithm=SHA1&digits=6&period=30",
 * each value percent-encoded; account and issuer have 1 to 1024 bytes. */
VN_API char *vn_security_otp_uri(const char *secret, const char *account, const char *issuer);
/* The canonical path of root/relative when it exists and lies below the
 * canonical root with no component there that begins with "." (links, "."
 * and ".." resolved; `\` is a separator); the root itself for ".".  Null
 * otherwise, for a relative path that begins with a separator, and for texts
 * of 0 or more than 4096 bytes.
 * The check holds when it is made: the program opens the file later, by
 * name, so a link swapped in between is not caught.  Keep the public tree
 * out of reach of anyone who should not serve files from it. */
VN_API char *vn_security_public_path(const char *root, const char *relative);

/* ---- HTTP/1.1 streams ----------------------------------------------------- */

/* One HTTP/1.1 exchange (a request and its response) over a TCP socket or
 * TLS, as either side.  Heads are whole texts, validated strictly; bodies
 * are framed by Content-Length, chunked coding or the end of the
 * connection.  Timeouts are ms (-1 none, up to 2147483647) for the whole
 * call.  Failures: -1 argument, calling order, broken stream or transport;
 * -2 deadline; -3 protocol violation; -4 early end, or finish with bytes
 * outstanding; -5 size limit; -8 another call is running; -125 cancelled. */
typedef struct vn_http1_stream vn_http1_stream;

/* Over a connected IPv4 or IPv6 TCP socket, which the stream then owns
 * (made non-blocking); null when the socket does not qualify. */
VN_API vn_http1_stream *vn_http1_stream_open(int64_t socket);
/* Over a new TLS client session (vn_tls_connect_ex's arguments); null with
 * the reason in vn_tls_last_error. */
VN_API vn_http1_stream *vn_http1_stream_connect_tls(const char *host, int64_t port, int64_t min_version,
                                                    int64_t timeout_ms, const char *pin_sha256);
/* Runs the TLS server handshake on a connected socket; null on failure,
 * when the caller keeps the socket. */
VN_API vn_http1_stream *vn_http1_stream_accept_tls(int64_t socket, int64_t context, int64_t timeout_ms);
/* The next head (capacity 5..65537; the buffer holds it NUL-terminated):
 * its length.  After a 1xx head call again for the final one.  body_limit
 * caps the body bytes that read may return. */
VN_API int64_t vn_http1_stream_read_head(vn_http1_stream *stream, char *buf, int64_t capacity, int64_t body_limit,
                                         int64_t timeout_ms);
/* Body bytes (capacity 1..65536): the count, 0 at the end of the body. */
VN_API int64_t vn_http1_stream_read(vn_http1_stream *stream, void *buf, int64_t capacity, int64_t timeout_ms);
/* A whole head, CRLFs and the empty line included (at most 65536 bytes). */
VN_API int64_t vn_http1_stream_write_head(vn_http1_stream *stream, const char *head, int64_t timeout_ms);
/* Body bytes (1..65536), framed as the written head says: the length. */
VN_API int64_t vn_http1_stream_write(vn_http1_stream *stream, const void *data, int64_t len, int64_t timeout_ms);
/* Ends the outgoing body. */
VN_API int64_t vn_http1_stream_finish(vn_http1_stream *stream, int64_t timeout_ms);
/* Closes the connection and frees the stream: 0, -1, or -8 while a call
 * runs. */
VN_API int64_t vn_http1_stream_close(vn_http1_stream *stream);

/* ---- HTTP/2 and HTTP/3 client -------------------------------------------- */

/* Requests over libcurl, loaded from the runtime's directory (or the file
 * VN_LIBCURL_PATH names) at the first call.  HTTP/1.x is never used: a
 * request asks for exactly its version and refuses a response of another.
 * Results: 0 complete response; -1 invalid request, header text or
 * arguments; -2 timed out; -3 libcurl or the version unavailable; -4
 * libcurl refused an option or the transfer failed (libcurl's code in the
 * response); -5 body beyond the maximum or head beyond 65,536 bytes; -6
 * answered in another HTTP version; -7 a pin that cannot apply; -8 the
 * session is busy; -125 the task was cancelled. */

/* What a program asks; only read. */
typedef struct vn_http_client_request {
  const char *method;     /* an HTTP token */
  const char *url;        /* https://, or http:// for HTTP/2 */
  const void *body;       /* or null */
  int64_t body_length;    /* 0..2147483647 */
  const char *headers;    /* "name: value" lines (LF or CRLF), or null */
  int64_t version;        /* 2 or 3 */
  int64_t timeout_ms;     /* 1..2147483647, the whole transfer */
  int64_t max_body;       /* 0..2147483647 bytes */
  const char *ca_file;    /* PEM bundle to trust; null or empty: the system store */
  const char *pinned_key; /* "sha256//..." as libcurl takes it; null or empty: none */
} vn_http_client_request;

/* What the runtime writes (zero-filled first); body and headers are new
 * memory, released with vn_native_free. */
typedef struct vn_http_client_response {
  int64_t status;
  int64_t version;
  char *body; /* NUL-terminated, or null when no body byte came */
  int64_t body_length;
  char *headers; /* the final response's head, line ends kept */
  int64_t curl_code; /* libcurl's code of a failure, else 0 */
} vn_http_client_response;

typedef struct vn_http_session vn_http_session;

/* One whole request: 0 or a result code above. */
VN_API int64_t vn_http_request_versioned(const vn_http_client_request *request,
                                         vn_http_client_response *response);
/* Bit 0: HTTP/2 available; bit 1: HTTP/3.  0 without libcurl. */
VN_API int64_t vn_http_versions(void);
/* A session that keeps one multiplexed connection per host across calls;
 * null without libcurl. */
VN_API vn_http_session *vn_http_session_open(void);
/* count (1..16) requests run together, each code in results: -1 invalid
 * arguments, -8 busy, else 0, -4 (the run failed) or -125. */
VN_API int64_t vn_http_session_request(vn_http_session *session, const vn_http_client_request *requests,
                                       vn_http_client_response *responses, int64_t *results, int64_t count);
/* 0, -1 without a session, -8 while it is in use. */
VN_API int64_t vn_http_session_close(vn_http_session *session);

/* A stream: one request whose head and bodies move piecewise, at most
 * 16,384 bytes staged each way; libcurl is paused in a direction whose
 * staging is full or empty.  Waits are milliseconds (-1: only the stream's
 * deadline, the request's timeout from open).  Besides the codes above: -6
 * also body bytes before the head; -8 another call runs on the stream; -9
 * the call would wait for the program itself (read while the upload waits
 * for data, write while an unread piece holds the download); -10 a write
 * after the transfer ended. */
typedef struct vn_http_client_stream vn_http_client_stream;

/* The request carries no body; upload_length: -2 none, -1 unknown, else
 * the exact length.  Nothing is sent before the first read or write. */
VN_API int64_t vn_http_client_stream_open(const vn_http_client_request *request, int64_t upload_length,
                                          vn_http_client_stream **out);
/* 0 once the final head is complete (the record filled as a response
 * without a body; headers are new memory). */
VN_API int64_t vn_http_client_stream_read_head(vn_http_client_stream *stream, vn_http_client_response *head,
                                               int64_t wait_ms);
/* Body bytes copied (1..capacity), 0 at the end of the body, or a code. */
VN_API int64_t vn_http_client_stream_read(vn_http_client_stream *stream, void *buffer, int64_t capacity,
                                          int64_t wait_ms);
/* Bytes taken (1..16,384, at most length), or a code. */
VN_API int64_t vn_http_client_stream_write(vn_http_client_stream *stream, const void *data, int64_t length,
                                           int64_t wait_ms);
/* Ends the request body: 0, -1 before an exact length is reached. */
VN_API int64_t vn_http_client_stream_finish_upload(vn_http_client_stream *stream);
/* 0, -1 without a stream, -8 while another call runs on it. */
VN_API int64_t vn_http_client_stream_close(vn_http_client_stream *stream);

/* ---- Plain download -------------------------------------------------------- */

/* GETs an http or https URL (following up to 10 redirects, never from https
 * to http) and writes the body into the file at path, whatever the status.
 * 0; -1 null texts or invalid UTF-8 in the URL; -2 a URL that is not http or
 * https with a host; -4 no connection; -6 the request or response failed or
 * the body ended early; -7 the file could not be made, written or put in
 * place.  The body goes into a new file that replaces the one at path only
 * once it is whole (as vn_write_file does); on failure the old file stays. */
VN_API int64_t vn_http_download(const char *url, const char *path);

/* ---- WebSocket ------------------------------------------------------------ */

/* RFC 6455 connections as client and server, over plain sockets, TLS and
 * the provider's HTTP/2 and HTTP/3 streams.  A connection is a positive
 * handle released once with vn_ws_disconnect; one call at a time per
 * connection.  Timeouts are ms (1..2147483647) for each later call.
 * Results: -1 invalid argument, closed or failed connection, I/O error; -2
 * deadline; -3 protocol violation or handshake refused; -4 message larger
 * than the maximum; -5 invalid UTF-8; -6 zlib (or OpenSSL, or the provider)
 * unavailable; -125 cancelled.  vn_ws_connect_versioned adds -12 no usable
 * address or a connection failure, -13 handshake refused, -14 TLS failure
 * or pin mismatch. */

/* Optional: origin (at most 512 bytes of 0x21..0x7E) that a server requires
 * and a client sends; subprotocol (a token under 256 bytes) that a server
 * requires offered and a client requires echoed.  Null or empty: unused. */
typedef struct vn_ws_options {
  const char *origin;
  const char *subprotocol;
} vn_ws_options;

/* What vn_ws_receive fills: opcode 1 text, 2 binary, 8 close; data is new
 * memory (NUL-terminated, released with vn_native_free; for a close the
 * reason or null); close_code is the received status (0 when none). */
typedef struct vn_ws_message {
  int64_t opcode;
  char *data;
  int64_t length;
  int64_t close_code;
} vn_ws_message;

/* A client over the provider: version 2 (HTTP/2 over TLS) or 3 (HTTP/3). */
typedef struct vn_ws_connect_config {
  const char *host;        /* resolved and connected to */
  const char *authority;   /* the ":authority" sent */
  const char *path;        /* begins with "/", no "#" */
  const char *origin;      /* optional */
  const char *subprotocol; /* optional */
  const char *ca_file;     /* optional PEM file; none: the system's roots */
  int64_t port;
  int64_t version;
  int64_t timeout_ms;
} vn_ws_connect_config;

/* Accepts one connection on a listening socket and runs the server
 * handshake (a refused one is answered 426 or 400, then -3).  _deflate also
 * negotiates permessage-deflate and, with a TLS server context (0 for
 * none), runs TLS first; _tls needs a positive context. */
VN_API int64_t vn_ws_accept(int64_t listen_socket, int64_t timeout_ms, const vn_ws_options *options);
VN_API int64_t vn_ws_accept_deflate(int64_t listen_socket, int64_t timeout_ms, const vn_ws_options *options,
                                    int64_t tls_context);
VN_API int64_t vn_ws_accept_tls(int64_t listen_socket, int64_t timeout_ms, const vn_ws_options *options,
                                int64_t tls_context);
/* Connects to host and port (tls 0 plain, 1 TLS) and runs the client
 * handshake with the Host value and path given: the connection or -1
 * (_deflate: -6 without zlib). */
VN_API int64_t vn_ws_connect(const char *host, int64_t port, const char *host_header, const char *path, int64_t tls,
                             int64_t timeout_ms, const vn_ws_options *options);
VN_API int64_t vn_ws_connect_deflate(const char *host, int64_t port, const char *host_header, const char *path,
                                     int64_t tls, int64_t timeout_ms, const vn_ws_options *options);
/* One message (opcode 1 text, 2 binary) or control frame (8 close, 9 ping,
 * 10 pong; at most 125 bytes), length 0..2147483647.  0 or a code. */
VN_API int64_t vn_ws_send(int64_t connection, int64_t opcode, const void *data, int64_t length);
/* The next message of at most maximum (0..2147483647) bytes, answering
 * pings and closes on the way.  0 with the record filled, or a code. */
VN_API int64_t vn_ws_receive(int64_t connection, int64_t maximum, vn_ws_message *message);
/* Releases the connection (send opcode 8 first for a clean close): 0, or -1
 * for a handle of 0 or less. */
VN_API int64_t vn_ws_disconnect(int64_t connection);
/* 1 when the head (at most 65536 bytes) is a valid upgrade request. */
VN_API int64_t vn_ws_validate_upgrade(const char *head);
/* Turns an accepted WebSocket request of a WebSocket-mode listener into a
 * connection over its stream; the record then moves into the connection
 * (zero-filled here).  On failure the caller keeps and releases it. */
VN_API int64_t vn_ws_accept_stream(vn_http_listener_request *request, int64_t timeout_ms, const vn_ws_options *options);
/* A client over the provider's HTTP/2 or HTTP/3 extended CONNECT. */
VN_API int64_t vn_ws_connect_versioned(const vn_ws_connect_config *config);

/* ---- Constant stubs ------------------------------------------------------- */

/* 1, whatever the arguments (a caller may pass any). */
VN_API int64_t vn_net_sock_stream(void);

VN_END_DECLS

#endif /* VNRT_NET_H */
