/* A stand-in for libvelthttp.so with one thing wrong or missing, chosen when
 * it is built:
 *   FAKE_ABI=n            vnh_abi_version returns n
 *   FAKE_NO_CLOSE         a required entry (vnh_close) is missing
 *   FAKE_NO_INPUT_SOCKET  vnh_input_socket is missing
 *   FAKE_NO_WS_CLIENT     the WebSocket-client entries are missing
 * Every entry it has succeeds.  vnh_port reports the TLS minimum word the
 * last open received, so a probe can see what crossed the interface. */
#include "vnh.h"

#ifndef FAKE_ABI
#define FAKE_ABI 2
#endif

static char fake_listener;
static int64_t last_tls_minimum = -1;

int64_t vnh_abi_version(void) { return FAKE_ABI; }

static vh_listener* fake_open(const vh_listener_options* options, char* message, uint64_t message_size) {
  (void)message;
  (void)message_size;
  last_tls_minimum = options->tls_minimum;
  return (vh_listener*)&fake_listener;
}

vh_listener* vnh_open(const vh_listener_options* o, char* m, uint64_t n) { return fake_open(o, m, n); }
vh_listener* vnh_open_stream(const vh_listener_options* o, char* m, uint64_t n) { return fake_open(o, m, n); }
vh_listener* vnh_open_websocket(const vh_listener_options* o, char* m, uint64_t n) { return fake_open(o, m, n); }
int64_t vnh_port(vh_listener* l) { return l == (vh_listener*)&fake_listener ? last_tls_minimum : -1; }
int64_t vnh_socket(vh_listener* l) {
  (void)l;
  return -1;
}
#ifndef FAKE_NO_CLOSE
void vnh_close(vh_listener* l) { (void)l; }
#endif

int64_t vnh_accept(vh_listener* l, vn_http_listener_request* out) {
  (void)l;
  (void)out;
  return 0;
}
int64_t vnh_is_websocket(vh_request* r) { return r != 0; }
#ifndef FAKE_NO_INPUT_SOCKET
int64_t vnh_input_socket(vh_request* r) {
  (void)r;
  return -1;
}
#endif
int64_t vnh_input_read(vh_request* r, void* b, int64_t n) { return r != 0 && b != 0 && n > 0 ? 0 : -1; }
int64_t vnh_input_abort(vh_request* r) { return r != 0 ? 0 : -1; }
void vnh_request_free(vh_request* r) { (void)r; }

int64_t vnh_respond(vh_request* r, int64_t s, const char* h, const void* b, int64_t n) {
  (void)h;
  (void)b;
  (void)n;
  return r != 0 && s == 200 ? 0 : -1;
}
int64_t vnh_respond_file(vh_request* r, int64_t s, const char* h, int64_t fd, int64_t n) {
  (void)r;
  (void)s;
  (void)h;
  (void)fd;
  (void)n;
  return -1;
}
int64_t vnh_stream_begin(vh_request* r, int64_t s, const char* h, int64_t n) {
  (void)h;
  (void)n;
  return r != 0 && s == 200 ? 0 : -1;
}
int64_t vnh_stream_write(vh_request* r, const void* b, int64_t n) { return r != 0 && b != 0 ? n : -1; }
int64_t vnh_stream_socket(vh_request* r) {
  (void)r;
  return -1;
}
int64_t vnh_stream_finish(vh_request* r) { return r != 0 ? 0 : -1; }
int64_t vnh_stream_abort(vh_request* r) { return r != 0 ? 0 : -1; }

#ifndef FAKE_NO_WS_CLIENT
vh_ws_client* vnh_ws_client_open(int64_t s, const vh_ws_client_options* o) {
  (void)s;
  (void)o;
  return 0;
}
int64_t vnh_ws_client_step(vh_ws_client* c, int64_t op, void* b, int64_t n, int32_t* io) {
  (void)c;
  (void)op;
  (void)b;
  (void)n;
  (void)io;
  return -12;
}
void vnh_ws_client_close(vh_ws_client* c) { (void)c; }
#endif
