// The transfer driver: runs libcurl multi handles to completion.  Inside a
// task it works by socket actions and parks the fiber on the reactor on
// exactly the sockets libcurl asks to watch, with libcurl's timer as the
// deadline, so a worker never blocks in libcurl; on a plain thread libcurl
// blocks the thread itself.
#include <cstring>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/clock.h"

namespace {

bool on_fiber() { return vn_thread_ctx()->current_fiber != nullptr; }

bool cancelled() { return vn_task_cancel_requested(vn_thread_ctx()->current_task); }

int64_t find_socket(const vn_curl_socket_set* set, int64_t socket) {
  for (int64_t i = 0; i < set->count; i++)
    if (set->sockets[i] == socket) return i;
  return -1;
}

// One timeout action: 0, or -1 when libcurl fails it.
int timeout_action(const vn_curl_api* api, void* multi, int* running) {
  return api->curl_multi_socket_action(multi, kCurlSocketTimeout, 0, running) == 0 ? 0 : -1;
}

}  // namespace

int vn_curl_socket_callback(void* /*easy*/, int socket, int what, void* data, void* /*socket_data*/) {
  auto* set = static_cast<vn_curl_socket_set*>(data);
  int64_t i = find_socket(set, socket);
  if (what != kCurlPollNone && what != kCurlPollRemove) {
    if (i < 0) {
      if (set->count == kCurlSocketMax) return -1;
      i = set->count++;
    }
    set->sockets[i] = socket;
    set->wanted[i] = what;
    return 0;
  }
  if (i >= 0) {
    set->count--;
    set->sockets[i] = set->sockets[set->count];
    set->wanted[i] = set->wanted[set->count];
  }
  // libcurl closes the socket after this (or keeps it idle unwatched): the
  // reactor watches a socket until told, and a number libcurl reuses for a
  // new connection must be watched afresh.
  if (what == kCurlPollRemove) vn_reactor_socket_closing(socket);
  return 0;
}

void vn_curl_socket_set_release(vn_curl_socket_set* set) {
  for (int64_t i = 0; i < set->count; i++) vn_reactor_socket_closing(set->sockets[i]);
  set->count = 0;
}

int vn_curl_timer_callback(void* /*multi*/, long timeout_ms, void* data) {
  auto* set = static_cast<vn_curl_socket_set*>(data);
  set->deadline = timeout_ms < 0 ? -1 : vnp_tick_ms() + timeout_ms;
  return 0;
}

int vn_curl_multi_install_callbacks(const vn_curl_api* api, void* multi, vn_curl_socket_set* set) {
  set->deadline = -1;
  using socket_fn = int (*)(void*, int, int, void*, void*);
  using timer_fn = int (*)(void*, long, void*);
  return api->curl_multi_setopt(multi, kCurlMultiOptSocketData, set) != 0 ||
                 api->curl_multi_setopt(multi, kCurlMultiOptTimerData, set) != 0 ||
                 api->curl_multi_setopt(multi, kCurlMultiOptSocketFunction,
                                        static_cast<socket_fn>(&vn_curl_socket_callback)) != 0 ||
                 api->curl_multi_setopt(multi, kCurlMultiOptTimerFunction,
                                        static_cast<timer_fn>(&vn_curl_timer_callback)) != 0
             ? 1
             : 0;
}

int64_t vn_curl_multi_run_parked(const vn_curl_api* api, void* multi, vn_curl_socket_set* set) {
  int running = 0;
  if (timeout_action(api, multi, &running) != 0) return -1;
  while (running > 0) {
    if (cancelled()) return kCancelledResult;
    int64_t now = vnp_tick_ms();
    if (set->count == 0 && set->deadline == -1) return -1;  // nothing could ever wake it
    if (set->deadline != -1 && now >= set->deadline) {
      if (timeout_action(api, multi, &running) != 0) return -1;
      continue;
    }
    // The set changes under the actions below: wait on a copy.
    int64_t sockets[kCurlSocketMax], results[kCurlSocketMax] = {};
    uint64_t wanted[kCurlSocketMax];
    const int64_t n = set->count;
    memcpy(sockets, set->sockets, sizeof(int64_t) * static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++) wanted[i] = static_cast<uint64_t>(set->wanted[i]);
    vn_reactor_waiter w{};
    w.sockets = sockets;
    w.socket_flags = wanted;
    w.socket_results = results;
    w.socket_count = static_cast<uint64_t>(n);
    w.deadline = set->deadline;
    int64_t rc = vn_reactor_wait(&w);
    if (rc < 0) return rc;
    for (int64_t i = 0; i < n && running > 0; i++) {
      if (results[i] <= 0) continue;
      int64_t at = find_socket(set, sockets[i]);
      if (at < 0) continue;  // libcurl dropped it meanwhile
      // The reactor's 1, 2 and 4 are libcurl's CURL_CSELECT_IN, _OUT and _ERR.
      int mask = static_cast<int>((set->wanted[at] | VN_READY_ERROR) & results[i]);
      if (mask != 0 && api->curl_multi_socket_action(multi, static_cast<int>(sockets[i]), mask, &running) != 0)
        return -1;
    }
  }
  return 0;
}

int64_t vn_curl_multi_run(vn_curl_driver* d) {
  if (on_fiber()) return vn_curl_multi_run_parked(d->api, d->multi, &d->set);
  for (;;) {
    int running = 0;
    if (d->api->curl_multi_perform(d->multi, &running) != 0) return -1;
    if (running == 0) return 0;
    if (d->api->curl_multi_poll(d->multi, nullptr, 0, 1000, nullptr) != 0) return -1;
  }
}

void vn_curl_multi_collect(vn_curl_driver* d, vn_http_transfer* transfers, int64_t count, int64_t run_result) {
  // A transfer that libcurl never reports as done has failed.
  for (int64_t i = 0; i < count; i++) transfers[i].result = static_cast<int32_t>(run_result != 0 ? run_result : -1);
  vn_curl_message m;
  while (vn_curl_next_message(d->api, d->multi, &m)) {
    if (!m.done) continue;
    for (int64_t i = 0; i < count; i++) {
      if (transfers[i].added && transfers[i].easy == m.easy) {
        transfers[i].result = m.result;
        break;
      }
    }
  }
  vn_curl_socket_set_release(&d->set);
  for (int64_t i = 0; i < count; i++)
    if (transfers[i].added) d->api->curl_multi_remove_handle(d->multi, transfers[i].easy);
}
