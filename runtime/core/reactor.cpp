// The I/O reactor: parks task fibers until their sockets are ready, an
// awaited task or lookup is done, a deadline passes or the task is
// cancelled, and hands each one back to the worker that parked it.
//
// A wait ends by whichever of these comes first, found by whoever sees it:
// the reactor thread for ready sockets, the owning worker for a deadline
// (scheduler_timers.cpp), the completing task, the resolver thread, the
// canceller or the socket's close.  Whoever claims the wait (one atomic
// exchange) gives it its result, cancellation first, takes it off every list
// it is on and makes its fiber ready; everyone else leaves it alone.  So a
// sleep, a timed wait or a lookup never involves the reactor thread, and
// nothing wakes that thread but a stop.
//
// Sockets are watched through the platform's poller: the waiting fiber
// registers its sockets itself and they are dropped when their last waiter
// leaves, so a poll round costs the same with ten or ten thousand idle
// parked sockets.  A waiter that joins while the thread polls is judged only
// by a later round's events, never by an older result.
#include <cstdlib>
#include <cstring>

#include "core/scheduler.h"
#include "platform/clock.h"
#include "platform/poll.h"

// One socket of one waiter, linked into that socket's entry.
struct vn_reactor_slot {
  vn_reactor_waiter* waiter;
  vn_reactor_slot* next;
};

constinit vnp_mutex vn_reactor_lock{};

namespace {

struct fd_entry {
  vn_reactor_slot* slots;
  uint32_t interest;
  uint32_t revents;
  uint64_t round;  // the poll round whose events `revents` holds
};

// Under vn_reactor_lock.
struct reactor_state {
  int32_t running;
  vnp_poller poller;
  vnp_thread thread;
  fd_entry** fds;  // indexed by descriptor
  int64_t fds_cap;
  uint64_t round;  // the poll in progress, or the last one
};

constinit reactor_state R{};

// Descriptors above this are not ours to index; they count as invalid.
constexpr int64_t kMaxFd = int64_t{1} << 24;

// ---- Descriptors ----

fd_entry* fd_find(int64_t fd) { return fd >= 0 && fd < R.fds_cap ? R.fds[fd] : nullptr; }

uint32_t wanted(const vn_reactor_waiter* w, uint64_t i) {
  uint64_t f = w->socket_flags != nullptr ? w->socket_flags[i] : w->flags;
  uint32_t interest = 0;
  if (f & VN_WAIT_READ) interest |= VNP_POLL_READ;
  if (f & VN_WAIT_WRITE) interest |= VNP_POLL_WRITE;
  return interest;
}

uint32_t slot_interest(const vn_reactor_slot* s) {
  const vn_reactor_waiter* w = s->waiter;
  return wanted(w, static_cast<uint64_t>(s - w->slots));
}

// Recomputes what the poller watches on fd; drops the entry without slots.
void fd_refresh(int64_t fd) {
  fd_entry* e = R.fds[fd];
  if (e->slots == nullptr) {
    vnp_poller_watch(&R.poller, fd, 0, false);
    free(e);
    R.fds[fd] = nullptr;
    return;
  }
  uint32_t interest = 0;
  for (vn_reactor_slot* s = e->slots; s != nullptr; s = s->next) interest |= slot_interest(s);
  if (interest != e->interest) {
    e->interest = interest;
    vnp_poller_watch(&R.poller, fd, interest, false);
  }
}

// Links slot i of w into its descriptor's entry; false for an invalid socket.
bool fd_attach(vn_reactor_waiter* w, uint64_t i) {
  int64_t fd = w->sockets[i];
  if (fd < 0 || fd >= kMaxFd) return false;
  if (fd >= R.fds_cap) {
    int64_t cap = R.fds_cap == 0 ? 1024 : R.fds_cap;
    while (cap <= fd) cap *= 2;
    auto* nf = static_cast<fd_entry**>(realloc(R.fds, sizeof(fd_entry*) * static_cast<size_t>(cap)));
    if (nf == nullptr) return false;
    std::memset(nf + R.fds_cap, 0, sizeof(fd_entry*) * static_cast<size_t>(cap - R.fds_cap));
    R.fds = nf;
    R.fds_cap = cap;
  }
  vn_reactor_slot* s = &w->slots[i];
  s->waiter = w;
  fd_entry* e = R.fds[fd];
  if (e == nullptr) {
    e = static_cast<fd_entry*>(calloc(1, sizeof(fd_entry)));
    if (e == nullptr) return false;
    e->interest = wanted(w, i);
    if (vnp_poller_watch(&R.poller, fd, e->interest, true) != 0) {
      free(e);
      return false;
    }
    R.fds[fd] = e;
  }
  s->next = e->slots;
  e->slots = s;
  uint32_t interest = e->interest | wanted(w, i);
  if (interest != e->interest) {
    e->interest = interest;
    vnp_poller_watch(&R.poller, fd, interest, false);
  }
  return true;
}

void fd_detach_all(vn_reactor_waiter* w) {
  if (w->slots == nullptr) return;
  for (uint64_t i = 0; i < w->socket_count; i++) {
    vn_reactor_slot* s = &w->slots[i];
    if (s->waiter == nullptr) continue;  // never attached
    int64_t fd = w->sockets[i];
    fd_entry* e = fd_find(fd);
    if (e == nullptr) continue;
    for (vn_reactor_slot** p = &e->slots; *p != nullptr; p = &(*p)->next) {
      if (*p == s) {
        *p = s->next;
        break;
      }
    }
    s->waiter = nullptr;
    fd_refresh(fd);
  }
  free(w->slots);
  w->slots = nullptr;
}

// ---- Ending a wait ----

bool claim(vn_reactor_waiter* w) {
  int32_t expected = 0;
  return w->claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

bool claimed(const vn_reactor_waiter* w) { return w->claimed.load(std::memory_order_acquire) != 0; }

bool owner_cancelled(const vn_reactor_waiter* w) {
  return w->owner != nullptr && __atomic_load_n(&w->owner->cancel_requested, __ATOMIC_ACQUIRE) != 0;
}

// A timed wait for a task reports its cancellation as -1; every other wait -125.
int64_t cancelled_result(const vn_reactor_waiter* w) { return w->task != nullptr ? -1 : kCancelledResult; }

// What a claimed wait may still be linked in, and what its claimer has
// already taken care of.
enum : uint32_t {
  HELD_REACTOR = 1,     // the caller holds vn_reactor_lock
  TASK_LIST_TAKEN = 2,  // the awaited task's list was taken off it
  WORKER_UNLINKED = 4,  // already off its worker's deadlines and its task's parked slot
};

void unlink_from_worker(vn_reactor_waiter* w) {
  vn_worker* wk = w->fiber->worker;
  vnp_spin_lock(&wk->wait_lock);
  vn_timers_remove(wk, w);
  if (w->owner != nullptr && w->owner->parked == w) w->owner->parked = nullptr;
  vnp_spin_unlock(&wk->wait_lock);
}

void unlink_from_task(vn_reactor_waiter* w) {
  vn_task* t = w->task;
  vnp_mutex_lock(&t->lock);
  for (vn_reactor_waiter** p = &t->awaited_by; *p != nullptr; p = &(*p)->task_next) {
    if (*p == w) {
      *p = w->task_next;
      break;
    }
  }
  vnp_mutex_unlock(&t->lock);
}

void unlink_from_reactor_locked(vn_reactor_waiter* w) {
  fd_detach_all(w);
  if (w->request != nullptr && w->request->waiter == w) w->request->waiter = nullptr;
}

// Takes a claimed wait off everything it may be linked in; its fiber may be
// made ready once this returns (the record lives on the fiber's stack).
void unlink_claimed(vn_reactor_waiter* w, uint32_t done) {
  if (!(done & WORKER_UNLINKED)) unlink_from_worker(w);
  if (w->task != nullptr && w->socket_count == 0 && !(done & TASK_LIST_TAKEN)) unlink_from_task(w);
  if (w->socket_count > 0 || w->request != nullptr) {
    if (done & HELD_REACTOR) {
      unlink_from_reactor_locked(w);
    } else {
      vnp_mutex_lock(&vn_reactor_lock);
      unlink_from_reactor_locked(w);
      vnp_mutex_unlock(&vn_reactor_lock);
    }
  }
}

// One socket's result from the events reported on it.
int64_t socket_result(uint32_t want, uint32_t ev) {
  int64_t r = 0;
  if ((want & VNP_POLL_READ) && (ev & (VNP_POLL_READ | VNP_POLL_HUP))) r |= VN_READY_READ;
  if ((want & VNP_POLL_WRITE) && (ev & VNP_POLL_WRITE)) r |= VN_READY_WRITE;
  if ((ev & VNP_POLL_ERROR) || ((ev & VNP_POLL_HUP) && !(r & VN_READY_READ))) r |= VN_READY_ERROR;
  return r;
}

// The result of a wait whose deadline has passed.  A waiter with sockets gets
// one look at them first: its deadline may be up before the poller ever
// reported on them (a time-out of 0, or a deadline already past), and a
// socket that was ready all along is no time-out.
int64_t deadline_result(vn_reactor_waiter* w) {
  if (w->socket_count == 0) {
    if (w->task != nullptr) return vn_task_done(w->task) ? 1 : 0;
    return 0;
  }
  if (w->socket_count > (uint64_t{1} << 28)) return 0;
  int n = static_cast<int>(w->socket_count);
  uint32_t local_interest[16], local_revents[16];
  uint32_t* interest = n <= 16 ? local_interest : static_cast<uint32_t*>(malloc(sizeof(uint32_t) * 2 * n));
  if (interest == nullptr) return 0;
  uint32_t* revents = n <= 16 ? local_revents : interest + n;
  for (int i = 0; i < n; i++) interest[i] = wanted(w, static_cast<uint64_t>(i));
  int64_t result = 0;
  if (vnp_poll_once(w->sockets, interest, revents, n, 0) > 0) {
    bool invalid = false;
    for (int i = 0; i < n; i++) invalid |= (revents[i] & VNP_POLL_INVALID) != 0;
    if (invalid) {
      result = -1;  // closed behind our back; the per-socket results stay as they were
    } else {
      for (int i = 0; i < n; i++) result += socket_result(interest[i], revents[i]) != 0;
      if (result > 0)
        for (int i = 0; i < n; i++) w->socket_results[i] = socket_result(interest[i], revents[i]);
    }
  }
  if (interest != local_interest) free(interest);
  return result;
}

// Links the fiber of a claimed, unlinked wait onto a list for
// vn_fiber_make_ready_list.
void collect(vn_fiber_context** ready, vn_reactor_waiter* w) {
  vn_fiber_context* f = w->fiber;
  f->next = *ready;
  *ready = f;
}

// ---- The reactor thread ----

// Judges a waiter by this round's events on every socket of it; true when
// claimed and ended (under vn_reactor_lock).
bool judge_sockets_locked(vn_reactor_waiter* w) {
  int64_t ready = 0;
  for (uint64_t i = 0; i < w->socket_count; i++) {
    fd_entry* e = fd_find(w->sockets[i]);
    uint32_t ev = e != nullptr && e->round == R.round ? e->revents : 0;
    ready += socket_result(wanted(w, i), ev) != 0;
  }
  if (ready == 0 || !claim(w)) return false;
  if (owner_cancelled(w)) {
    w->result = kCancelledResult;  // cancellation first; the per-socket results stay as they were
  } else {
    for (uint64_t i = 0; i < w->socket_count; i++) {
      fd_entry* e = fd_find(w->sockets[i]);
      w->socket_results[i] = socket_result(wanted(w, i), e != nullptr && e->round == R.round ? e->revents : 0);
    }
    w->result = ready;
  }
  return true;
}

// A failed poll ends every registered wait with -1 (cancellation still first).
vn_fiber_context* fail_all_locked() {
  vn_reactor_waiter* mine = nullptr;
  for (int64_t fd = 0; fd < R.fds_cap; fd++) {
    for (vn_reactor_slot* s = R.fds[fd] != nullptr ? R.fds[fd]->slots : nullptr; s != nullptr; s = s->next) {
      vn_reactor_waiter* w = s->waiter;
      if (!claim(w)) continue;
      w->result = owner_cancelled(w) ? kCancelledResult : -1;
      w->next = mine;
      mine = w;
    }
  }
  vn_fiber_context* ready = nullptr;
  while (mine != nullptr) {
    vn_reactor_waiter* w = mine;
    mine = w->next;
    unlink_claimed(w, HELD_REACTOR);
    collect(&ready, w);
  }
  return ready;
}

void* reactor_main(void*) {
  vnp_poll_event events[256];
  vnp_mutex_lock(&vn_reactor_lock);
  for (;;) {
    if (vn_sched.stopping.load()) break;
    // Waiters that join from now on are judged by the next round only.
    const uint64_t round = ++R.round;
    vnp_mutex_unlock(&vn_reactor_lock);
    int n = vnp_poller_wait(&R.poller, events, 256, -1);
    vnp_mutex_lock(&vn_reactor_lock);
    if (n == -2) continue;
    vn_fiber_context* ready = nullptr;
    if (n < 0) {
      ready = fail_all_locked();
    } else {
      vn_reactor_waiter* touched = nullptr;
      for (int i = 0; i < n; i++) {
        if (events[i].fd < 0) {
          vnp_poller_drain(&R.poller);
          continue;
        }
        fd_entry* e = fd_find(events[i].fd);
        if (e == nullptr) continue;
        e->revents = events[i].events;
        e->round = round;
        for (vn_reactor_slot* s = e->slots; s != nullptr; s = s->next) {
          vn_reactor_waiter* w = s->waiter;
          if (w->touched_round == round || w->join_round >= round) continue;
          w->touched_round = round;
          w->touched_next = touched;
          touched = w;
        }
      }
      // Judged after the scan: ending a wait unlinks its slots.
      while (touched != nullptr) {
        vn_reactor_waiter* w = touched;
        touched = w->touched_next;
        if (!judge_sockets_locked(w)) continue;
        unlink_claimed(w, HELD_REACTOR);
        collect(&ready, w);
      }
    }
    vnp_mutex_unlock(&vn_reactor_lock);
    vn_fiber_make_ready_list(ready);
    vnp_mutex_lock(&vn_reactor_lock);
  }
  vnp_mutex_unlock(&vn_reactor_lock);
  return nullptr;
}

bool start_locked() {
  if (R.running) return true;
  if (!vnp_poller_open(&R.poller)) return false;
  if (!vnp_thread_start(&R.thread, reactor_main, nullptr)) {
    vnp_poller_close(&R.poller);
    return false;
  }
  R.running = 1;
  return true;
}

// Registers the waiter's sockets (under vn_reactor_lock); false when the
// reactor cannot start or a socket is invalid (slots registered so far
// stay, for the caller to take off).
bool attach_locked(vn_reactor_waiter* w) {
  if (!start_locked()) return false;
  w->join_round = R.round;
  w->slots = static_cast<vn_reactor_slot*>(calloc(w->socket_count, sizeof(vn_reactor_slot)));
  if (w->slots == nullptr) return false;
  for (uint64_t i = 0; i < w->socket_count; i++) {
    if (!fd_attach(w, i)) {
      w->join_round = UINT64_MAX;  // never judged by events: it ends with -1
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Interface ----

int64_t vn_reactor_wait(vn_reactor_waiter* w) {
  vn_thread_context* ctx = vn_thread_ctx();
  vn_fiber_context* f = ctx->current_fiber;
  if (f == nullptr) return -1;
  if (w->socket_count > 0 && (w->sockets == nullptr || w->socket_results == nullptr)) return -1;
  w->fiber = f;
  w->owner = ctx->current_task;
  w->first_poll_index = w->socket_count > 0 ? 1 : -1;
  w->result = 0;
  w->claimed.store(0, std::memory_order_relaxed);
  w->slots = nullptr;
  w->task_next = nullptr;
  w->heap_index = -1;
  w->join_round = 0;
  w->touched_round = 0;
  vn_worker* wk = f->worker;

  // Linked everywhere it can be ended from, each step under that place's
  // lock and only while nobody has claimed it yet: a claimer takes it off
  // under the same locks, so a claimed wait is never linked again.
  bool failed = false, done = false;
  if (w->request != nullptr) {
    vnp_mutex_lock(&vn_reactor_lock);
    bool queued = !vn_sched.stopping.load() && vn_resolver_enqueue_locked(w->request, w);
    vnp_mutex_unlock(&vn_reactor_lock);
    if (!queued) return -1;  // never handed over: nothing to take back
  }
  // A timed wait keeps the awaited task alive even if its owner awaits and
  // frees it meanwhile.
  if (w->task != nullptr) vn_task_retain(w->task);
  if (w->socket_count > 0) {
    vnp_mutex_lock(&vn_reactor_lock);
    failed = vn_sched.stopping.load() || !attach_locked(w);
    vnp_mutex_unlock(&vn_reactor_lock);
  } else if (w->task != nullptr) {
    vnp_mutex_lock(&w->task->lock);
    if (!claimed(w)) {
      done = w->task->done != 0;
      if (!done) {
        w->task_next = w->task->awaited_by;
        w->task->awaited_by = w;
      }
    }
    vnp_mutex_unlock(&w->task->lock);
  }
  vnp_spin_lock(&wk->wait_lock);
  if (!claimed(w)) {
    if (!failed && w->deadline >= 0) failed = !vn_timers_push(wk, w);
    if (w->owner != nullptr) w->owner->parked = w;
  }
  vnp_spin_unlock(&wk->wait_lock);

  // Published: from here a cancel finds it.  What is already decided ends
  // it at once, cancellation first, unless someone else claimed it.
  int64_t now = 0;
  bool end_now = true;
  if (owner_cancelled(w))
    now = cancelled_result(w);
  else if (failed)
    now = -1;
  else if (done)
    now = 1;
  else
    end_now = false;
  if (end_now && claim(w)) {
    w->result = now;
    unlink_claimed(w, 0);
  } else {
    vn_fiber_park();  // the claimer makes us ready, perhaps already has
  }
  if (w->task != nullptr) vn_task_release(w->task);
  return w->result;
}

int64_t vn_reactor_wait_sockets(const int64_t* sockets, uint64_t count, uint64_t flags, int64_t timeout_ms,
                                int64_t* results) {
  vn_reactor_waiter w{};
  w.sockets = sockets;
  w.socket_count = count;
  w.flags = flags;
  w.socket_results = results;
  w.deadline = timeout_ms < 0 ? -1 : vnp_tick_ms() + timeout_ms;
  return vn_reactor_wait(&w);
}

void vn_reactor_fire_timers(vn_worker* wk, int64_t now) {
  vn_reactor_waiter* due = nullptr;
  vnp_spin_lock(&wk->wait_lock);
  while (vn_reactor_waiter* w = vn_timers_pop_due(wk, now)) {
    if (!claim(w)) continue;  // ending by other means; its claimer hands it back
    if (w->owner != nullptr && w->owner->parked == w) w->owner->parked = nullptr;
    w->next = due;
    due = w;
  }
  vnp_spin_unlock(&wk->wait_lock);
  vn_fiber_context* ready = nullptr;
  while (due != nullptr) {
    vn_reactor_waiter* w = due;
    due = w->next;
    w->result = owner_cancelled(w) ? cancelled_result(w) : deadline_result(w);
    unlink_claimed(w, WORKER_UNLINKED);
    collect(&ready, w);
  }
  vn_fiber_make_ready_list(ready);
}

void vn_reactor_task_cancelled(vn_task* t) {
  // A task that never ran on a worker parks nowhere; one that starts later
  // sees the flag when it parks.
  vn_worker* wk = __atomic_load_n(&t->fiber_ctx.worker, __ATOMIC_ACQUIRE);
  if (wk == nullptr) return;
  vn_reactor_waiter* w = nullptr;
  vnp_spin_lock(&wk->wait_lock);
  if (t->parked != nullptr && claim(t->parked)) {
    w = t->parked;
    t->parked = nullptr;
    vn_timers_remove(wk, w);
  }
  vnp_spin_unlock(&wk->wait_lock);
  if (w == nullptr) return;
  w->result = cancelled_result(w);
  unlink_claimed(w, WORKER_UNLINKED);
  vn_fiber_make_ready(w->fiber);
}

vn_reactor_waiter* vn_reactor_task_done_locked(vn_reactor_waiter* list) {
  vn_reactor_waiter* mine = nullptr;
  while (list != nullptr) {
    vn_reactor_waiter* w = list;
    list = w->task_next;  // read first: a waiter claimed elsewhere is not ours to touch
    if (!claim(w)) continue;
    w->next = mine;
    mine = w;
  }
  return mine;
}

void vn_reactor_task_done(vn_reactor_waiter* claimed_waiters) {
  vn_fiber_context* ready = nullptr;
  while (claimed_waiters != nullptr) {
    vn_reactor_waiter* w = claimed_waiters;
    claimed_waiters = w->next;
    w->result = owner_cancelled(w) ? cancelled_result(w) : 1;
    unlink_claimed(w, TASK_LIST_TAKEN);
    collect(&ready, w);
  }
  vn_fiber_make_ready_list(ready);
}

void vn_reactor_lookup_done_locked(vn_reactor_waiter* w) {
  if (!claim(w)) return;
  w->result = owner_cancelled(w) ? kCancelledResult : 1;
  unlink_claimed(w, HELD_REACTOR);
  vn_fiber_make_ready(w->fiber);
}

void vn_reactor_socket_closing(int64_t socket) {
  vn_fiber_context* ready = nullptr;
  vnp_mutex_lock(&vn_reactor_lock);
  fd_entry* e = R.running ? fd_find(socket) : nullptr;
  vn_reactor_waiter* mine = nullptr;
  // Claimed first, ended after: ending a wait unlinks its slots from e.
  for (vn_reactor_slot* s = e != nullptr ? e->slots : nullptr; s != nullptr; s = s->next) {
    vn_reactor_waiter* w = s->waiter;
    if (!claim(w)) continue;
    w->result = -1;
    w->next = mine;
    mine = w;
  }
  while (mine != nullptr) {
    vn_reactor_waiter* w = mine;
    mine = w->next;
    unlink_claimed(w, HELD_REACTOR);
    collect(&ready, w);
  }
  vnp_mutex_unlock(&vn_reactor_lock);
  vn_fiber_make_ready_list(ready);
}

bool vn_reactor_parked(vn_task* t) {
  vn_worker* wk = __atomic_load_n(&t->fiber_ctx.worker, __ATOMIC_ACQUIRE);
  if (wk == nullptr) return false;
  vnp_spin_lock(&wk->wait_lock);
  bool parked = t->parked != nullptr;
  vnp_spin_unlock(&wk->wait_lock);
  return parked;
}

void vn_reactor_stop() {
  // Stopping is set: no task runs any more, so nothing starts it again.
  vnp_mutex_lock(&vn_reactor_lock);
  bool running = R.running != 0;
  if (running) vnp_poller_wake(&R.poller);
  vnp_mutex_unlock(&vn_reactor_lock);
  if (!running) return;
  vnp_thread_join(&R.thread);
  vnp_mutex_lock(&vn_reactor_lock);
  vnp_poller_close(&R.poller);
  R.running = 0;
  for (int64_t fd = 0; fd < R.fds_cap; fd++) free(R.fds[fd]);
  free(R.fds);
  R.fds = nullptr;
  R.fds_cap = 0;
  vnp_mutex_unlock(&vn_reactor_lock);
}
