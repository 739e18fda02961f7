// Resolver threads: name lookups, which the system only offers as blocking
// calls, run here for task code, first in first out, on up to two threads.
// A task that gives up on a lookup abandons the request to the thread that
// holds it, which frees it once the lookup ends (or skips the lookup when it
// was abandoned before it began).
#include <cstdlib>
#include <cstring>

#include "core/scheduler.h"

constinit std::atomic<vn_lookup_fn> vn_resolver_lookup{vnp_getaddrinfo};

namespace {
struct resolver_queue {
  vn_resolve_request* head;
  vn_resolve_request* tail;
  int32_t threads;
  vnp_thread thread[2];
  vnp_cond cond;
  int32_t cond_ready;
};
constinit resolver_queue Q{};
}  // namespace

static void* resolver_main(void*) {
  vnp_mutex_lock(&vn_sched_lock);
  for (;;) {
    while (Q.head == nullptr) {
      // Requests still queued at a stop are served first.
      if (vn_sched.stopping.load()) {
        vnp_mutex_unlock(&vn_sched_lock);
        return nullptr;
      }
      vnp_cond_wait(&Q.cond, &vn_sched_lock);
    }
    vn_resolve_request* r = Q.head;
    Q.head = r->next;
    if (Q.head == nullptr) Q.tail = nullptr;
    r->next = nullptr;
    bool abandoned = r->abandoned != 0;
    vnp_mutex_unlock(&vn_sched_lock);

    vnp_addrinfo* result = nullptr;
    int32_t error = 11002;  // an abandoned request is never looked up
    if (!abandoned) error = vn_resolver_lookup.load()(r->host, r->service, &r->hints, &result);

    vnp_mutex_lock(&vn_sched_lock);
    if (r->abandoned) {
      // The requester gave up and will never touch it again: it is ours.
      vnp_mutex_unlock(&vn_sched_lock);
      vnp_freeaddrinfo(result);
      r->result = nullptr;
      vn_resolve_request_free(r);
      vnp_mutex_lock(&vn_sched_lock);
      continue;
    }
    r->result = result;
    r->error = error;
    r->done = 1;
    if (r->waiter != nullptr) vn_reactor_lookup_done_locked(r->waiter);
  }
}

static bool resolvers_start_locked() {
  if (Q.threads > 0) return true;
  if (!Q.cond_ready) {
    vnp_cond_init(&Q.cond);
    Q.cond_ready = 1;
  }
  while (Q.threads < 2 && vnp_thread_start(&Q.thread[Q.threads], resolver_main, nullptr)) Q.threads++;
  return Q.threads > 0;
}

void vn_resolver_stop_locked() {
  if (Q.cond_ready) vnp_cond_broadcast(&Q.cond);
}

void vn_resolver_join() {
  for (int32_t i = 0; i < Q.threads; i++) vnp_thread_join(&Q.thread[i]);
}

bool vn_resolver_enqueue_locked(vn_resolve_request* r, vn_reactor_waiter* w) {
  if (!resolvers_start_locked()) return false;
  r->next = nullptr;
  if (Q.tail != nullptr)
    Q.tail->next = r;
  else
    Q.head = r;
  Q.tail = r;
  r->queued = 1;
  r->waiter = w;
  vnp_cond_signal(&Q.cond);
  return true;
}

void vn_resolve_request_free(vn_resolve_request* r) {
  if (r == nullptr) return;
  vnp_freeaddrinfo(r->result);
  free(r->host);
  free(r);
}

int64_t vn_resolve_in_task(vn_resolve_request* r, vnp_addrinfo** out) {
  *out = nullptr;
  vn_reactor_waiter w{};
  w.request = r;
  w.deadline = -1;
  int64_t rc = vn_reactor_wait(&w);
  vn_sched_lock_ensure();
  vnp_mutex_lock(&vn_sched_lock);
  r->waiter = nullptr;
  if (!r->queued) {
    // Never handed over: still ours.
    vnp_mutex_unlock(&vn_sched_lock);
    vn_resolve_request_free(r);
    return rc < 0 ? rc : -1;
  }
  if (!r->done) {
    r->abandoned = 1;  // the resolver thread frees it; never touched again here
    vnp_mutex_unlock(&vn_sched_lock);
    return rc == -125 ? -125 : -1;
  }
  vnp_mutex_unlock(&vn_sched_lock);
  int64_t error = r->error;
  *out = r->result;
  r->result = nullptr;
  vn_resolve_request_free(r);
  return error;
}
