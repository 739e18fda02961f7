// TLS client sessions: the engine's ciphertext moved over a non-blocking
// socket, with the session's deadline, the task's cancel flag and a
// per-task last outcome.  Ciphertext is taken in one socket read of at
// most a record's size whenever the engine asks for more, so nothing grows
// with what the peer sends.
#include <climits>
#include <new>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/crypto.h"
#include "platform/socket.h"
#include "platform/tls_client.h"

struct vn_tls_session {
  int64_t socket;
  vnp_tls_client* engine;
  int64_t timeout_ms;  // for the handshake and for each send or receive; 0 none
  int32_t failed;      // after a failed send or decryption every later call fails
};

namespace {

// A full record with its header and the largest expansion.
constexpr size_t kRecordMax = 16384 + 2048;
constexpr int64_t kChunk = 16384;

// The absolute deadline of a timeout (0: none, -1); false without a clock.
bool deadline_after(int64_t timeout_ms, int64_t* deadline) {
  *deadline = -1;
  if (timeout_ms == 0) return true;
  int64_t now = vnp_tick_ms();
  *deadline = now + timeout_ms;
  return now >= 0;
}

// Sends all ciphertext the engine holds: 0, or the failure (-1, -2, -125).
int64_t flush(vn_tls_session* s, int64_t deadline) {
  char buf[kRecordMax];
  for (;;) {
    size_t n = vnp_tls_client_drain(s->engine, buf, sizeof(buf));
    if (n == 0) return 0;
    for (size_t off = 0; off < n;) {
      int64_t r = vn_net_io_deadline(s->socket, buf + off, static_cast<int64_t>(n - off), deadline, 1);
      if (r <= 0) return r == 0 ? -1 : r;
      off += static_cast<size_t>(r);
    }
  }
}

// Takes in what the peer has sent: 0, or the failure (-1 also when the
// peer closed the connection, -2, -125).
int64_t fill(vn_tls_session* s, int64_t deadline) {
  char buf[kChunk];
  int64_t r = vn_net_io_deadline(s->socket, buf, sizeof(buf), deadline, 0);
  if (r <= 0) return r == 0 ? -1 : r;
  return vnp_tls_client_feed(s->engine, buf, static_cast<size_t>(r)) ? 0 : -1;
}

int64_t handshake(vn_tls_session* s) {
  int64_t* slot = vn_tls_last_error_slot();
  int64_t deadline;
  if (!deadline_after(s->timeout_ms, &deadline)) return *slot = -1;
  for (;;) {
    int64_t status = VN_TLS_E_INTERNAL_ERROR;
    int64_t step = vnp_tls_client_handshake(s->engine, &status);
    // Also after a failure: the alert tells the server why.
    int64_t sent = flush(s, deadline);
    if (step == VNP_TLS_FAILED) return *slot = status;
    if (sent != 0) return *slot = sent;
    if (step == VNP_TLS_DONE) return 0;
    int64_t got = fill(s, deadline);
    if (got != 0) return *slot = got;
  }
}

bool pin_matches(vn_tls_session* s, const vn_tls_policy* policy) {
  if (!policy->pin_enabled) return true;
  uint8_t leaf[32];
  return vnp_tls_client_leaf_sha256(s->engine, leaf) && vnp_equal_constant_time(leaf, policy->pin, sizeof(leaf));
}

void destroy_session(void* s) { vn_tls_session_free(static_cast<vn_tls_session*>(s)); }

// The program's sessions: a number that names none gives -1.
constinit vn_handle_table sessions{kVnHandleTagTlsSession, destroy_session};


int64_t decrypt_read(vn_tls_session* s, void* buf, int64_t cap, int64_t deadline) {
  int64_t* slot = vn_tls_last_error_slot();
  while (!s->failed) {
    int64_t status = VN_TLS_E_INTERNAL_ERROR;
    int64_t r = vnp_tls_client_read(s->engine, buf, static_cast<size_t>(cap), &status);
    // Reading may have produced records of its own (a key update's answer).
    int64_t sent = flush(s, deadline);
    if (sent != 0) {
      s->failed = 1;
      *slot = sent;
      return -1;
    }
    if (r > 0) return r;
    if (r == VNP_TLS_CLOSED) return 0;
    if (r == VNP_TLS_FAILED) {
      s->failed = 1;
      *slot = status;
      return -1;
    }
    // A deadline or a cancellation here leaves the session as it was.
    int64_t got = fill(s, deadline);
    if (got != 0) {
      *slot = got;
      return -1;
    }
  }
  return -1;
}

int64_t io_with(vn_tls_session* s, void* data, int64_t len, int write, int64_t deadline) {
  if (s->failed) return -1;
  int64_t r = write ? vn_tls_encrypt_send(s, data, len, deadline) : decrypt_read(s, data, len, deadline);
  if (r < 0) return -1;
  *vn_tls_last_error_slot() = 0;
  return r;
}

bool bad_io(void* data, int64_t len) { return data == nullptr || len < 0 || len > INT_MAX; }

}  // namespace

int64_t* vn_tls_last_error_slot() {
  vn_thread_context* ctx = vn_thread_ctx();
  return ctx->current_task ? &ctx->current_task->last_error : &ctx->last_error;
}

vn_tls_session* vn_tls_session_start(int64_t socket, const char* host, const vn_tls_policy* policy) {
  auto* s = new (std::nothrow) vn_tls_session{socket, nullptr, policy->handshake_timeout_ms, 0};
  if (!s || vnp_sock_set_blocking(socket, false) != 0 || !(s->engine = vnp_tls_client_new(host, policy->min_version))) {
    *vn_tls_last_error_slot() = -1;
    if (!s) vn_net_close_socket(socket);
    vn_tls_session_free(s);
    return nullptr;
  }
  if (handshake(s) != 0 || !pin_matches(s, policy)) {
    vn_tls_session_free(s);
    return nullptr;
  }
  return s;
}

vn_tls_session* vn_tls_session_open(const char* host, int64_t port, const vn_tls_policy* policy) {
  int64_t timeout = policy->handshake_timeout_ms;
  int64_t socket = vn_net_tcp_connect_timed(host, port, timeout == 0 ? -1 : timeout);
  if (socket < 0) {
    *vn_tls_last_error_slot() = socket;
    return nullptr;
  }
  return vn_tls_session_start(socket, host, policy);
}

void vn_tls_session_free(vn_tls_session* s) {
  if (!s) return;
  // No close notification: the Part's sessions end with the socket.
  vnp_tls_client_free(s->engine);
  if (s->socket != -1) vn_net_close_socket(s->socket);
  delete s;
}

int64_t vn_tls_encrypt_send(vn_tls_session* s, const void* data, int64_t len, int64_t deadline) {
  int64_t* slot = vn_tls_last_error_slot();
  const char* p = static_cast<const char*>(data);
  for (int64_t off = 0; off < len && !s->failed;) {
    int64_t status = VN_TLS_E_INTERNAL_ERROR;
    int64_t chunk = len - off < kChunk ? len - off : kChunk;
    int64_t r = vnp_tls_client_write(s->engine, p + off, static_cast<size_t>(chunk), &status);
    if (r == VNP_TLS_WANT_READ) {
      int64_t got = fill(s, deadline);
      if (got == 0) continue;
      *slot = got;
      return -1;
    }
    int64_t sent = r > 0 ? flush(s, deadline) : 0;
    if (r <= 0 || sent != 0) {
      // Part of a record may be on the wire: the stream cannot go on.
      s->failed = 1;
      *slot = r <= 0 ? status : sent;
      return -1;
    }
    off += r;
  }
  return s->failed ? -1 : len;
}

int64_t vn_tls_session_handle(vn_tls_session* s) {
  if (s == nullptr) return 0;
  int64_t handle = vn_handle_add(&sessions, s);
  if (handle == 0) vn_tls_session_free(s);
  return handle;
}

int64_t vn_tls_io_deadline(int64_t handle, void* data, int64_t len, int write, int64_t deadline) {
  int64_t* slot = vn_tls_last_error_slot();
  *slot = -1;
  if (bad_io(data, len)) return -1;
  vn_handle_use<vn_tls_session> s(&sessions, handle);
  if (!s) return -1;
  if (len == 0) return *slot = 0;
  return io_with(s.get(), data, len, write, deadline);
}

int64_t vn_tls_io(int64_t handle, void* data, int64_t len, int write) {
  int64_t* slot = vn_tls_last_error_slot();
  *slot = -1;
  if (bad_io(data, len)) return -1;
  vn_handle_use<vn_tls_session> s(&sessions, handle);
  int64_t deadline;
  if (!s || !deadline_after(s->timeout_ms, &deadline)) return -1;
  if (len == 0) return *slot = 0;
  return io_with(s.get(), data, len, write, deadline);
}

// ---- Exports ----

namespace {

int64_t connect_with(const char* host, int64_t port, const vn_tls_policy* policy) {
  int64_t* slot = vn_tls_last_error_slot();
  *slot = -1;
  if (host == nullptr || *host == '\0' || port < 1 || port > 65535) return -1;
  int64_t handle = vn_tls_session_handle(vn_tls_session_open(host, port, policy));
  if (handle == 0) return -1;
  *vn_tls_last_error_slot() = 0;
  return handle;
}

}  // namespace

VN_API int64_t vn_tls_connect(const char* host, int64_t port) {
  vn_tls_policy policy = vn_tls_policy_copy();
  return connect_with(host, port, &policy);
}

VN_API int64_t vn_tls_connect_timeout(const char* host, int64_t port, int64_t timeout_ms) {
  if (timeout_ms < 1 || timeout_ms > INT_MAX) {
    *vn_tls_last_error_slot() = -1;
    return -1;
  }
  vn_tls_policy policy = vn_tls_policy_copy();
  if (policy.handshake_timeout_ms == 0 || policy.handshake_timeout_ms > timeout_ms)
    policy.handshake_timeout_ms = timeout_ms;
  return connect_with(host, port, &policy);
}

VN_API int64_t vn_tls_connect_ex(const char* host, int64_t port, int64_t min_version, int64_t timeout_ms,
                                 const char* pin_hex) {
  vn_tls_policy policy{};
  bool pinned = pin_hex != nullptr && *pin_hex != '\0';
  if ((min_version != 0 && min_version != 12 && min_version != 13) || timeout_ms < 0 || timeout_ms > INT_MAX ||
      (pinned && !vn_tls_pin_decode(pin_hex, policy.pin))) {
    *vn_tls_last_error_slot() = -1;
    return -1;
  }
  policy.min_version = static_cast<int32_t>(min_version);
  policy.handshake_timeout_ms = timeout_ms;
  policy.pin_enabled = pinned ? 1 : 0;
  return connect_with(host, port, &policy);
}

VN_API int64_t vn_tls_send(int64_t session, const void* data, int64_t len) {
  return vn_tls_io(session, const_cast<void*>(data), len, 1);
}

VN_API int64_t vn_tls_recv(int64_t session, void* buf, int64_t capacity) {
  return vn_tls_io(session, buf, capacity, 0);
}

VN_API int64_t vn_tls_close(int64_t session) {
  // A call still working on the session frees it when it returns.
  int64_t r = vn_handle_remove(&sessions, session, false) == 0 ? 0 : -1;
  *vn_tls_last_error_slot() = r;
  return r;
}

VN_API int64_t vn_tls_last_error() { return *vn_tls_last_error_slot(); }
