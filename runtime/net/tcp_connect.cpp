// The timed, cancellable TCP connect that TLS and WebSocket clients share:
// the addresses of a name are tried in turn, each with a share of the time
// that is left, so one unreachable address cannot use up the whole budget.
#include <climits>
#include <cstdio>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/socket.h"

int64_t vn_net_attempt_wait(int64_t timeout_ms, int64_t elapsed_ms, int64_t left) {
  if (timeout_ms < 0) return -1;
  if (elapsed_ms >= timeout_ms) return 0;
  int64_t remaining = timeout_ms - elapsed_ms;
  if (left <= 1) return remaining;
  int64_t share = remaining / left;
  return share > 0 ? share : 1;
}

namespace {

// One connect of a fresh socket: 0 connected, -2 timed out, -125 cancelled,
// -1 failed.  The socket is left in blocking mode.
int64_t attempt(int64_t s, const vnp_addrinfo* ai, int64_t wait_ms) {
  // Blocking only where nothing needs to interrupt it.
  bool plain = wait_ms < 0 && vn_thread_ctx()->current_fiber == nullptr;
  if (!plain && vnp_sock_set_blocking(s, false) != 0) return -1;
  int64_t rc;
  switch (vnp_sock_connect(s, ai)) {
    case 0: rc = 0; break;
    case 1: {
      // Only a connect under way is waited for: Linux reports a socket
      // whose connect never began as writable without an error.
      int64_t r = vn_net_wait_socket(s, 2, wait_ms);
      rc = r == 0 ? -2 : r < 0 ? r : vnp_sock_connected(s) == 0 ? 0 : -1;
      break;
    }
    default: rc = -1;
  }
  if (!plain) vnp_sock_set_blocking(s, true);
  return rc;
}

}  // namespace

int64_t vn_net_tcp_connect_timed(const char* host, int64_t port, int64_t timeout_ms) {
  if (vn_net_ensure_init() != 0) return -1;
  if (host == nullptr || *host == '\0' || port < 1 || port > 65535 || timeout_ms < -1 || timeout_ms > INT_MAX)
    return -1;
  char service[16];
  snprintf(service, sizeof(service), "%lld", static_cast<long long>(port));
  vnp_addrinfo_hints hints{0, 0, VNP_SOCK_STREAM, VNP_IPPROTO_TCP};
  vnp_addrinfo* list = nullptr;
  if (vn_net_getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr) {
    vnp_freeaddrinfo(list);
    return -1;
  }
  const int64_t start = vnp_tick_ms();
  int64_t count = 0;
  for (const vnp_addrinfo* ai = list; ai != nullptr; ai = vnp_addrinfo_next(ai)) count++;

  int64_t result = -1;
  bool timed_out = false;
  int64_t index = 0;
  for (const vnp_addrinfo* ai = list; ai != nullptr; ai = vnp_addrinfo_next(ai), index++) {
    int64_t s = vnp_sock_open_for(ai);
    if (s < 0) continue;
    int64_t rc = attempt(s, ai, vn_net_attempt_wait(timeout_ms, vnp_tick_ms() - start, count - index));
    if (rc == 0 && timeout_ms > 0 && vnp_sock_set_timeouts(s, timeout_ms) != 0) {
      vn_net_close_socket(s);
      break;
    }
    if (rc == 0) {
      result = s;
      break;
    }
    vn_net_close_socket(s);
    if (rc == kCancelledResult) {
      result = rc;
      break;
    }
    timed_out = timed_out || rc == -2;
  }
  vnp_freeaddrinfo(list);
  if (result == -1 && timed_out) return -2;
  return result;
}

VN_API int64_t vn_net_tcp_connect(const char* host, int64_t port, int64_t timeout_ms) {
  return vn_net_tcp_connect_timed(host, port, timeout_ms);
}
