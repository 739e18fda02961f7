// The I/O reactor: one thread that parks task fibers until their sockets are
// ready, an awaited task or lookup is done, a deadline passes or the task is
// cancelled, and hands each one back to the worker that parked it.
//
// Sockets are watched through the platform's poller, so a wake-up costs the
// same with ten or ten thousand idle parked sockets: a socket is registered
// when a waiter arrives and dropped when its last waiter leaves, deadlines
// sit in a heap, and waits for tasks, lookups and cancellations are re-judged
// only when those change.  Everything here is guarded by vn_reactor_lock,
// never by the scheduler's: a socket wait does not contend with spawns and
// completions.  The thread drops it only while it waits in the poller.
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

enum : int32_t { W_NEW = 0, W_PARKED = 1, W_FINISHED = 2 };

struct fd_entry {
  vn_reactor_slot* slots;
  uint32_t interest;
  uint32_t revents;
  uint64_t round;  // the poll round whose events `revents` holds
};

struct reactor_state {
  int32_t running;
  vnp_poller poller;
  vnp_thread thread;
  vn_reactor_waiter* incoming;  // parked since the last round, newest first
  vn_reactor_waiter* examine;   // to judge again: task done, cancelled, lookup done
  vn_reactor_waiter* finished;  // to hand back once the lock is released
  vn_reactor_waiter** heap;     // by deadline
  int64_t heap_size, heap_cap;
  fd_entry** fds;  // indexed by descriptor
  int64_t fds_cap;
  uint64_t round;
};

constinit reactor_state R{};

// Descriptors above this are not ours to index; they count as invalid.
constexpr int64_t kMaxFd = int64_t{1} << 24;

// ---- Deadline heap ----

bool heap_less(int64_t a, int64_t b) { return R.heap[a]->deadline < R.heap[b]->deadline; }

void heap_swap(int64_t a, int64_t b) {
  vn_reactor_waiter* t = R.heap[a];
  R.heap[a] = R.heap[b];
  R.heap[b] = t;
  R.heap[a]->heap_index = a;
  R.heap[b]->heap_index = b;
}

void heap_up(int64_t i) {
  while (i > 0 && heap_less(i, (i - 1) / 2)) {
    heap_swap(i, (i - 1) / 2);
    i = (i - 1) / 2;
  }
}

void heap_down(int64_t i) {
  for (;;) {
    int64_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < R.heap_size && heap_less(l, m)) m = l;
    if (r < R.heap_size && heap_less(r, m)) m = r;
    if (m == i) return;
    heap_swap(i, m);
    i = m;
  }
}

bool heap_push(vn_reactor_waiter* w) {
  if (R.heap_size == R.heap_cap) {
    int64_t cap = R.heap_cap == 0 ? 64 : R.heap_cap * 2;
    auto* nh = static_cast<vn_reactor_waiter**>(realloc(R.heap, sizeof(vn_reactor_waiter*) * static_cast<size_t>(cap)));
    if (nh == nullptr) return false;
    R.heap = nh;
    R.heap_cap = cap;
  }
  w->heap_index = R.heap_size;
  R.heap[R.heap_size++] = w;
  heap_up(w->heap_index);
  return true;
}

void heap_remove(vn_reactor_waiter* w) {
  int64_t i = w->heap_index;
  if (i < 0) return;
  w->heap_index = -1;
  R.heap_size--;
  if (i == R.heap_size) return;
  vn_reactor_waiter* moved = R.heap[R.heap_size];
  R.heap[i] = moved;
  moved->heap_index = i;
  heap_up(i);
  heap_down(moved->heap_index);
}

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

// ---- Waiters ----

void finish(vn_reactor_waiter* w, int64_t result) {
  if (w->state == W_FINISHED) return;
  w->state = W_FINISHED;
  w->result = result;
  fd_detach_all(w);
  heap_remove(w);
  if (w->examining) {
    // Ended by other means (a socket closing) before it was judged again:
    // the record lives on the waiting fiber's stack, gone once handed back.
    for (vn_reactor_waiter** p = &R.examine; *p != nullptr; p = &(*p)->examine_next) {
      if (*p == w) {
        *p = w->examine_next;
        break;
      }
    }
    w->examine_next = nullptr;
    w->examining = 0;
  }
  if (w->task != nullptr) {
    vnp_mutex_lock(&w->task->lock);
    for (vn_reactor_waiter** p = &w->task->awaited_by; *p != nullptr; p = &(*p)->task_next) {
      if (*p == w) {
        *p = w->task_next;
        break;
      }
    }
    vnp_mutex_unlock(&w->task->lock);
  }
  if (w->request != nullptr && w->request->waiter == w) w->request->waiter = nullptr;
  if (w->owner != nullptr && w->owner->parked == w) w->owner->parked = nullptr;
  w->next = R.finished;
  R.finished = w;
}

bool owner_cancelled(const vn_reactor_waiter* w) { return vn_task_cancel_requested(w->owner); }

// Cancellation first, then a finished task or lookup.  True when finished.
bool judge_state(vn_reactor_waiter* w) {
  if (owner_cancelled(w)) {
    // A timed wait for a task reports -1; every other wait -125.
    finish(w, w->task != nullptr ? -1 : kCancelledResult);
    return true;
  }
  if (w->socket_count == 0) {
    if (w->task != nullptr) {
      if (vn_task_done(w->task)) {
        finish(w, 1);
        return true;
      }
    } else if (w->request != nullptr && w->request->done) {
      finish(w, 1);
      return true;
    }
  }
  return false;
}

void mark_examine(vn_reactor_waiter* w) {
  if (w->state != W_PARKED || w->examining) return;
  w->examining = 1;
  w->examine_next = R.examine;
  R.examine = w;
}

void take_in(vn_reactor_waiter* w) {
  w->state = W_PARKED;
  w->first_poll_index = w->socket_count > 0 ? 1 : -1;
  if (judge_state(w)) return;
  if (w->task != nullptr) {
    // Completion reads this list under the task's lock after setting done;
    // judge_state above saw it not done, so check again while linking.
    vnp_mutex_lock(&w->task->lock);
    bool done = w->task->done != 0;
    if (!done) {
      w->task_next = w->task->awaited_by;
      w->task->awaited_by = w;
    }
    vnp_mutex_unlock(&w->task->lock);
    if (done) {
      finish(w, 1);
      return;
    }
  }
  if (w->socket_count > 0) {
    w->slots = static_cast<vn_reactor_slot*>(calloc(w->socket_count, sizeof(vn_reactor_slot)));
    if (w->slots == nullptr) {
      finish(w, -1);
      return;
    }
    for (uint64_t i = 0; i < w->socket_count; i++) {
      if (!fd_attach(w, i)) {
        finish(w, -1);  // an invalid socket; the per-socket results stay as they were
        return;
      }
    }
  }
  if (w->deadline >= 0 && !heap_push(w)) finish(w, -1);
}

// One socket's result from the events reported on it.
int64_t socket_result(uint32_t want, uint32_t ev) {
  int64_t r = 0;
  if ((want & VNP_POLL_READ) && (ev & (VNP_POLL_READ | VNP_POLL_HUP))) r |= VN_READY_READ;
  if ((want & VNP_POLL_WRITE) && (ev & VNP_POLL_WRITE)) r |= VN_READY_WRITE;
  if ((ev & VNP_POLL_ERROR) || ((ev & VNP_POLL_HUP) && !(r & VN_READY_READ))) r |= VN_READY_ERROR;
  return r;
}

void judge_sockets(vn_reactor_waiter* w) {
  if (w->state != W_PARKED) return;
  if (owner_cancelled(w)) {
    finish(w, kCancelledResult);
    return;
  }
  int64_t ready = 0;
  for (uint64_t i = 0; i < w->socket_count; i++) {
    fd_entry* e = fd_find(w->sockets[i]);
    uint32_t ev = e != nullptr && e->round == R.round ? e->revents : 0;
    int64_t r = socket_result(wanted(w, i), ev);
    w->socket_results[i] = r;
    ready += r != 0;
  }
  if (ready > 0) finish(w, ready);
}

// The deadline of w has passed.  A waiter with sockets gets one look at them
// first: its deadline may be up before the poller ever reported on them (a
// time-out of 0, or a deadline already past), and a socket that was ready
// all along is no time-out.
void expire(vn_reactor_waiter* w) {
  if (w->socket_count == 0 || w->socket_count > (uint64_t{1} << 28)) {
    finish(w, 0);
    return;
  }
  int n = static_cast<int>(w->socket_count);
  uint32_t local_interest[16], local_revents[16];
  uint32_t* interest = n <= 16 ? local_interest : static_cast<uint32_t*>(malloc(sizeof(uint32_t) * 2 * n));
  if (interest == nullptr) {
    finish(w, 0);
    return;
  }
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
  finish(w, result);
}

// Hands finished waiters back to their workers; called without the lock.
void resume_all(vn_reactor_waiter* list) {
  while (list != nullptr) {
    vn_reactor_waiter* next = list->next;  // the waiter's stack may be gone once it runs
    vn_fiber_make_ready(list->fiber);
    list = next;
  }
}

vn_reactor_waiter* take_finished() {
  vn_reactor_waiter* f = R.finished;
  R.finished = nullptr;
  return f;
}

void* reactor_main(void*) {
  vnp_poll_event events[256];
  vnp_mutex_lock(&vn_reactor_lock);
  for (;;) {
    if (vn_sched.stopping.load()) break;
    while (vn_reactor_waiter* w = R.incoming) {
      R.incoming = w->next;
      w->next = nullptr;
      take_in(w);
    }
    while (vn_reactor_waiter* w = R.examine) {
      R.examine = w->examine_next;
      w->examine_next = nullptr;
      w->examining = 0;
      if (w->state == W_PARKED) judge_state(w);
    }
    int64_t now = vnp_tick_ms();
    while (R.heap_size > 0 && R.heap[0]->deadline <= now) expire(R.heap[0]);
    int64_t timeout = -1;
    if (R.heap_size > 0) timeout = R.heap[0]->deadline - now;
    if (timeout > 2147483647) timeout = 2147483647;
    if (R.finished != nullptr) timeout = 0;
    vn_reactor_waiter* done = take_finished();
    vnp_mutex_unlock(&vn_reactor_lock);
    resume_all(done);

    int n = vnp_poller_wait(&R.poller, events, 256, timeout);

    vnp_mutex_lock(&vn_reactor_lock);
    if (n == -2) continue;
    if (n < 0) {
      // A failed poll ends every parked wait (cancellation still first).
      for (int64_t fd = 0; fd < R.fds_cap; fd++) {
        while (fd_entry* e = R.fds[fd]) {
          vn_reactor_waiter* w = e->slots->waiter;
          if (!judge_state(w)) finish(w, -1);
        }
      }
      continue;
    }
    R.round++;
    vn_reactor_waiter* touched = nullptr;
    for (int i = 0; i < n; i++) {
      if (events[i].fd < 0) {
        vnp_poller_drain(&R.poller);
        continue;
      }
      fd_entry* e = fd_find(events[i].fd);
      if (e == nullptr) continue;
      e->revents = events[i].events;
      e->round = R.round;
      for (vn_reactor_slot* s = e->slots; s != nullptr; s = s->next) {
        vn_reactor_waiter* w = s->waiter;
        if (w->touched_round == R.round || w->first_poll_index == 0) continue;
        w->touched_round = R.round;
        w->touched_next = touched;
        touched = w;
      }
    }
    while (touched != nullptr) {
      vn_reactor_waiter* w = touched;
      touched = w->touched_next;
      judge_sockets(w);  // every socket of it, with this round's events
    }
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

}  // namespace

// ---- Interface ----

int64_t vn_reactor_wait(vn_reactor_waiter* w) {
  vn_thread_context* ctx = vn_thread_ctx();
  if (ctx->current_fiber == nullptr) return -1;
  w->fiber = ctx->current_fiber;
  w->owner = ctx->current_task;
  w->first_poll_index = 0;
  w->result = 0;
  w->heap_index = -1;
  w->state = W_NEW;
  w->slots = nullptr;
  w->task_next = nullptr;
  w->examine_next = nullptr;
  w->examining = 0;
  w->touched_round = 0;
  if (w->socket_count > 0 && (w->sockets == nullptr || w->socket_results == nullptr)) return -1;
  vnp_mutex_lock(&vn_reactor_lock);
  if (vn_sched.stopping.load() || !start_locked()) {
    vnp_mutex_unlock(&vn_reactor_lock);
    return -1;
  }
  if (w->request != nullptr && !vn_resolver_enqueue_locked(w->request, w)) {
    vnp_mutex_unlock(&vn_reactor_lock);
    return -1;
  }
  // A waiting timed wait keeps the awaited task alive even if its owner
  // awaits and frees it meanwhile.
  if (w->task != nullptr) vn_task_retain(w->task);
  if (w->owner != nullptr) w->owner->parked = w;
  w->next = R.incoming;
  R.incoming = w;
  vnp_poller_wake(&R.poller);
  vnp_mutex_unlock(&vn_reactor_lock);
  vn_fiber_park();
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

void vn_reactor_wake() {
  vnp_mutex_lock(&vn_reactor_lock);
  if (R.running) vnp_poller_wake(&R.poller);
  vnp_mutex_unlock(&vn_reactor_lock);
}

void vn_reactor_task_cancelled(vn_task* t) {
  vnp_mutex_lock(&vn_reactor_lock);
  if (R.running && t->parked != nullptr) {
    vn_reactor_waiter* w = t->parked;
    if (w->state == W_PARKED) mark_examine(w);  // a new one is judged when taken in
    vnp_poller_wake(&R.poller);
  }
  vnp_mutex_unlock(&vn_reactor_lock);
}

void vn_reactor_task_done(vn_task* t) {
  vnp_mutex_lock(&vn_reactor_lock);
  if (R.running) {
    vnp_mutex_lock(&t->lock);
    for (vn_reactor_waiter* w = t->awaited_by; w != nullptr; w = w->task_next) mark_examine(w);
    vnp_mutex_unlock(&t->lock);
    vnp_poller_wake(&R.poller);
  }
  vnp_mutex_unlock(&vn_reactor_lock);
}

void vn_reactor_lookup_done_locked(vn_reactor_waiter* w) {
  mark_examine(w);
  if (R.running) vnp_poller_wake(&R.poller);
}

void vn_reactor_socket_closing(int64_t socket) {
  vnp_mutex_lock(&vn_reactor_lock);
  fd_entry* e = R.running ? fd_find(socket) : nullptr;
  while (e != nullptr && R.fds[socket] == e && e->slots != nullptr) finish(e->slots->waiter, -1);
  vn_reactor_waiter* done = take_finished();
  vnp_mutex_unlock(&vn_reactor_lock);
  resume_all(done);
}

bool vn_reactor_parked(vn_task* t) {
  vnp_mutex_lock(&vn_reactor_lock);
  bool parked = t->parked != nullptr && t->parked->state == W_PARKED;
  vnp_mutex_unlock(&vn_reactor_lock);
  return parked;
}

void vn_reactor_stop() {
  // Stopping is set and the reactor was woken: no task runs any more, so
  // nothing starts it again.
  vnp_mutex_lock(&vn_reactor_lock);
  bool running = R.running != 0;
  vnp_mutex_unlock(&vn_reactor_lock);
  if (!running) return;
  vnp_thread_join(&R.thread);
  vnp_mutex_lock(&vn_reactor_lock);
  vnp_poller_close(&R.poller);
  R.running = 0;
  free(R.heap);
  R.heap = nullptr;
  R.heap_size = R.heap_cap = 0;
  for (int64_t fd = 0; fd < R.fds_cap; fd++) free(R.fds[fd]);
  free(R.fds);
  R.fds = nullptr;
  R.fds_cap = 0;
  vnp_mutex_unlock(&vn_reactor_lock);
}
