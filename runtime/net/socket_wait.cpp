// Readiness waits and deadline I/O: inside a task the fiber parks on the
// reactor and its worker runs other tasks; elsewhere, and for a zero
// timeout anywhere, one poll of the calling thread (never select, which
// fails above descriptor 1023).
#include <climits>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/net_error.h"
#include "platform/poll.h"
#include "platform/socket.h"

namespace {

constexpr int64_t kTimeoutMax = INT_MAX;

bool bad_timeout(int64_t ms) { return ms < -1 || ms > kTimeoutMax; }
bool bad_mask(int64_t mask) { return mask < 1 || mask > 7; }

uint32_t interest_of(int64_t mask) {
  return ((mask & 1) ? uint32_t{VNP_POLL_READ} : 0u) | ((mask & 2) ? uint32_t{VNP_POLL_WRITE} : 0u);
}

// One poll of the calling thread over n descriptors; the count with events,
// 0 at the timeout, -1 on failure or for a closed descriptor.
int64_t poll_here(const int64_t* sockets, int n, int64_t mask, int64_t timeout_ms, int64_t* results) {
  uint32_t local_interest[64], local_revents[64];
  for (int i = 0; i < n; i++) local_interest[i] = interest_of(mask);
  int rc = vnp_poll_once(sockets, local_interest, local_revents, n, timeout_ms);
  if (rc < 0) {
    vnp_sock_set_last_error(VNP_WSAEINVAL);
    return -1;
  }
  int64_t ready = 0;
  for (int i = 0; i < n; i++) {
    if (local_revents[i] & VNP_POLL_INVALID) {
      vnp_sock_set_last_error(VNP_WSAENOTSOCK);
      return -1;
    }
  }
  for (int i = 0; i < n; i++) {
    results[i] = vnp_poll_result(local_interest[i], local_revents[i]);
    ready += results[i] != 0;
  }
  return ready;
}

bool on_fiber() { return vn_thread_ctx()->current_fiber != nullptr; }

}  // namespace

int64_t vn_net_wait_socket(int64_t socket, int64_t mask, int64_t timeout_ms) {
  if (socket == -1 || bad_mask(mask) || bad_timeout(timeout_ms)) return -1;
  int64_t result = 0;
  if (on_fiber() && timeout_ms != 0) {
    int64_t rc = vn_reactor_wait_sockets(&socket, 1, static_cast<uint64_t>(mask & 3), timeout_ms, &result);
    return rc < 0 ? rc : result;
  }
  int64_t rc = poll_here(&socket, 1, mask, timeout_ms, &result);
  return rc <= 0 ? rc : result;
}

namespace {

// The time left until a deadline (tick count, negative: none) in *timeout
// (-1 for none): 0, -2 once it has passed, -1 without a clock.
int64_t time_left(int64_t deadline, int64_t* timeout) {
  *timeout = -1;
  if (deadline < 0) return 0;
  int64_t now = vnp_tick_ms();
  if (now < 0) return -1;
  if (now >= deadline) return -2;
  *timeout = deadline - now > kTimeoutMax ? kTimeoutMax : deadline - now;
  return 0;
}

// vn_net_wait_deadline's answer from a wait's result.
int64_t deadline_answer(int64_t r, int64_t mask) {
  if (r < 0) return r;
  if (r == 0) return -2;
  return (r & mask) != 0 ? 0 : -1;
}

}  // namespace

int64_t vn_net_wait_deadline(int64_t socket, int64_t mask, int64_t deadline) {
  int64_t timeout = -1;
  if (int64_t rc = time_left(deadline, &timeout)) return rc;
  return deadline_answer(vn_net_wait_socket(socket, mask, timeout), mask);
}

int64_t vn_net_io_deadline(int64_t socket, void* buf, int64_t len, int64_t deadline, int send_flag) {
  const int64_t mask = send_flag ? 2 : 1;
  // In a task, a receive on a socket whose data has lately come only after
  // a try would have blocked waits first: the poller tells it when the data
  // is there, and no try fails.  Never with no time left: then it tries once.
  const bool hinted = !send_flag && on_fiber();
  const bool wait_first =
      hinted && (deadline < 0 || deadline > vnp_tick_ms()) && vn_reactor_recv_waits_first(socket);
  bool blocked = false;
  for (bool wait = wait_first;; wait = true) {
    if (vn_task_cancel_requested(vn_thread_ctx()->current_task)) return kCancelledResult;
    if (wait) {
      if (int64_t w = vn_net_wait_deadline(socket, mask, deadline)) return w;
    }
    // Never a call that waits in the kernel, whatever the socket's mode:
    // only the wait above honours the deadline and parks a task.
    int64_t n = send_flag ? vnp_sock_send_now(socket, buf, static_cast<size_t>(len))
                          : vnp_sock_recv_now(socket, buf, static_cast<size_t>(len));
    if (n >= 0) {
      if (hinted) vn_reactor_recv_done(socket, wait_first, blocked, n == len);
      return n;
    }
    if (vnp_sock_last_error() != VNP_WSAEWOULDBLOCK) return -1;
    blocked = true;
  }
}

// ---- Exports ----

namespace {

int64_t ready_io(int64_t socket, void* buf, int64_t len, int64_t timeout_ms, int send_flag) {
  if (socket == -1 || len < 0 || len > kTimeoutMax || (buf == nullptr && len > 0) || bad_timeout(timeout_ms)) return -1;
  if (len == 0) return 0;
  int64_t deadline = -1;
  if (timeout_ms >= 0) {
    int64_t now = vnp_tick_ms();
    if (now < 0) return -1;
    deadline = now + timeout_ms;
  }
  return vn_net_io_deadline(socket, buf, len, deadline, send_flag);
}

}  // namespace

VN_API int64_t vn_net_send_ready(int64_t socket, const void* buf, int64_t len, int64_t timeout_ms) {
  return ready_io(socket, const_cast<void*>(buf), len, timeout_ms, 1);
}

VN_API int64_t vn_net_recv_ready(int64_t socket, void* buf, int64_t len, int64_t timeout_ms) {
  return ready_io(socket, buf, len, timeout_ms, 0);
}

VN_API int64_t vn_net_poll(int64_t socket, int64_t mask, int64_t timeout_ms) {
  if (vn_net_ensure_init() != 0) return -1;
  return vn_net_wait_socket(socket, mask, timeout_ms);
}

VN_API int64_t vn_net_poll_many(const int64_t* sockets, int64_t count, int64_t mask, int64_t timeout_ms,
                                int64_t* results) {
  if (vn_net_ensure_init() != 0) return -1;
  if (count < 0 || count > 64 || ((sockets == nullptr || results == nullptr) && count > 0) || bad_mask(mask) ||
      bad_timeout(timeout_ms))
    return -1;
  for (int64_t i = 0; i < count; i++) results[i] = 0;
  if (count == 0) return 0;
  for (int64_t i = 0; i < count; i++)
    if (sockets[i] == -1) return -1;
  if (on_fiber() && timeout_ms != 0)
    return vn_reactor_wait_sockets(sockets, static_cast<uint64_t>(count), static_cast<uint64_t>(mask & 3), timeout_ms,
                                   results);
  return poll_here(sockets, static_cast<int>(count), mask, timeout_ms, results);
}
