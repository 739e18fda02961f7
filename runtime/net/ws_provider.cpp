// WebSocket over the provider's HTTP/2 and HTTP/3 streams: a server
// connection over an accepted extended CONNECT request, and a client over
// the provider's WebSocket client on a socket the runtime opens.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/ws.h"
#include "platform/socket.h"

namespace {

// Size of the reply header built in vn_ws_accept_stream, its NUL included. The name and ": " take
// 24 characters, so a subprotocol of up to 295 bytes fits.
constexpr size_t kHeaderTextMax = 320;
// The one ws_client_step result that makes vn_ws_provider_step wait and try again; any other goes
// back to its caller.
constexpr int64_t kWouldBlockStep = -11;

bool cancelled() { return vn_task_cancel_requested(vn_thread_ctx()->current_task); }

bool config_valid(const vn_ws_connect_config* k) {
  if (!k || !k->host || !*k->host || k->port < 1 || k->port > 65535 || (k->version != 2 && k->version != 3) ||
      k->timeout_ms < 1 || k->timeout_ms > kWsTimeoutMax || !vn_ws_target_valid(k->authority, k->path, true))
    return false;
  vn_ws_options o{k->origin, k->subprotocol};
  return vn_ws_options_valid(&o);
}

}  // namespace

// Starts the provider's client on the socket (kept in the connection) and
// drives its handshake: 0, or the client's code.
int64_t vn_ws_provider_open(vn_ws_connection* c, int64_t socket, const vh_ws_client_options* options,
                            int64_t deadline) {
  // Stored before the client exists: the steps wait on c->socket, and after a failure here
  // vn_ws_close_connection still finds the socket to close.
  c->socket = socket;
  c->client = c->provider->ws_client_open(socket, options);
  if (!c->client) return -14;
  return vn_ws_provider_step(c, 0, nullptr, 0, deadline);
}

// HTTP/3: each UDP address in turn, each with its share of the time left.
int64_t vn_ws_connect_quic(vn_ws_connection* c, const vn_ws_connect_config* k, const vh_ws_client_options* options,
                           int64_t deadline) {
  char port[24];
  snprintf(port, sizeof(port), "%lld", static_cast<long long>(k->port));
  vnp_addrinfo_hints hints{0, 0, VNP_SOCK_DGRAM, VNP_IPPROTO_UDP};
  vnp_addrinfo* list = nullptr;
  if (vn_net_getaddrinfo(k->host, port, &hints, &list) != 0 || !list) return -1;
  // Counted first, so that the time left can be divided by the addresses still to try. With 9000
  // ms and three addresses the first gets 3000; if it fails at once, the second gets about 9000 /
  // 2 = 4500.
  int64_t left = 0;
  for (const vnp_addrinfo* ai = list; ai; ai = vnp_addrinfo_next(ai)) left++;
  // Stays the result when no address gets as far as the provider's client, because its socket
  // could not be opened or connected.
  int64_t r = -12;
  for (const vnp_addrinfo* ai = list; ai; ai = vnp_addrinfo_next(ai), left--) {
    int64_t now = vnp_tick_ms();
    if (now >= deadline) {
      r = -2;
      break;
    }
    int64_t s = vnp_sock_open_for(ai);
    // The loop header still lowers left, so a skipped address leaves its share to the later ones.
    if (s < 0) continue;
    if (vnp_sock_set_blocking(s, false) != 0 || vnp_sock_connect(s, ai) != 0) {
      // The connection does not hold this socket yet, so it has to be closed here.
      vn_net_close_socket(s);
      continue;
    }
    int64_t share = (deadline - now) / left;
    // With more addresses than milliseconds left the division gives 0; the attempt then still gets
    // 1 ms.
    r = vn_ws_provider_open(c, s, options, now + (share < 1 ? 1 : share));
    if (r == 0) break;
    // Each failed attempt ends here, and the connection forgets it, so that
    // closing the connection later closes neither a second time.
    if (c->client) c->provider->ws_client_close(c->client);
    vn_net_close_socket(s);
    c->client = nullptr;
    // -1 is what vn_ws_close_connection takes for no socket.
    c->socket = -1;
    // These two results end the search; after any other the next address is tried.
    if (r == kCancelledResult || r == -13) break;
  }
  vnp_freeaddrinfo(list);
  return r;
}

// Repeats one client operation until it gives something other than would-block, parking the task
// in between. Callers pass 0 for the handshake, 1 to read, 2 to write and 3 when closing.
// Cancellation is looked at before each step, the deadline only after a step that could not go on,
// so data already at hand is still delivered late.
int64_t vn_ws_provider_step(vn_ws_connection* c, int64_t operation, void* buffer, int64_t length, int64_t deadline) {
  for (;;) {
    if (cancelled()) return kCancelledResult;
    int32_t io[2];
    int64_t r = c->provider->ws_client_step(c->client, operation, buffer, length, io);
    if (r != kWouldBlockStep) return r;
    int64_t now = vnp_tick_ms();
    if (deadline >= 0 && now >= deadline) return -2;
    int64_t wait = deadline >= 0 ? deadline - now : -1;
    // The client may want to be called again sooner than the deadline: with 5000 ms left and io[1]
    // at 200 the wait is 200. A negative io[1] sets no such time, and a wait of -1 has no limit.
    if (io[1] >= 0 && (wait < 0 || io[1] < wait)) wait = io[1];
    if (wait > kWsTimeoutMax) wait = kWsTimeoutMax;
    // The client wants its next call now, so step again without parking.
    if (wait == 0) continue;
    int64_t events = io[0] & 3;
    int64_t w = events ? vn_net_wait_socket(c->socket, events, wait) : vn_sleep_ms(wait);
    // Only a negative result ends the loop. After a wait that merely ran out, the next pass steps
    // again and then compares the clock with the deadline.
    if (w < 0) return w;
  }
}

// Walks the block's "name:value" lines. Gives 1 for an acceptable request, -1 when only the
// version is wrong, and 0 for anything else, which vn_ws_accept_stream answers with 426 and 400
// respectively.
int64_t vn_ws_check_provider_request(const char* block, const vn_ws_options* options) {
  const char* origin = vn_ws_origin(options);
  const char* sub = vn_ws_subprotocol(options);
  bool version = false, version13 = false, origin_seen = false, sub_seen = false;
  for (const char* p = block ? block : ""; *p;) {
    const char* nl = strchr(p, '\n');
    const char* colon = nl ? static_cast<const char*>(memchr(p, ':', static_cast<size_t>(nl - p))) : nullptr;
    // A line without a colon or without its final newline refuses the whole block.
    if (!colon) return 0;
    const char* vb = colon + 1;
    const char* ve = nl;
    vn_ws_trim(&vb, &ve);
    if (vn_ws_equals_nocase(p, colon, "sec-websocket-version")) {
      if (version) return 0;
      version = true;
      version13 = vn_ws_equals(vb, ve, "13");
    } else if (origin && vn_ws_equals_nocase(p, colon, "origin")) {
      // Looked at only when the options name an origin; it must then match exactly and appear
      // once.
      if (origin_seen || !vn_ws_equals(vb, ve, origin)) return 0;
      origin_seen = true;
    } else if (sub && vn_ws_equals_nocase(p, colon, "sec-websocket-protocol")) {
      // This header may be repeated: one matching item in any of them is enough.
      sub_seen =
          sub_seen || vn_ws_any_item(vb, ve, [&](const char* b, const char* e) { return vn_ws_equals(b, e, sub); });
    }
    p = nl + 1;
  }
  // Tested before the version's value, so that -1 is given only when everything else was right.
  if (!version || (origin && !origin_seen) || (sub && !sub_seen)) return 0;
  return version13 ? 1 : -1;
}

VN_API int64_t vn_ws_accept_stream(vn_http_listener_request* request, int64_t timeout_ms,
                                   const vn_ws_options* options) {
  if (!request || !request->request || timeout_ms < 1 || timeout_ms > kWsTimeoutMax || !vn_ws_options_valid(options))
    return -1;
  const vn_http_provider* p = vn_http_provider_load();
  auto* r = static_cast<vh_request*>(request->request);
  if (!p || !p->is_websocket || p->is_websocket(r) != 1) return -1;
  int64_t check = vn_ws_check_provider_request(request->header_block, options);
  if (check != 1) {
    if (check == -1)
      p->respond(r, 426, "sec-websocket-version: 13", nullptr, 0);
    else
      p->respond(r, 400, "", nullptr, 0);
    return -3;
  }
  // Checked before anything is made, so that nothing is left to release.
  if (!vn_http_provider_has(p, vn_http_feature::streamed_reply)) return -3;
  char headers[kHeaderTextMax] = "";
  const char* sub = vn_ws_subprotocol(options);
  if (sub) {
    // snprintf returns the length it needed, so a name too long for the buffer is refused rather
    // than sent cut short.
    int n = snprintf(headers, sizeof(headers), "sec-websocket-protocol: %s", sub);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(headers)) return -1;
  }
  // Allocated before the reply begins, while running out of memory can still be reported without a
  // stream already open. The zeroed client and tls_server fields make vn_ws_transport_io choose
  // the request stream.
  auto* c = static_cast<vn_ws_connection*>(calloc(1, sizeof(vn_ws_connection)));
  if (!c) return -1;
  // An extended CONNECT is accepted with 200, not with HTTP/1.1's 101. On failure the request
  // stays the caller's.
  int64_t begun = p->stream_begin(r, 200, headers, -1);
  if (begun < 0) {
    free(c);
    return begun;
  }
  // calloc left 0 here, which vn_ws_close_connection would take for a socket to close.
  c->socket = -1;
  c->timeout_ms = timeout_ms;
  // The request moves into the connection; clearing the caller's copy leaves a single owner to
  // free it.
  c->request = *request;
  memset(request, 0, sizeof(*request));
  // When no handle can be given, vn_ws_handle closes the connection itself, so nothing is released
  // here.
  return vn_ws_handle(c);
}

VN_API int64_t vn_ws_connect_versioned(const vn_ws_connect_config* config) {
  if (!config_valid(config)) return -1;
  const vn_http_provider* p = vn_http_provider_load();
  if (!vn_http_provider_has(p, vn_http_feature::websocket_client)) return -6;
  if (vn_net_ensure_init() != 0) return -1;
  vn_tls_policy policy = vn_tls_policy_copy();
  vh_ws_client_options options{config->host,
                               config->authority,
                               config->path,
                               config->origin,
                               config->subprotocol,
                               config->ca_file,
                               policy.pin_enabled ? policy.pin : nullptr,
                               static_cast<int32_t>(config->version),
                               policy.min_version};
  // The shorter limit governs connecting: 30000 in the config and 10000 in the policy give 10000,
  // while c->timeout_ms keeps 30000 for later calls. A policy value of 0 sets no limit.
  int64_t connect_ms = config->timeout_ms;
  if (policy.handshake_timeout_ms > 0 && policy.handshake_timeout_ms < connect_ms)
    connect_ms = policy.handshake_timeout_ms;
  // Fixed before the TCP connect, so the time that takes comes off the handshake's.
  int64_t deadline = vnp_tick_ms() + connect_ms;
  auto* c = static_cast<vn_ws_connection*>(calloc(1, sizeof(vn_ws_connection)));
  if (!c) return -1;
  c->provider = p;
  c->is_client = 1;
  c->timeout_ms = config->timeout_ms;
  c->socket = -1;
  int64_t r;
  if (config->version == 2) {
    int64_t s = vn_net_tcp_connect_timed(config->host, config->port, connect_ms);
    if (s >= 0) c->socket = s;
    // The socket is the connection's from here on, so that a failure below
    // closes it with the connection.
    if (s < 0) {
      r = s;
    } else if (vnp_sock_set_blocking(s, false) != 0) {
      r = -1;
    } else {
      // The session writes small frames (window updates, message tails)
      // behind unacknowledged ones; holding them back for a delayed
      // acknowledgement costs each round trip tens of milliseconds.
      vnp_sock_set_option(s, VNP_TCP_NODELAY, 1);
      r = vn_ws_provider_open(c, s, &options, deadline);
    }
  } else {
    r = vn_ws_connect_quic(c, config, &options, deadline);
  }
  if (r != 0) {
    // Releases whatever the attempt left in the connection, then the connection itself; c must not
    // be used afterwards.
    vn_ws_close_connection(c);
    return r;
  }
  return vn_ws_handle(c);
}
