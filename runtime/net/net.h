// What the files of networking share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/netlink.h"
#include "platform/resolve.h"
#include "vnrt/net.h"
// After vnrt/net.h: the provider then takes the runtime's request record.
#include "vnh.h"

// ---- Sockets: what TLS, HTTP, WebSocket and the listener wait and connect with ----

// Linux has no socket library to start: 0 always.
int64_t vn_net_ensure_init();
// getaddrinfo's contract (0 and a list for vnp_freeaddrinfo, or a Winsock
// error, also left as the thread's last error).  On a task fiber a name
// goes to the resolver threads, so the worker never blocks; a literal
// address never leaves the thread.  11003 when no lookup could be handed
// over, 11002 when the task was cancelled before the answer came.
int32_t vn_net_getaddrinfo(const char* host, const char* service, const vnp_addrinfo_hints* hints, vnp_addrinfo** out);
// Looks host and port up and calls try_one on each address in turn until
// it gives 0 or more: that result, or -1.  With ipv6_first the IPv6
// addresses come first (glibc lists the IPv4 wildcard first).
int64_t vn_net_each_address(const char* host, int64_t port, const vnp_addrinfo_hints* hints, bool ipv6_first,
                            int64_t (*try_one)(const vnp_addrinfo* ai, void* ctx), void* ctx);
// Readiness of one descriptor (any pollable one: sockets, pipes, eventfds):
// the mask (1 readable, 2 writable, 4 error or hang-up), 0 at the timeout
// (ms, -1 none), -1 on error or a bad argument, -125 when the task is
// cancelled.  Parks a task fiber; a zero timeout never does.
int64_t vn_net_wait_socket(int64_t socket, int64_t mask, int64_t timeout_ms);
// 0 when a wanted event is ready, -1 when only others are or on error, -2
// once the deadline (tick count, negative: none) has passed, -125 cancelled.
int64_t vn_net_wait_deadline(int64_t socket, int64_t mask, int64_t deadline);
// One send (send_flag 1) or receive on a non-blocking socket by the
// deadline: bytes moved (0 from a receive: the peer closed), -1, -2, -125.
int64_t vn_net_io_deadline(int64_t socket, void* buf, int64_t len, int64_t deadline, int send_flag);
// The body of vn_net_tcp_connect: a connected blocking socket, -2 when an
// attempt timed out and none succeeded, -125 cancelled, else -1.
int64_t vn_net_tcp_connect_timed(const char* host, int64_t port, int64_t timeout_ms);
// How long the attempt on one address may wait: the time left, spread over
// the addresses still to try (`left`, this one included); -1 without limit.
int64_t vn_net_attempt_wait(int64_t timeout_ms, int64_t elapsed_ms, int64_t left);
// The one way networking closes a descriptor: parked waits on it end with
// -1, a thread blocked in it returns, then it is closed.  0 or -1.
int64_t vn_net_close_socket(int64_t socket);

// The sample that an interface table gives, with the route's interface
// index (0 for none): what vn_net_interface_sample returns, from its step
// after the argument checks on.  `name` (cap >= 1) is emptied first; the
// record is written last and only on 1.
int64_t vn_interface_sample_rows(const vnp_link* rows, size_t count, uint32_t route_index,
                                 vn_net_interface_stats* stats, char* name, int64_t cap);

// ---- TLS ----

struct vn_tls_policy {
  int32_t min_version;           // 0 or 12: TLS 1.2 and 1.3; 13: TLS 1.3 only
  int64_t handshake_timeout_ms;  // 0: none
  int32_t pin_enabled;
  uint8_t pin[32];  // SHA-256 of the server's leaf certificate; zero without a pin
};

// The process-wide policy, copied whole under vn_runtime_lock.
vn_tls_policy vn_tls_policy_copy();
// Exactly 64 hex digits of either case into 32 bytes; false otherwise.
bool vn_tls_pin_decode(const char* hex, uint8_t out[32]);
// The calling task's last TLS outcome, or the thread's outside tasks.
int64_t* vn_tls_last_error_slot();

struct vn_tls_session;
// Connects, shakes hands and checks the pin: the session, or null with the
// reason in the last-error slot (left as it was for a pin mismatch).
vn_tls_session* vn_tls_session_open(const char* host, int64_t port, const vn_tls_policy* policy);
// The same over a connected socket, which the session takes (closed when
// it fails).
vn_tls_session* vn_tls_session_start(int64_t socket, const char* host, const vn_tls_policy* policy);
void vn_tls_session_free(vn_tls_session* s);
// The program's handle of a session (which the handle then owns), or 0
// with the session freed (none given, or out of memory).
int64_t vn_tls_session_handle(vn_tls_session* s);
// vn_tls_send (write 1) and vn_tls_recv on a handle, with the session's
// timeout or the caller's absolute deadline (negative: none).
int64_t vn_tls_io(int64_t handle, void* data, int64_t len, int write);
int64_t vn_tls_io_deadline(int64_t handle, void* data, int64_t len, int write, int64_t deadline);
// Sends the whole buffer, one record at a time: len, or -1.
int64_t vn_tls_encrypt_send(vn_tls_session* s, const void* data, int64_t len, int64_t deadline);

// The server's binding of OpenSSL, loaded by vn_tls_openssl_load.  Its
// objects stay opaque here: the runtime builds without OpenSSL's headers
// for the server, so any ABI-compatible pair may be loaded.
struct vn_openssl_api {
  const void* (*TLS_server_method)();
  void* (*SSL_CTX_new)(const void* method);
  void (*SSL_CTX_free)(void* ctx);
  long (*SSL_CTX_ctrl)(void* ctx, int cmd, long larg, void* parg);
  int (*SSL_CTX_use_certificate_chain_file)(void* ctx, const char* file);
  int (*SSL_CTX_use_PrivateKey_file)(void* ctx, const char* file, int type);
  int (*SSL_CTX_check_private_key)(const void* ctx);
  void (*SSL_CTX_set_default_passwd_cb)(void* ctx, int (*cb)(char* buf, int size, int rwflag, void* user));
  int (*SSL_CTX_set_cipher_list)(void* ctx, const char* list);
  void* (*SSL_new)(void* ctx);
  void (*SSL_free)(void* ssl);
  int (*SSL_set_fd)(void* ssl, int fd);
  int (*SSL_accept)(void* ssl);
  int (*SSL_read)(void* ssl, void* buf, int num);
  int (*SSL_write)(void* ssl, const void* buf, int num);
  int (*SSL_get_error)(const void* ssl, int ret);
  int (*SSL_shutdown)(void* ssl);
  void (*ERR_clear_error)();
};

// The table, loaded once per process (a failure is final); null without
// OpenSSL.
const vn_openssl_api* vn_tls_openssl_load();
// Whether the handle names an open server context (one not yet closed).
bool vn_tls_server_context_live(int64_t context);
// A server handshake on a connected non-blocking socket: 0 with the
// session stored; -6 without OpenSSL, -1, -2 at the deadline, -125
// cancelled; -1 too for a context that is not open.  On failure the socket
// stays open and the caller's.
int64_t vn_tls_server_accept(int64_t context, int64_t socket, int64_t deadline, void** session);
// One read or write (write 1): bytes (> 0), 0 at the peer's close
// notification, -1, -2, -125.
int64_t vn_tls_server_io(void* session, int64_t socket, void* data, int32_t len, int64_t deadline, int write);

// ---- Passwords, tokens and one-time codes ----

constexpr size_t kOtpSecretMax = 320;  // bytes of the longest secret accepted (512 characters)
constexpr size_t kPasswordSaltSize = 16;
constexpr size_t kPasswordKeySize = 32;

// Lower-case hex of n bytes: 2n characters at out, no NUL.
void vn_hex_encode(const uint8_t* in, size_t n, char* out);
// Base32 of n bytes without padding at out, no NUL; the character count.
size_t vn_base32_encode(const uint8_t* in, size_t n, char* out);
// Decodes a one-time-code secret in base32: the byte count (16..320), or -1.
int64_t vn_base32_decode(const char* text, uint8_t out[kOtpSecretMax]);
// The HOTP code of `digits` (6..8) decimal digits with its NUL in out; 1,
// or 0 when the HMAC fails.
int vn_hotp_compute(const uint8_t* key, size_t key_len, uint64_t counter, int digits, char out[9]);
// Appends `text` percent-encoded at out (room for three bytes per byte);
// returns the new end.
char* vn_uri_encode_component(char* out, const char* text);
// The canonical absolute form of an existing path, `\` read as a separator,
// as new memory; null when it does not exist.
char* vn_final_path(const char* path);
// Salt and derived key of a stored password hash; false unless the text has
// exactly the stored form.
bool vn_password_hash_parse(const char* text, uint8_t salt[kPasswordSaltSize], uint8_t key[kPasswordKeySize]);

// ---- The HTTP/2 and HTTP/3 provider (libvelthttp.so) ----

// Its entry points in binding order; the first nine are required, the rest
// optional (a missing one leaves its slot null).  All zero: not loaded.
struct vn_http_provider {
  decltype(&vnh_abi_version) abi_version;
  decltype(&vnh_open) open;
  decltype(&vnh_port) port;
  decltype(&vnh_socket) socket;
  decltype(&vnh_accept) accept;
  decltype(&vnh_respond) respond;
  decltype(&vnh_respond_file) respond_file;
  decltype(&vnh_request_free) request_free;
  decltype(&vnh_close) close;
  decltype(&vnh_stream_begin) stream_begin;
  decltype(&vnh_stream_write) stream_write;
  decltype(&vnh_stream_finish) stream_finish;
  decltype(&vnh_stream_abort) stream_abort;
  decltype(&vnh_stream_socket) stream_socket;
  decltype(&vnh_open_stream) open_stream;
  decltype(&vnh_input_read) input_read;
  decltype(&vnh_input_abort) input_abort;
  decltype(&vnh_input_socket) input_socket;
  decltype(&vnh_open_websocket) open_websocket;
  decltype(&vnh_is_websocket) is_websocket;
  decltype(&vnh_ws_client_open) ws_client_open;
  decltype(&vnh_ws_client_step) ws_client_step;
  decltype(&vnh_ws_client_close) ws_client_close;
};

// What a program may ask of the provider beyond buffered listeners; each
// needs a run of optional entries all present.
enum class vn_http_feature { streamed_reply, streaming_listener, websocket_listener, websocket_client };

// Binds the provider once per process (a failed attempt is final): the
// table, or null when it is unavailable.
const vn_http_provider* vn_http_provider_load();
// True when the provider is loaded and has every entry of the feature.
bool vn_http_provider_has(const vn_http_provider* p, vn_http_feature feature);

// ---- HTTP/1.1 framing: pure functions over bytes, shared by the stream,
// the download and the fuzz targets ----

constexpr int64_t kHttp1LineMax = 4096;       // a line holds at most 4095 bytes
constexpr int64_t kHttp1TrailerMax = 65536;   // bytes of a trailer section, CRLFs counted
constexpr int64_t kHttp1HeadTextMax = 65536;  // longest head a program may write

// The body framing a head gives one direction.
struct vn_http1_framing {
  int32_t mode;    // 0 by length, 1 chunked, 2 until the connection closes
  int64_t length;  // mode 0: bytes left; mode 1 incoming: bytes left of the chunk
  int32_t is_request;
  int32_t head_request;  // the request's method is HEAD
  int32_t interim;       // a 1xx response
};

// Where parsing takes its bytes from: next gives a byte (0..255) or a
// negative failure code (-4 at the end of the connection).
struct vn_http1_reader {
  int64_t (*next)(void* ctx);
  void* ctx;
};

// 1 when len >= 1 and every byte is an HTTP token character, else 0.
int64_t vn_http_is_token(const char* bytes, int64_t len);
// One line without its CRLF into line (NUL-terminated): its length, -3 for a
// control byte or a CR without LF, -5 when it reaches kHttp1LineMax bytes.
int64_t vn_http1_read_line(vn_http1_reader* r, char line[kHttp1LineMax]);
// A head up to and with its empty line into buf, NUL-terminated: its length,
// -3 for a zero byte, -5 when it would need the buffer's last byte.
int64_t vn_http1_read_head_bytes(vn_http1_reader* r, char* buf, int64_t cap);
// A trailer section through its empty line, fields discarded: 0, -3, -5.
int64_t vn_http1_read_trailers(vn_http1_reader* r);
// The size of a chunk-size line (extensions checked), or -3.
int64_t vn_http1_chunk_size(const char* line, int64_t len);
bool vn_http1_chunk_ext_valid(const char* ext, int64_t len);
// The start line (no CRLF): true with the framing's is_request, head_request
// and interim set, and the status of a response in *status.  accept_http10
// lets a status line say HTTP/1.0 too (the download's peers may).
bool vn_http1_parse_start_line(const char* line, int64_t len, bool accept_http10, vn_http1_framing* f, int32_t* status);
// A whole NUL-terminated head ending in its empty line: true with the
// framing; head_exchange is 1 when the exchange's request is a HEAD.
bool vn_http1_parse_head(const char* text, int32_t head_exchange, bool accept_http10, vn_http1_framing* out,
                         int32_t* status);

// ---- HTTP/1.1 streams (what the download drives) ----

// A stream over a client TLS session handle, which it takes (closed when
// the stream cannot be made).
vn_http1_stream* vn_http1_stream_over_tls(int64_t session);
// A stream that also takes HTTP/1.0 status lines.
void vn_http1_stream_accept_http10(vn_http1_stream* s);

// ---- The plain download ----

// A URL split for a GET: host (IPv6 without brackets), port, whether it is
// https, and the request target (path and query, fragment dropped, bytes
// outside 0x21..0x7E percent-encoded, "/" for an empty path).
struct vn_download_url {
  bool https;
  int64_t port;
  char host[256];
  char* target;  // new memory, freed with vn_download_url_free
};
// 0, -1 for invalid UTF-8, -2 for a URL that is not http or https with a
// host and a port in 1..65535.  Also the URL check of the HTTP/2 and HTTP/3
// client, so that every client export refuses the same URLs.
int64_t vn_download_url_parse(const char* url, vn_download_url* out);
void vn_download_url_free(vn_download_url* u);
// The absolute URL a redirect's head (CR LF lines up to the blank one) points
// to from base, as new memory (free), or null without a Location field or
// for another scheme than http and https.
char* vn_download_redirect(const vn_download_url* base, const char* head);

// ---- libcurl: the binding and the transfer driver (HTTP/2 and HTTP/3 client) ----

// libcurl's 19 entry points in binding order, typed without its headers:
// handles stay opaque, a socket is an int, and every option or info value
// travels as a 64-bit integer or a pointer (long, curl_off_t and pointers
// are all 64-bit here).  A non-null first entry means loaded.
struct vn_curl_api {
  int (*curl_global_init)(long flags);
  void* (*curl_version_info)(int age);
  void* (*curl_easy_init)();
  void (*curl_easy_cleanup)(void* easy);
  int (*curl_easy_setopt)(void* easy, int option, ...);
  int (*curl_easy_getinfo)(void* easy, int info, ...);
  int (*curl_easy_perform)(void* easy);
  int (*curl_easy_pause)(void* easy, int mask);
  void* (*curl_slist_append)(void* list, const char* line);
  void (*curl_slist_free_all)(void* list);
  void* (*curl_multi_init)();
  int (*curl_multi_cleanup)(void* multi);
  int (*curl_multi_setopt)(void* multi, int option, ...);
  int (*curl_multi_add_handle)(void* multi, void* easy);
  int (*curl_multi_remove_handle)(void* multi, void* easy);
  int (*curl_multi_socket_action)(void* multi, int socket, int mask, int* running);
  int (*curl_multi_perform)(void* multi, int* running);
  int (*curl_multi_poll)(void* multi, void* extra, unsigned extra_count, int timeout_ms, int* ready);
  void* (*curl_multi_info_read)(void* multi, int* left);
};

// libcurl's numbers that the client uses (curl_binding.cpp checks each
// against libcurl's own header).
enum : int {
  kCurlOptUrl = 10002,
  kCurlOptProtocolsStr = 10318,
  kCurlOptCustomRequest = 10036,
  kCurlOptHttpVersion = 84,
  kCurlOptSslVersion = 32,
  kCurlOptTimeoutMs = 155,
  kCurlOptConnectTimeoutMs = 156,
  kCurlOptNoSignal = 99,
  kCurlOptHeaderFunction = 20079,
  kCurlOptHeaderData = 10029,
  kCurlOptWriteFunction = 20011,
  kCurlOptWriteData = 10001,
  kCurlOptHttpHeader = 10023,
  kCurlOptPipeWait = 237,
  kCurlOptNoBody = 44,
  kCurlOptPostFieldSizeLarge = 30120,
  kCurlOptPostFields = 10015,
  kCurlOptCaInfo = 10065,
  kCurlOptCaPath = 10097,
  kCurlOptSslOptions = 216,
  kCurlOptPinnedPublicKey = 10230,
  kCurlMultiOptSocketFunction = 20001,
  kCurlMultiOptSocketData = 10002,
  kCurlMultiOptPipelining = 3,
  kCurlMultiOptTimerFunction = 20004,
  kCurlMultiOptTimerData = 10005,
  kCurlMultiOptMaxHostConnections = 7,
  kCurlInfoResponseCode = 0x200002,
  kCurlInfoHttpVersion = 0x200000 + 46,
  kCurlHttpVersion2 = 3,         // CURL_HTTP_VERSION_2_0, as negotiated
  kCurlHttpVersion2Prior = 5,    // CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
  kCurlHttpVersion3 = 30,        // CURL_HTTP_VERSION_3, as negotiated
  kCurlHttpVersion3Only = 31,    // CURL_HTTP_VERSION_3ONLY
  kCurlSslVersionTls12 = 6,
  kCurlSslVersionTls13 = 7,
  kCurlSslOptNativeCa = 0x10,
  kCurlPipeMultiplex = 2,
  kCurlPollNone = 0,
  kCurlPollRemove = 4,
  kCurlSocketTimeout = -1,
  kCurlErrorTimedOut = 28,
  kCurlMsgDone = 1,
  // Client streams: piecewise bodies and pausing.
  kCurlOptSuppressConnectHeaders = 265,
  kCurlOptUpload = 46,
  kCurlOptInFileSizeLarge = 30115,
  kCurlOptReadFunction = 20012,
  kCurlOptReadData = 10009,
  kCurlWriteFuncPause = 0x10000001,
  kCurlReadFuncPause = 0x10000001,
  kCurlPauseRecv = 1,
  kCurlPauseSend = 4,
};

// Loads libcurl the first time (under vn_runtime_lock; a failed attempt is
// final): the table, or null when libcurl is unavailable.
const vn_curl_api* vn_curl_load();

// What the loaded libcurl offers: HTTP/2, HTTP/3 (its bit counts from
// 7.88.0 on, where 3ONLY works) and asynchronous name resolution.
struct vn_curl_offer {
  bool http2, http3, async_dns;
};
vn_curl_offer vn_curl_offers(const vn_curl_api* api);

// The next message of a multi handle: false when none is left; `done` tells
// a finished transfer, with its easy handle and result.
struct vn_curl_message {
  bool done;
  void* easy;
  int result;
};
bool vn_curl_next_message(const vn_curl_api* api, void* multi, vn_curl_message* out);

constexpr int64_t kCurlSocketMax = 96;

// The sockets libcurl wants watched for one multi handle, packed at the
// front; wanted events are libcurl's poll request, which is also the
// reactor's read (1) and write (2) flags.
struct vn_curl_socket_set {
  int64_t sockets[kCurlSocketMax];
  int64_t wanted[kCurlSocketMax];
  int64_t count;
  int64_t deadline;  // absolute tick count, -1 without a timer
};

// What runs libcurl multi handles: a session, a client stream, or a
// one-shot request's record on its stack.
struct vn_curl_driver {
  const vn_curl_api* api;
  void* multi;
  std::atomic<int32_t> busy;  // one call at a time (sessions and streams)
  vn_curl_socket_set set;
};

// A buffer that grows on the C heap up to its limit; its data, once there,
// is NUL-terminated after its length.
struct vn_growth_buffer {
  char* data;
  int64_t length, capacity, limit;
  int32_t error;  // 0, -5 beyond the limit, -6 wrong version, -4 bad status line, -1 memory
};
constexpr int64_t kHttpHeadLimit = 65536;

// One libcurl easy transfer, owned by whoever started it.
struct vn_http_transfer {
  void* easy;
  void* header_list;
  vn_growth_buffer body, head;
  int32_t added;      // it was added to a multi handle (stays set once it ran)
  int32_t result;     // libcurl's code, or -1 (failed run), -125 (cancelled)
  int32_t streaming;  // a client stream: stricter header rules
};

// libcurl's socket and timer callbacks, filling the set.
int vn_curl_socket_callback(void* easy, int socket, int what, void* set, void* socket_data);
int vn_curl_timer_callback(void* multi, long timeout_ms, void* set);
// Before a transfer is taken off its multi handle, or the handle cleaned
// up: the reactor stops watching the sockets that libcurl still had it
// watch.  libcurl closes the socket of a transfer cut off mid-way without
// CURL_POLL_REMOVE, and a worker's poller could touch the number meanwhile.
void vn_curl_socket_set_release(vn_curl_socket_set* set);
// Resets the deadline and installs both callbacks: 0, or 1 when libcurl
// refuses one.
int vn_curl_multi_install_callbacks(const vn_curl_api* api, void* multi, vn_curl_socket_set* set);
// Runs every added transfer until none is running: 0, -1 (libcurl or wait
// failure), -125 (the task was cancelled).  A task fiber parks on the
// reactor; a plain thread lets libcurl block it.
int64_t vn_curl_multi_run(vn_curl_driver* d);
int64_t vn_curl_multi_run_parked(const vn_curl_api* api, void* multi, vn_curl_socket_set* set);
// After a run: each transfer's result, and every added handle taken out.
void vn_curl_multi_collect(vn_curl_driver* d, vn_http_transfer* transfers, int64_t count, int64_t run_result);

// libcurl's write and header callbacks: the bytes taken, or 0 to stop the
// transfer with the buffer's error set.  A header line beginning "HTTP/"
// empties the header buffer first, so it ends holding the final head.
size_t vn_http_body_callback(char* data, size_t size, size_t count, void* buffer);
size_t vn_http_header_callback(char* data, size_t size, size_t count, void* buffer);
// A client stream's header line into its head: a status line must name the
// stream's version and a three-digit status (else 0 with -6 or -4 set) and
// starts the head again; the empty line after a final status ends it, and
// later lines (trailers) are taken but not kept.
size_t vn_http_stream_header_line(vn_growth_buffer* head, int64_t version, int32_t* status, int32_t* complete,
                                  const char* data, size_t size, size_t count);

// Request setup and finish, shared with client streams: the header list
// from a program's header text (1, or 0 for invalid text or no memory),
// the easy handle set up from a request (0 or a result code), and a
// finished transfer turned into the response (0 or a result code).
int vn_http_header_list_build(const vn_curl_api* api, const char* text, vn_http_transfer* t);
int64_t vn_http_transfer_setup(const vn_curl_api* api, const vn_http_client_request* req,
                               vn_http_client_response* resp, vn_http_transfer* t, bool pipewait);
int64_t vn_http_transfer_finish(const vn_curl_api* api, const vn_http_client_request* req,
                                vn_http_client_response* resp, vn_http_transfer* t, int64_t code);
// Frees what a transfer still holds: easy handle, header list, buffers.
void vn_http_transfer_release(const vn_curl_api* api, vn_http_transfer* t);

// A client stream's wait for libcurl's sockets or timer, until the call's
// deadline at most: 0 or libcurl's code of the timeout action, -1 when the
// wait failed, -125 when the task was cancelled.  Outside tasks with no
// socket to watch it sleeps with the message-pumping sleep.
int64_t vn_http_client_stream_wait(vn_http_client_stream* s, int64_t now, int64_t deadline);
