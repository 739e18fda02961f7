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

vn_resolve_request* request_of(vn_work_link* l) { return reinterpret_cast<vn_resolve_request*>(l); }

int32_t two_threads() { return 2; }

// Under vn_reactor_lock, which it drops for the lookup itself.
void look_up(vn_work_link* item) {
  vn_resolve_request* r = request_of(item);
  bool abandoned = r->abandoned != 0;
  vnp_mutex_unlock(&vn_reactor_lock);

  vnp_addrinfo* result = nullptr;
  int32_t error = 11002;  // an abandoned request is never looked up
  if (!abandoned) error = vn_resolver_lookup.load()(r->host, r->service, &r->hints, &result);

  vnp_mutex_lock(&vn_reactor_lock);
  if (r->abandoned) {
    // The requester gave up and will never touch it again: it is ours.
    vnp_mutex_unlock(&vn_reactor_lock);
    vnp_freeaddrinfo(result);
    r->result = nullptr;
    vn_resolve_request_free(r);
    vnp_mutex_lock(&vn_reactor_lock);
    return;
  }
  r->result = result;
  r->error = error;
  r->done = 1;
  if (r->waiter != nullptr) vn_reactor_lookup_done_locked(r->waiter);
}

constexpr vn_work_policy kPolicy{two_threads, nullptr, look_up};

constinit vn_work_queue Q{.lock = &vn_reactor_lock, .policy = &kPolicy};

}  // namespace

void vn_resolver_stop() {
  vnp_mutex_lock(&vn_reactor_lock);
  vn_work_stop_locked(&Q);
  vnp_mutex_unlock(&vn_reactor_lock);
}

void vn_resolver_join() { vn_work_join(&Q); }

bool vn_resolver_enqueue_locked(vn_resolve_request* r, vn_reactor_waiter* w) {
  if (!vn_work_push_locked(&Q, &r->link)) return false;
  r->queued = 1;
  r->waiter = w;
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
  vnp_mutex_lock(&vn_reactor_lock);
  r->waiter = nullptr;
  if (!r->queued) {
    // Never handed over: still ours.
    vnp_mutex_unlock(&vn_reactor_lock);
    vn_resolve_request_free(r);
    return rc < 0 ? rc : -1;
  }
  if (!r->done) {
    r->abandoned = 1;  // the resolver thread frees it; never touched again here
    vnp_mutex_unlock(&vn_reactor_lock);
    return rc == kCancelledResult ? kCancelledResult : 11002;
  }
  vnp_mutex_unlock(&vn_reactor_lock);
  if (rc < 0) {
    // Done, but the wait was cancelled first: the answer came too late.
    vn_resolve_request_free(r);
    return rc;
  }
  int64_t error = r->error;
  *out = r->result;
  r->result = nullptr;
  vn_resolve_request_free(r);
  return error;
}
