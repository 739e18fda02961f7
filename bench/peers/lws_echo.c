/* The WebSocket benchmarks' anchor: an echo server and a client over
 * libwebsockets, each one event loop on one thread.
 *
 *   lws_echo server DEFLATE [CHAIN KEY]      prints "port n", echoes forever
 *   lws_echo client PORT CONNS SIZE COUNT DEFLATE [CA]
 *       CONNS connections each send COUNT messages of SIZE bytes (text up to
 *       125 bytes, else binary), one at a time, each waiting for its echo;
 *       prints "<round trips per second> <MB per second>".
 *
 * With a certificate chain and key the server speaks TLS and offers HTTP/2,
 * where WebSocket rides on an extended CONNECT stream.  With a CA file the
 * client speaks TLS over HTTP/1.1: this version's client has no WebSocket
 * over HTTP/2 (it sends a plain GET on the stream).
 */
#include <libwebsockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct session {
  unsigned char* buf; /* LWS_PRE bytes, then the message */
  size_t len, cap;
  size_t off; /* bytes of it written so far */
  int ready;  /* a whole message waits to be written */
  int binary; /* the message's kind: echoes keep the kind received */
  int sent;   /* client: messages sent */
  size_t got; /* client: bytes of the echo received */
};

enum { kFragment = 65536, kFrameHeaderMax = 14, kH2Frame = 16384 };

static int g_client, g_conns, g_count, g_done, g_established;
static size_t g_size;
static unsigned char* g_payload;

static int hold(struct session* s, const void* in, size_t len) {
  if (LWS_PRE + s->len + len > s->cap) {
    size_t cap = s->cap ? s->cap : 4096;
    while (cap < LWS_PRE + s->len + len) cap *= 2;
    unsigned char* b = realloc(s->buf, cap);
    if (!b) return -1;
    s->buf = b;
    s->cap = cap;
  }
  memcpy(s->buf + LWS_PRE + s->len, in, len);
  s->len += len;
  return 0;
}

/* Writes the next fragment of the held message (libwebsockets takes large
 * messages a fragment per writable callback); 1 while more remain. */
static int write_out(struct lws* wsi, struct session* s) {
  enum lws_write_protocol kind = s->binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT;
  size_t chunk = s->len - s->off > kFragment ? kFragment : s->len - s->off;
  /* Over HTTP/2 this version writes each fragment as one DATA frame and
   * leaves the peer's limits to its caller: a fragment and its header must
   * fit the largest frame and the windows, else the peer ends the
   * connection.  Only the connection's window can be read (a WebSocket
   * stream reports 0); with one stream per connection, as every client
   * here opens, the stream's window is the same. */
  struct lws* net = lws_get_network_wsi(wsi);
  if (net != wsi) {
    int allowed = lws_wsi_tx_credit(net, LWSTXCR_US_TO_PEER, 0);
    if (allowed > kH2Frame) allowed = kH2Frame;
    if (allowed <= kFrameHeaderMax) {
      lws_callback_on_writable(wsi);
      return 1;
    }
    if (chunk > (size_t)(allowed - kFrameHeaderMax)) chunk = (size_t)(allowed - kFrameHeaderMax);
  }
  int flags = lws_write_ws_flags(kind, s->off == 0, s->off + chunk == s->len);
  /* The header goes into the bytes before the fragment: already sent. */
  if (lws_write(wsi, s->buf + LWS_PRE + s->off, chunk, flags) < (int)chunk) return -1;
  s->off += chunk;
  if (s->off < s->len) {
    lws_callback_on_writable(wsi);
    return 1;
  }
  s->len = s->off = 0;
  s->ready = 0;
  return 0;
}

/* Neither side waits for an acknowledgement before a message's last
 * fragment goes out. */
static void no_delay(struct lws* wsi) {
  int on = 1;
  setsockopt(lws_get_socket_fd(wsi), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

static int callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  struct session* s = user;
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED: no_delay(wsi); break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      no_delay(wsi);
      g_established++;
      lws_callback_on_writable(wsi);
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      if (s->off == 0 && s->sent < g_count) {
        s->len = 0;
        if (hold(s, g_payload, g_size)) return -1;
        s->binary = g_size > 125;
        s->sent++;
      }
      if (s->len && write_out(wsi, s) < 0) return -1;
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      s->got += len;
      if (lws_is_final_fragment(wsi) && !lws_remaining_packet_payload(wsi)) {
        if (s->got != g_size) return -1;
        s->got = 0;
        if (s->sent == g_count) {
          g_done++;
          return -1;
        }
        lws_callback_on_writable(wsi);
      }
      break;
    case LWS_CALLBACK_RECEIVE:
      if (lws_is_first_fragment(wsi)) s->binary = lws_frame_is_binary(wsi);
      if (hold(s, in, len)) return -1;
      if (lws_is_final_fragment(wsi) && !lws_remaining_packet_payload(wsi)) {
        s->ready = 1;
        lws_callback_on_writable(wsi);
      }
      break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
      if (s->ready && write_out(wsi, s) < 0) return -1;
      break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      fprintf(stderr, "connection error: %s\n", in ? (const char*)in : "");
      g_done = g_conns + 1;
      break;
    case LWS_CALLBACK_CLOSED:
    case LWS_CALLBACK_CLIENT_CLOSED:
      free(s->buf);
      s->buf = NULL;
      s->cap = 0;
      break;
    default: break;
  }
  return 0;
}

static const struct lws_protocols protocols[] = {
    {"", callback, sizeof(struct session), 65536, 0, NULL, 0},
    {NULL, NULL, 0, 0, 0, NULL, 0},
};

static const struct lws_extension deflate_ext[] = {
    {"permessage-deflate", lws_extension_callback_pm_deflate,
     "permessage-deflate; client_no_context_takeover; server_no_context_takeover"},
    {NULL, NULL, NULL},
};

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_client = strcmp(argv[1], "client") == 0;
  if (g_client ? argc != 7 && argc != 8 : argc != 3 && argc != 5) return 2;
  int deflate = atoi(argv[g_client ? 6 : 2]);
  const char* ca = g_client && argc == 8 ? argv[7] : NULL;
  int tls = ca || (!g_client && argc == 5);
  lws_set_log_level(LLL_ERR, NULL);
  struct lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = g_client ? CONTEXT_PORT_NO_LISTEN : 0;
  info.iface = g_client ? NULL : "127.0.0.1";
  info.protocols = protocols;
  info.extensions = deflate ? deflate_ext : NULL;
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  if (tls) {
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.ssl_cert_filepath = g_client ? NULL : argv[3];
    info.ssl_private_key_filepath = g_client ? NULL : argv[4];
    info.client_ssl_ca_filepath = ca;
  }
  struct lws_context* ctx = lws_create_context(&info);
  if (!ctx) return 1;
  if (!g_client) {
    printf("port %d\n", lws_get_vhost_listen_port(lws_get_vhost_by_name(ctx, "default")));
    fflush(stdout);
    for (;;) lws_service(ctx, 0);
  }
  int port = atoi(argv[2]);
  g_conns = atoi(argv[3]);
  g_size = (size_t)atol(argv[4]);
  g_count = atoi(argv[5]);
  g_payload = malloc(g_size ? g_size : 1);
  for (size_t i = 0; i < g_size; i++) g_payload[i] = (unsigned char)('a' + (i * 7) % 26);
  double start = now_s();
  for (int i = 0; i < g_conns; i++) {
    struct lws_client_connect_info ci;
    memset(&ci, 0, sizeof ci);
    ci.context = ctx;
    ci.address = "127.0.0.1";
    ci.port = port;
    ci.path = "/";
    ci.host = "127.0.0.1";
    ci.origin = "127.0.0.1";
    ci.protocol = NULL;
    if (tls) {
      ci.ssl_connection = LCCSCF_USE_SSL;
      ci.alpn = "http/1.1";
    }
    if (!lws_client_connect_via_info(&ci)) return 1;
  }
  while (g_done < g_conns) lws_service(ctx, 0);
  double elapsed = now_s() - start;
  lws_context_destroy(ctx);
  if (g_done > g_conns) return 1;
  double trips = (double)g_conns * g_count;
  printf("%.1f %.2f\n", trips / elapsed, trips * (double)g_size / elapsed / 1e6);
  return 0;
}
