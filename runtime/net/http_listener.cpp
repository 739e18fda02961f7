// HTTP/2 and HTTP/3 listeners: the vn_http_listener_ exports over the
// provider's entry points.  The runtime only calls the provider and parks
// on its notification descriptors (eventfds, readable when something is
// ready); the provider's worker does all protocol work.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/context.h"
#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/clock.h"

// The program holds a handle in the pointer (see listener_of), never the
// record: a closed listener's handle answers -8 without memory behind it.
struct vn_http_listener {
  vh_listener* provider;
};

namespace {

constexpr uint64_t kMessageMax = 4096;
constexpr int64_t kWouldBlock = -11;
constexpr int64_t kUnsupported = -3;
constexpr int64_t kBusy = -8;
constexpr int64_t kProtocols = 7;  // HTTP/2 over TLS, HTTP/3, cleartext HTTP/2

constexpr char kUnavailable[] = "The HTTP/2 and HTTP/3 server provider is unavailable.";
constexpr char kNoStreaming[] = "The HTTP server provider does not support streaming requests.";
constexpr char kNoSockets[] = "Could not initialize sockets.";
constexpr char kNoMemory[] = "Out of memory.";

// The provider closes a notification descriptor of its own once the runtime
// lets go of what it belongs to; tasks may have waited on it, so the reactor
// hears of it first, as of any socket the runtime closes.
void closing(int64_t fd) {
  if (fd >= 0) vn_reactor_socket_closing(fd);
}

void destroy_listener(void* record) {
  auto* l = static_cast<vn_http_listener*>(record);
  const vn_http_provider* p = vn_http_provider_load();
  closing(p->socket(l->provider));
  // Closing joins the provider's worker; the table calls this outside its lock.
  p->close(l->provider);
  free(l);
}

constinit vn_handle_table listeners{kVnHandleTagHttpListener, destroy_listener};

int64_t handle_of(const vn_http_listener* listener) {
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(listener));
}

// A listener in use for the length of a call.
struct listener_use : vn_handle_use<vn_http_listener> {
  explicit listener_use(const vn_http_listener* l) : vn_handle_use(&listeners, handle_of(l)) {}
};

using opener_fn = decltype(&vnh_open);

// The three opens share one body; a mode names its entry and what it needs.
struct open_mode {
  opener_fn vn_http_provider::*opener;
  bool streaming;
  vn_http_feature feature;
};
constexpr open_mode kBuffered = {&vn_http_provider::open, false, vn_http_feature::streaming_listener};
constexpr open_mode kStreaming = {&vn_http_provider::open_stream, true, vn_http_feature::streaming_listener};
constexpr open_mode kWebSocket = {&vn_http_provider::open_websocket, true, vn_http_feature::websocket_listener};

// The TLS minimum of the process's policy, as the provider reads it (13 asks
// for TLS 1.3); 0 sets none.
int64_t policy_tls_minimum() { return vn_tls_policy_copy().min_version; }

void say(char* message, uint64_t size, const char* text) {
  if (size != 0) snprintf(message, size, "%s", text);
}

vn_http_listener* open_listener(const vn_http_listener_config* config, char* message, int64_t message_size,
                                const open_mode& mode) {
  // Compared unsigned: a negative size is a huge bound, never a small one.
  uint64_t size = static_cast<uint64_t>(message_size);
  if (size > kMessageMax || (size != 0 && message == nullptr)) return nullptr;
  if (size != 0) message[0] = '\0';
  if (config == nullptr) return nullptr;
  const vn_http_provider* p = vn_http_provider_load();
  if (p == nullptr) return say(message, size, kUnavailable), nullptr;
  if (mode.streaming && !vn_http_provider_has(p, mode.feature)) return say(message, size, kNoStreaming), nullptr;
  if (vn_net_ensure_init() != 0) return say(message, size, kNoSockets), nullptr;
  auto* l = static_cast<vn_http_listener*>(calloc(1, sizeof(vn_http_listener)));
  if (l == nullptr) return say(message, size, kNoMemory), nullptr;

  // Zero-filled first: the provider reads the TLS minimum as a whole word.
  vh_listener_options options;
  memset(&options, 0, sizeof options);
  options.host = config->host;
  options.chain_file = config->chain_file;
  options.key_file = config->key_file;
  options.port = static_cast<uint64_t>(config->port);
  options.protocols = static_cast<uint64_t>(config->protocols);
  options.timeout_ms = static_cast<uint64_t>(config->timeout_ms);
  options.body_limit = static_cast<uint64_t>(config->body_limit);
  options.tls_minimum = policy_tls_minimum();

  l->provider = (p->*mode.opener)(&options, message, size);
  if (l->provider == nullptr) {
    free(l);
    return nullptr;
  }
  int64_t handle = vn_handle_add(&listeners, l);
  if (handle == 0) {
    destroy_listener(l);
    return say(message, size, kNoMemory), nullptr;
  }
  return reinterpret_cast<vn_http_listener*>(static_cast<uintptr_t>(handle));
}

bool bad_wait(int64_t wait_ms) { return wait_ms < -1 || wait_ms > INT_MAX; }

int64_t deadline_of(int64_t wait_ms) { return wait_ms > 0 ? vnp_tick_ms() + wait_ms : -1; }

bool cancelled() { return vn_task_cancel_requested(vn_thread_ctx()->current_task); }

vh_request* request_of(const vn_http_listener_request* r) {
  return r != nullptr ? static_cast<vh_request*>(r->request) : nullptr;
}

// The stream entries a call needs, or null (then the call gives -3).
const vn_http_provider* with_feature(vn_http_feature feature) {
  const vn_http_provider* p = vn_http_provider_load();
  return vn_http_provider_has(p, feature) ? p : nullptr;
}

// One accept loop: 1 with a request, 0 when none came in the wait, -1, -125.
int64_t accept_loop(const vn_http_provider* p, vh_listener* l, vn_http_listener_request* out, int64_t wait_ms) {
  int64_t deadline = deadline_of(wait_ms);
  int64_t ready = p->socket(l);
  for (;;) {
    // Checked before the accept, never after: a request taken is returned.
    if (cancelled()) return kCancelledResult;
    if (p->accept(l, out) == 1) return 1;
    if (wait_ms == 0) return 0;
    int64_t w = vn_net_wait_deadline(ready, 1, deadline);
    if (w == -2) return 0;
    if (w < 0) return w;
  }
}

// The loop of streamed reads and writes: `step` until it stops giving -11,
// parked on the stream's descriptor between tries.  A deadline or a
// cancellation abandons the stream first, so the peer is not left waiting.
template <class Step>
int64_t stream_loop(vh_request* r, int64_t wait_ms, Step step, int64_t (*socket_of)(vh_request*),
                    int64_t (*abort)(vh_request*)) {
  int64_t deadline = deadline_of(wait_ms);
  for (;;) {
    if (cancelled()) {
      abort(r);
      return kCancelledResult;
    }
    int64_t n = step();
    if (n != kWouldBlock) return n;
    if (wait_ms == 0) return kWouldBlock;
    int64_t fd = socket_of(r);
    if (fd < 0) return -1;
    int64_t w = vn_net_wait_deadline(fd, 1, deadline);
    if (w == 0) continue;
    if (w == -2 || w == kCancelledResult) abort(r);
    return w;
  }
}

}  // namespace

VN_API int64_t vn_http_listener_protocols() { return vn_http_provider_load() != nullptr ? kProtocols : 0; }

VN_API vn_http_listener* vn_http_listener_open(const vn_http_listener_config* config, char* message,
                                               int64_t message_size) {
  return open_listener(config, message, message_size, kBuffered);
}

VN_API vn_http_listener* vn_http_listener_stream_open(const vn_http_listener_config* config, char* message,
                                                      int64_t message_size) {
  return open_listener(config, message, message_size, kStreaming);
}

VN_API vn_http_listener* vn_http_listener_websocket_open(const vn_http_listener_config* config, char* message,
                                                         int64_t message_size) {
  return open_listener(config, message, message_size, kWebSocket);
}

VN_API int64_t vn_http_listener_port(vn_http_listener* listener) {
  const vn_http_provider* p = vn_http_provider_load();
  listener_use l(listener);
  if (!l || p == nullptr) return -1;
  return p->port(l->provider);
}

VN_API int64_t vn_http_listener_accept(vn_http_listener* listener, vn_http_listener_request* request, int64_t wait_ms) {
  if (listener == nullptr || request == nullptr || bad_wait(wait_ms)) return -1;
  memset(request, 0, sizeof *request);
  const vn_http_provider* p = vn_http_provider_load();
  if (p == nullptr) return -1;
  // In use until it returns: a close meanwhile answers -8.
  listener_use l(listener);
  if (!l) return -1;
  return accept_loop(p, l->provider, request, wait_ms);
}

VN_API int64_t vn_http_listener_respond(vn_http_listener_request* request, int64_t status, const char* headers,
                                        const void* body, int64_t body_length) {
  vh_request* r = request_of(request);
  const vn_http_provider* p = vn_http_provider_load();
  if (r == nullptr || p == nullptr) return -1;
  return p->respond(r, status, headers, body, body_length);
}

VN_API int64_t vn_http_listener_stream_begin(vn_http_listener_request* request, int64_t status, const char* headers,
                                             int64_t declared_length) {
  vh_request* r = request_of(request);
  if (r == nullptr) return -1;
  const vn_http_provider* p = with_feature(vn_http_feature::streamed_reply);
  return p != nullptr ? p->stream_begin(r, status, headers, declared_length) : kUnsupported;
}

VN_API int64_t vn_http_listener_stream_write(vn_http_listener_request* request, const void* data, int64_t length,
                                             int64_t wait_ms) {
  vh_request* r = request_of(request);
  if (r == nullptr || bad_wait(wait_ms)) return -1;
  const vn_http_provider* p = with_feature(vn_http_feature::streamed_reply);
  if (p == nullptr) return kUnsupported;
  return stream_loop(
      r, wait_ms, [&] { return p->stream_write(r, data, length); }, p->stream_socket, p->stream_abort);
}

VN_API int64_t vn_http_listener_stream_finish(vn_http_listener_request* request) {
  vh_request* r = request_of(request);
  if (r == nullptr) return -1;
  const vn_http_provider* p = with_feature(vn_http_feature::streamed_reply);
  return p != nullptr ? p->stream_finish(r) : kUnsupported;
}

VN_API int64_t vn_http_listener_stream_abort(vn_http_listener_request* request) {
  vh_request* r = request_of(request);
  if (r == nullptr) return -1;
  const vn_http_provider* p = with_feature(vn_http_feature::streamed_reply);
  return p != nullptr ? p->stream_abort(r) : kUnsupported;
}

VN_API int64_t vn_http_listener_stream_read(vn_http_listener_request* request, void* buffer, int64_t size,
                                            int64_t wait_ms) {
  vh_request* r = request_of(request);
  if (r == nullptr || bad_wait(wait_ms)) return -1;
  const vn_http_provider* p = with_feature(vn_http_feature::streaming_listener);
  if (p == nullptr) return kUnsupported;
  return stream_loop(
      r, wait_ms, [&] { return p->input_read(r, buffer, size); }, p->input_socket, p->input_abort);
}

VN_API int64_t vn_http_listener_is_websocket(vn_http_listener_request* request) {
  vh_request* r = request_of(request);
  if (r == nullptr) return 0;
  const vn_http_provider* p = vn_http_provider_load();
  return p != nullptr && p->is_websocket != nullptr ? p->is_websocket(r) : 0;
}

VN_API int64_t vn_http_listener_release(vn_http_listener_request* request) {
  vh_request* r = request_of(request);
  const vn_http_provider* p = vn_http_provider_load();
  if (r == nullptr || p == nullptr) return -1;
  if (p->stream_socket != nullptr) closing(p->stream_socket(r));
  if (p->input_socket != nullptr) closing(p->input_socket(r));
  p->request_free(r);
  memset(request, 0, sizeof *request);
  return 0;
}

VN_API int64_t vn_http_listener_close(vn_http_listener* listener) {
  if (listener == nullptr || vn_http_provider_load() == nullptr) return -1;
  int64_t r = vn_handle_remove(&listeners, handle_of(listener), true);
  if (r == kVnHandleUnknown) return -1;
  return r == 0 ? 0 : kBusy;  // already closed, or an accept in progress
}
