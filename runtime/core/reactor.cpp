// The I/O reactor: parks task fibers until their sockets are ready, an
// awaited task or lookup is done, a deadline passes or the task is
// cancelled, and hands each one back to the worker that parked it.
//
// A wait ends by whichever of these comes first, found by whoever sees it:
// a poller for ready sockets, the owning worker for a deadline
// (scheduler_timers.cpp), the completing task, the resolver thread, the
// canceller or the socket's close.  Whoever claims the wait (one atomic
// exchange) gives it its result, cancellation first, takes it off every list
// it is on and makes its fiber ready; everyone else leaves it alone.
//
// Sockets.  Every worker has a poller of its own, and only that poller
// ends the socket waits of the worker's fibers: a socket is watched by the
// poller of each worker whose fibers wait on it, level-triggered, for the
// directions they want.  A worker collects its poller's events itself: when
// it runs dry between steps (vn_reactor_poll), now and then while busy, and
// in its sleep, which waits in the poller (vn_reactor_sleep) instead of on a
// condition; a worker whose fibers wait on sockets goes to that sleep as
// soon as it runs dry, since the poll is the very call a spin would make.
// So readiness reaches the thread that runs the waiting fiber directly and
// wakes no other thread.
//
// A wait links itself to its sockets' entries and parks, without a look:
// its fiber runs on the very thread that polls its poller, so every poll
// that could end it begins after the link and reports what is there at that
// moment, however long ago it came.  No wake-up is lost, and a wait on a
// watched socket costs no system call.  A wait that has to ask its poller
// for more (a socket's first wait there, or a new direction) looks once
// after the link, as that took a call anyway: a socket handed over ready
// is answered without a trip through the poller.
//
// A socket that stays ready with none of the poller's fibers waiting on it
// (data that a task leaves unread, room to write, a hang-up) would end
// every sleep at once.  So a poll at sleep that ends no wait on a socket
// makes its poller ask for no more than the socket's remaining waiters
// there want, and stop watching it without any.  Only a poll at sleep: then
// every fiber of the worker is parked, whereas a busy worker's poll may see
// data that a fiber it made ready has not read yet.
//
// The socket layer's receives keep a hint per socket (recv_hint): one whose
// data has lately come only after its try would have blocked waits first,
// so that no try fails; a run of full reads sends it back to trying first.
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
constinit std::atomic<void (*)(const vn_reactor_waiter*)> vn_reactor_before_attach{nullptr};

namespace {

// One descriptor: which pollers watch it and for what, its parked waiters
// (under the entry's lock), and the latest poll's events on it.
struct fd_entry {
  vnp_spinlock lock;
  uint64_t watched;        // a bit per poller, for the first 64 (see watch_bit)
  uint64_t reads, writes;  // the watching pollers asked for reading, writing
  vn_reactor_slot* slots;
  uint64_t closed_at;  // the close count at its latest announced close
  int32_t closing;     // being closed through vn_reactor_close: waits on it fail
  // The latest events stored for it: (poll seq << kEventBits) | VNP_POLL_*
  // bits, one word so that a reader never pairs one poll's events with
  // another poll's number.
  std::atomic<uint64_t> seen;
  // How the socket layer's next receive on it starts (vn_reactor_recv_*):
  // 0 with a try, n > 0 with a wait, after n - 1 full reads that followed one.
  std::atomic<uint8_t> recv_hint;
};

// Full reads after a wait before a receive tries first again, to find out
// whether data streams in: a read that fills the buffer may have left more
// behind, or only matched the message size.
constexpr uint8_t kFullReadsBeforeTry = 32;

constexpr int kEventBits = 8;
constexpr uint64_t kEventMask = (uint64_t{1} << kEventBits) - 1;

// Descriptors above this are not ours to index; they count as invalid.
constexpr int64_t kMaxFd = int64_t{1} << 24;
constexpr int kBlockBits = 12;
constexpr int64_t kBlocks = kMaxFd >> kBlockBits;

// A parked socket wait that nobody ended makes sure, now and then, that the
// poller watches its sockets: a socket closed behind the reactor's back
// (without vn_reactor_socket_closing) leaves it watching nothing, and a new
// socket may have taken its number.  Waits shorter than this cost nothing.
constexpr int64_t kRecheckFirstMs = 200;
constexpr int64_t kRecheckMaxMs = 60000;

// A worker's poller and the socket waits of its fibers that are linked now.
// A cache line each: workers count their waits apart.
struct alignas(64) worker_poller {
  vnp_poller poller;
  std::atomic<int64_t> waits;
};

struct reactor_state {
  std::atomic<int32_t> running;  // the pollers exist (set under vn_reactor_lock)
  // One per worker, each watching the sockets its worker's fibers wait on.
  worker_poller* pollers;
  int32_t poller_count;
  // Entries in blocks of 4096, made on first use and kept until the stop,
  // so that they are found without a lock.
  std::atomic<fd_entry*> blocks[kBlocks];
  std::atomic<uint64_t> poll_seq;  // counts polls, each before it starts waiting
  // Closes announced so far, and whether any socket wait has begun: a wait
  // that begins notes the count, and a socket closed after that, before
  // the wait has linked itself to it, fails the wait instead of handing it
  // a new socket that took the same number.
  std::atomic<uint64_t> closes;
  std::atomic<int32_t> waits_begun;
};

constinit reactor_state R{};

fd_entry* fd_find(int64_t fd) {
  if (fd < 0 || fd >= kMaxFd) return nullptr;
  fd_entry* block = R.blocks[fd >> kBlockBits].load(std::memory_order_acquire);
  return block != nullptr ? &block[fd & ((1 << kBlockBits) - 1)] : nullptr;
}

fd_entry* fd_make(int64_t fd) {
  if (fd < 0 || fd >= kMaxFd) return nullptr;
  std::atomic<fd_entry*>& slot = R.blocks[fd >> kBlockBits];
  fd_entry* block = slot.load(std::memory_order_acquire);
  if (block == nullptr) {
    auto* made = static_cast<fd_entry*>(calloc(size_t{1} << kBlockBits, sizeof(fd_entry)));
    if (made == nullptr) return nullptr;
    if (slot.compare_exchange_strong(block, made, std::memory_order_acq_rel)) {
      block = made;
    } else {
      free(made);  // another thread made it first; `block` is theirs
    }
  }
  return &block[fd & ((1 << kBlockBits) - 1)];
}

uint32_t wanted(const vn_reactor_waiter* w, uint64_t i) {
  uint64_t f = w->socket_flags != nullptr ? w->socket_flags[i] : w->flags;
  uint32_t interest = 0;
  if (f & VN_WAIT_READ) interest |= VNP_POLL_READ;
  if (f & VN_WAIT_WRITE) interest |= VNP_POLL_WRITE;
  return interest;
}

// The entry's bit for poller p.  Pollers past the first 64 have none: a
// wait there asks its poller for what the socket's waiters there want every
// time (asking again is harmless), and a close tells them all.
uint64_t watch_bit(int32_t p) { return p < 64 ? uint64_t{1} << p : 0; }

bool maybe_watching(const fd_entry* e, int32_t p) { return p >= 64 || (e->watched & watch_bit(p)) != 0; }

// The poller of a worker: its own.
int32_t poller_of(const vn_worker* wk) { return wk->index < R.poller_count ? wk->index : wk->index % R.poller_count; }

// The poller that ends a socket wait: that of the worker running its fiber.
int32_t poller_of(const vn_reactor_waiter* w) { return poller_of(w->fiber->worker); }

bool claimed(const vn_reactor_waiter* w) { return w->claimed.load(std::memory_order_acquire) != 0; }

// What poller p is asked for on e, as the entry knows it (under e's lock).
uint32_t asked(const fd_entry* e, int32_t p) {
  const uint64_t bit = watch_bit(p);
  return ((e->reads & bit) ? uint32_t{VNP_POLL_READ} : 0u) | ((e->writes & bit) ? uint32_t{VNP_POLL_WRITE} : 0u);
}

// Whether the unclaimed waiters of poller p linked to e want anything of it
// (*want: the directions; none asks for errors alone), under e's lock.
bool wanted_at(const fd_entry* e, int32_t p, uint32_t* want) {
  bool any = false;
  *want = 0;
  for (const vn_reactor_slot* s = e->slots; s != nullptr; s = s->next) {
    const vn_reactor_waiter* w = s->waiter;
    if (claimed(w) || poller_of(w) != p) continue;
    any = true;
    *want |= wanted(w, static_cast<uint64_t>(s - w->slots));
  }
  return any;
}

// Poller p asks for `interest` on the socket from now on (under e's lock);
// false when it cannot watch it.  *changed: it was asked for less before.
bool ask(fd_entry* e, int32_t p, int64_t fd, uint32_t interest, bool* changed = nullptr) {
  const uint64_t bit = watch_bit(p);
  if ((e->watched & bit) != 0 && asked(e, p) == interest) return true;
  if (changed != nullptr) *changed = true;
  if (vnp_poller_watch(&R.pollers[p].poller, fd, interest) < 0) return false;
  e->watched |= bit;
  e->reads = (interest & VNP_POLL_READ) ? e->reads | bit : e->reads & ~bit;
  e->writes = (interest & VNP_POLL_WRITE) ? e->writes | bit : e->writes & ~bit;
  return true;
}

// Poller p stops watching the socket (under e's lock).
void stop_watching(fd_entry* e, int32_t p, int64_t fd) {
  vnp_poller_forget(&R.pollers[p].poller, fd);
  const uint64_t bit = watch_bit(p);
  e->watched &= ~bit;
  e->reads &= ~bit;
  e->writes &= ~bit;
}

// What poller p should ask for so that w's socket i ends its wait too.
uint32_t interest_with(const fd_entry* e, int32_t p, const vn_reactor_waiter* w, uint64_t i) {
  uint32_t others = 0;
  if (p < 64) {
    others = asked(e, p);
  } else {
    wanted_at(e, p, &others);
  }
  return others | wanted(w, i);
}

// ---- Linking a waiter to its sockets ----

// Links slot i of w into its descriptor's entry, its worker's poller
// watching the descriptor for what w wants from now on; false for an
// invalid socket.  *asked_anew: the poller was asked for more.
bool fd_attach(vn_reactor_waiter* w, uint64_t i, bool* asked_anew) {
  fd_entry* e = fd_make(w->sockets[i]);
  if (e == nullptr) return false;
  vn_reactor_slot* s = &w->slots[i];
  const int32_t p = poller_of(w);
  vnp_spin_lock(&e->lock);
  // Closed since the wait began, or being closed now: the number is not
  // the socket the caller meant.
  bool ok = !e->closing && e->closed_at <= w->closes_seen;
  ok = ok && ask(e, p, w->sockets[i], interest_with(e, p, w, i), asked_anew);
  if (ok) {
    s->waiter = w;
    s->next = e->slots;
    e->slots = s;
  }
  vnp_spin_unlock(&e->lock);
  return ok;
}

void fd_detach_all(vn_reactor_waiter* w) {
  if (w->slots == nullptr) return;
  for (uint64_t i = 0; i < w->socket_count; i++) {
    vn_reactor_slot* s = &w->slots[i];
    if (s->waiter == nullptr) continue;  // never linked
    fd_entry* e = fd_find(w->sockets[i]);
    vnp_spin_lock(&e->lock);
    for (vn_reactor_slot** p = &e->slots; *p != nullptr; p = &(*p)->next) {
      if (*p == s) {
        *p = s->next;
        break;
      }
    }
    vnp_spin_unlock(&e->lock);
    s->waiter = nullptr;
  }
  R.pollers[poller_of(w)].waits.fetch_sub(1, std::memory_order_relaxed);
  free(w->slots);
  w->slots = nullptr;
}

// ---- Ending a wait ----

bool claim(vn_reactor_waiter* w) {
  int32_t expected = 0;
  return w->claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

bool owner_cancelled(const vn_reactor_waiter* w) {
  return w->owner != nullptr && __atomic_load_n(&w->owner->cancel_requested, __ATOMIC_ACQUIRE) != 0;
}

// A timed wait for a task reports its cancellation as -1; every other wait -125.
int64_t cancelled_result(const vn_reactor_waiter* w) { return w->task != nullptr ? -1 : kCancelledResult; }

// What its claimer has already taken a claimed wait off.
enum : uint32_t {
  HELD_REACTOR = 1,     // the caller holds vn_reactor_lock (the lookup's link)
  TASK_LIST_TAKEN = 2,  // the awaited task's list was taken off it
  WORKER_UNLINKED = 4,  // off its worker's deadlines and its task's parked slot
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

// Takes a claimed wait off everything it may be linked to; its fiber may be
// made ready once this returns (the record lives on the fiber's stack).
void unlink_claimed(vn_reactor_waiter* w, uint32_t done) {
  if (!(done & WORKER_UNLINKED)) unlink_from_worker(w);
  if (w->task != nullptr && w->socket_count == 0 && !(done & TASK_LIST_TAKEN)) unlink_from_task(w);
  fd_detach_all(w);
  if (w->request != nullptr) {
    if (!(done & HELD_REACTOR)) vnp_mutex_lock(&vn_reactor_lock);
    if (w->request->waiter == w) w->request->waiter = nullptr;
    if (!(done & HELD_REACTOR)) vnp_mutex_unlock(&vn_reactor_lock);
  }
}

// Links the fiber of a claimed, unlinked wait onto a list for
// vn_fiber_make_ready_list.
void collect(vn_fiber_context** ready, vn_reactor_waiter* w) {
  vn_fiber_context* f = w->fiber;
  f->next = *ready;
  *ready = f;
}

// Takes claimed waits (linked through next, results set) off everything;
// their fibers, for vn_fiber_make_ready_list.
vn_fiber_context* unlink_all(vn_reactor_waiter* mine, uint32_t done) {
  vn_fiber_context* ready = nullptr;
  while (mine != nullptr) {
    vn_reactor_waiter* w = mine;
    mine = w->next;
    unlink_claimed(w, done);
    collect(&ready, w);
  }
  return ready;
}

// One look at the waiter's sockets without blocking: the number that are
// ready, 0, or -1 when one of them is closed.  The per-socket results go to
// out (socket_count entries), for the claimer to copy.
int64_t look_into(const vn_reactor_waiter* w, int64_t* out) {
  if (w->socket_count > (uint64_t{1} << 28)) return -1;
  int n = static_cast<int>(w->socket_count);
  uint32_t local_interest[16], local_revents[16];
  uint32_t* interest = n <= 16 ? local_interest : static_cast<uint32_t*>(malloc(sizeof(uint32_t) * 2 * n));
  if (interest == nullptr) return -1;
  uint32_t* revents = n <= 16 ? local_revents : interest + n;
  for (int i = 0; i < n; i++) interest[i] = wanted(w, static_cast<uint64_t>(i));
  int64_t result = 0;
  int polled = vnp_poll_once(w->sockets, interest, revents, n, 0);
  if (polled < 0) {
    result = -1;
  } else if (polled > 0) {
    for (int i = 0; i < n && result >= 0; i++) {
      if (revents[i] & VNP_POLL_INVALID) result = -1;  // closed behind our back
    }
    for (int i = 0; i < n && result >= 0; i++) {
      out[i] = vnp_poll_result(interest[i], revents[i]);
      result += out[i] != 0;
    }
  }
  if (interest != local_interest) free(interest);
  return result;
}

// Looks at w's sockets and, when one is ready or closed, claims w and gives
// it that result; false when w stays parked (or someone else claimed it).
// A waiter that is cancelled gets -125, its per-socket results untouched.
bool look_and_claim(vn_reactor_waiter* w) {
  int64_t local[16];
  int64_t* out = w->socket_count <= 16 ? local : static_cast<int64_t*>(malloc(sizeof(int64_t) * w->socket_count));
  if (out == nullptr) return false;
  int64_t r = look_into(w, out);
  bool won = r != 0 && claim(w);
  if (won) {
    if (owner_cancelled(w)) {
      w->result = kCancelledResult;
    } else {
      if (r > 0) std::memcpy(w->socket_results, out, sizeof(int64_t) * w->socket_count);
      w->result = r;
    }
  }
  if (out != local) free(out);
  return won;
}

// The result of a wait whose deadline has passed: a waiter with sockets gets
// one more look, so that a socket that is ready by now is no time-out.
int64_t deadline_result(vn_reactor_waiter* w) {
  if (w->socket_count > 0) {
    // Claimed already: the results are ours to write.
    int64_t local[16];
    int64_t* out = w->socket_count <= 16 ? local : static_cast<int64_t*>(malloc(sizeof(int64_t) * w->socket_count));
    if (out == nullptr) return 0;
    int64_t r = look_into(w, out);
    if (r > 0) std::memcpy(w->socket_results, out, sizeof(int64_t) * w->socket_count);
    if (out != local) free(out);
    return r;
  }
  if (w->task != nullptr) return vn_task_done(w->task) ? 1 : 0;
  return 0;
}

// ---- Polling ----

// Judges w by the events of poll `seq` on all its sockets; true when it
// claimed w (result set).  Called under the lock of `trigger`, the entry of
// one of its sockets that this poll reported.
//
// Two workers' pollers may collect events of one socket at the same time
// (their fibers share it).  Each stores its events on the entry, in
// whatever order they get there, so the later store may be the older news.
// A poll whose own events on the trigger are still in place judges by them;
// one whose events were replaced cannot tell what it saw, so it looks at the
// sockets afresh.
bool judge_by_events(vn_reactor_waiter* w, const fd_entry* trigger, uint64_t seq) {
  const uint64_t n = w->socket_count;
  uint32_t local[16];
  uint32_t* events = n <= 16 ? local : static_cast<uint32_t*>(malloc(sizeof(uint32_t) * n));
  if (events == nullptr) return look_and_claim(w);
  // One load per socket, kept: the words may change while this runs.
  int64_t ready = 0;
  bool replaced = false;
  for (uint64_t i = 0; i < n; i++) {
    const fd_entry* e = fd_find(w->sockets[i]);
    const uint64_t word = e != nullptr ? e->seen.load(std::memory_order_acquire) : 0;
    const bool ours = (word >> kEventBits) == seq;
    if (e == trigger && !ours) replaced = true;
    events[i] = ours ? static_cast<uint32_t>(word & kEventMask) : 0;
    ready += vnp_poll_result(wanted(w, i), events[i]) != 0;
  }
  bool won;
  if (replaced) {
    won = look_and_claim(w);
  } else if (ready == 0 || !claim(w)) {
    won = false;
  } else {
    won = true;
    if (owner_cancelled(w)) {
      w->result = kCancelledResult;  // cancellation first; the per-socket results stay as they were
    } else {
      for (uint64_t i = 0; i < n; i++) w->socket_results[i] = vnp_poll_result(wanted(w, i), events[i]);
      w->result = ready;
    }
  }
  if (events != local) free(events);
  return won;
}

// After a poll at sleep that ended no wait on e: poller p asks only for
// what e's remaining waiters there want, and without any stops watching it
// (under e's lock).  Not once a close of the socket has been announced
// since the poll began: the number may be closed, or another socket's, by
// now (closes_before: the close count then).
void settle(fd_entry* e, int32_t p, int64_t fd, uint64_t closes_before) {
  if (e->closed_at > closes_before || !maybe_watching(e, p)) return;
  uint32_t want = 0;
  if (!wanted_at(e, p, &want)) {
    stop_watching(e, p, fd);
  } else if (p >= 64 || want != asked(e, p)) {
    ask(e, p, fd, want);  // a socket that it refuses is found by the recheck
  }
}

// Ends the waits of poller p that its poll `seq` found ready; returns their
// fibers.  at_sleep: the worker has nothing else to run (see settle).
vn_fiber_context* process_events(int32_t p, const vnp_poll_event* events, int n, uint64_t seq, bool at_sleep,
                                 uint64_t closes_before) {
  for (int i = 0; i < n; i++) {
    if (events[i].fd < 0) {
      vnp_poller_drain(&R.pollers[p].poller);
      continue;
    }
    if (fd_entry* e = fd_find(events[i].fd))
      e->seen.store(seq << kEventBits | (events[i].events & kEventMask), std::memory_order_release);
  }
  vn_reactor_waiter* mine = nullptr;
  for (int i = 0; i < n; i++) {
    fd_entry* e = events[i].fd >= 0 ? fd_find(events[i].fd) : nullptr;
    if (e == nullptr) continue;
    bool ended_any = false;
    vnp_spin_lock(&e->lock);
    for (vn_reactor_slot* s = e->slots; s != nullptr; s = s->next) {
      vn_reactor_waiter* w = s->waiter;
      if (claimed(w) || poller_of(w) != p) continue;  // another worker's poller reports to it
      if (judge_by_events(w, e, seq)) {
        ended_any = true;
        w->next = mine;
        mine = w;
      }
    }
    if (at_sleep && !ended_any) settle(e, p, events[i].fd, closes_before);
    vnp_spin_unlock(&e->lock);
  }
  return unlink_all(mine, 0);
}

// Every parked socket wait ends with -1 (cancellation still first): the
// poller itself failed.
vn_fiber_context* fail_all() {
  vn_reactor_waiter* mine = nullptr;
  for (int64_t b = 0; b < kBlocks; b++) {
    fd_entry* block = R.blocks[b].load(std::memory_order_acquire);
    for (int64_t i = 0; block != nullptr && i < (int64_t{1} << kBlockBits); i++) {
      fd_entry* e = &block[i];
      vnp_spin_lock(&e->lock);
      for (vn_reactor_slot* s = e->slots; s != nullptr; s = s->next) {
        vn_reactor_waiter* w = s->waiter;
        if (!claim(w)) continue;
        w->result = owner_cancelled(w) ? kCancelledResult : -1;
        w->next = mine;
        mine = w;
      }
      vnp_spin_unlock(&e->lock);
    }
  }
  return unlink_all(mine, 0);
}

// One poll of poller p; the fibers it ended, or none.  *failed when the
// poll itself failed.
vn_fiber_context* poll_once(int32_t p, int64_t timeout_ms, bool at_sleep, bool* failed) {
  vnp_poll_event events[128];
  // A number of its own, for the events it stores on the entries.
  const uint64_t seq = R.poll_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t closes_before = R.closes.load(std::memory_order_seq_cst);
  int n = vnp_poller_wait(&R.pollers[p].poller, events, 128, timeout_ms);
  *failed = n == -1;
  if (n == -1) return fail_all();
  return n > 0 ? process_events(p, events, n, seq, at_sleep, closes_before) : nullptr;
}

void close_pollers() {
  for (int32_t p = 0; p < R.poller_count; p++) vnp_poller_close(&R.pollers[p].poller);
  free(R.pollers);
  R.pollers = nullptr;
  R.poller_count = 0;
}

// Opens a poller for every worker (under vn_reactor_lock).
bool start_locked() {
  if (R.running.load(std::memory_order_relaxed)) return true;
  const int32_t n = vn_sched.worker_count;
  // Aligned as the type asks (malloc's 16 bytes are not enough), zeroed.
  const size_t bytes = static_cast<size_t>(n) * sizeof(worker_poller);
  R.pollers = static_cast<worker_poller*>(aligned_alloc(alignof(worker_poller), bytes));
  if (R.pollers == nullptr) return false;
  memset(static_cast<void*>(R.pollers), 0, bytes);
  for (int32_t p = 0; p < n; p++) {
    if (!vnp_poller_open(&R.pollers[p].poller)) {
      close_pollers();
      return false;
    }
    R.poller_count = p + 1;
  }
  R.running.store(1, std::memory_order_release);
  return true;
}

bool start() {
  if (R.running.load(std::memory_order_acquire)) return true;
  vnp_mutex_lock(&vn_reactor_lock);
  bool ok = !vn_sched.stopping.load() && start_locked();
  vnp_mutex_unlock(&vn_reactor_lock);
  return ok;
}

// Links the waiter to its sockets; false when the reactor cannot start or a
// socket is invalid (those linked so far stay, for the caller to take off).
// *asked_anew: its poller was asked for more than before on a socket.
bool attach(vn_reactor_waiter* w, bool* asked_anew) {
  if (!start()) return false;
  if (auto hook = vn_reactor_before_attach.load(std::memory_order_relaxed)) hook(w);
  w->slots = static_cast<vn_reactor_slot*>(calloc(w->socket_count, sizeof(vn_reactor_slot)));
  if (w->slots == nullptr) return false;
  R.pollers[poller_of(w)].waits.fetch_add(1, std::memory_order_relaxed);
  bool ok = true;
  for (uint64_t i = 0; i < w->socket_count && ok; i++) ok = fd_attach(w, i, asked_anew);
  return ok;
}

// Claims every wait linked to e and gives it -1; under e's lock.
void claim_all_failed(fd_entry* e, vn_reactor_waiter** mine) {
  // Claimed first, ended after: ending a wait unlinks its slots from e.
  for (vn_reactor_slot* s = e->slots; s != nullptr; s = s->next) {
    vn_reactor_waiter* w = s->waiter;
    if (!claim(w)) continue;
    w->result = -1;
    w->next = *mine;
    *mine = w;
  }
}

// The sockets of a parked wait that nobody ended are watched still; waits
// on a descriptor that is gone (closed behind the reactor's back) end with
// -1.
void recheck(const vn_worker* wk, const int64_t* fds, int n) {
  vn_reactor_waiter* mine = nullptr;
  const int32_t p = poller_of(wk);
  for (int i = 0; i < n; i++) {
    fd_entry* e = fd_find(fds[i]);
    if (e == nullptr) continue;
    vnp_spin_lock(&e->lock);
    uint32_t want = 0;
    if (maybe_watching(e, p) && wanted_at(e, p, &want) &&
        vnp_poller_watch(&R.pollers[p].poller, fds[i], p < 64 ? asked(e, p) : want) < 0) {
      claim_all_failed(e, &mine);
      e->watched = e->reads = e->writes = 0;
    }
    vnp_spin_unlock(&e->lock);
  }
  vn_fiber_make_ready_list(unlink_all(mine, 0));
}

// When the waiter's timer should next fire: its deadline, or sooner to
// recheck its sockets.
int64_t timer_at(const vn_reactor_waiter* w) {
  if (w->socket_count == 0 || w->recheck_at < 0) return w->deadline;
  if (w->deadline < 0 || w->recheck_at < w->deadline) return w->recheck_at;
  return w->deadline;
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
  w->recheck_at = -1;
  if (w->socket_count > 0) {
    // Dekker with vn_reactor_socket_closing: the flag first, then the count.
    if (!R.waits_begun.load(std::memory_order_acquire)) R.waits_begun.store(1, std::memory_order_seq_cst);
    w->closes_seen = R.closes.load(std::memory_order_seq_cst);
  }
  vn_worker* wk = f->worker;

  // Linked everywhere it can be ended from, each step under that place's
  // lock and only while nobody has claimed it yet: a claimer takes it off
  // under the same locks, so a claimed wait is never linked again.
  bool failed = false, done = false, asked_anew = false;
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
    failed = !attach(w, &asked_anew);
    w->recheck_ms = kRecheckFirstMs;
    w->recheck_at = vnp_tick_ms() + kRecheckFirstMs;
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
  const int64_t at = timer_at(w);
  vnp_spin_lock(&wk->wait_lock);
  if (!claimed(w)) {
    if (!failed && at >= 0) failed = !vn_timers_push(wk, w, at);
    if (w->owner != nullptr) w->owner->parked = w;
  }
  vnp_spin_unlock(&wk->wait_lock);

  // Published: from here a cancel finds it.  What is already decided ends
  // it at once, cancellation first, unless someone else claimed it.  A
  // socket wait parks without a look, its worker's poll coming after it,
  // except when its poller was just asked for more: that took a system
  // call anyway, and a socket handed over ready (a connection whose request
  // is in) is answered without a trip through the poller.
  int64_t now = 0;
  bool end_now = true, timed_out = false;
  if (owner_cancelled(w)) {
    now = cancelled_result(w);
  } else if (failed) {
    now = -1;
  } else if (asked_anew && look_and_claim(w)) {
    end_now = false;  // ready, or closed: ours, with its result
    unlink_claimed(w, 0);
  } else if (claimed(w)) {
    end_now = false;  // ended meanwhile by someone else, who hands us back
    vn_fiber_park();
  } else if (done) {
    now = 1;
  } else if (w->deadline >= 0 && w->deadline <= vnp_tick_ms()) {
    timed_out = true;  // decided once claimed: its sockets get one look
  } else {
    end_now = false;
    vn_fiber_park();  // the claimer makes us ready, perhaps already has
  }
  if (end_now) {
    if (claim(w)) {
      w->result = timed_out ? deadline_result(w) : now;
      unlink_claimed(w, 0);
    } else {
      vn_fiber_park();
    }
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

bool vn_reactor_recv_waits_first(int64_t socket) {
  const fd_entry* e = fd_find(socket);
  return e != nullptr && e->recv_hint.load(std::memory_order_relaxed) != 0;
}

void vn_reactor_recv_done(int64_t socket, bool waited_first, bool blocked, bool full) {
  fd_entry* e = fd_make(socket);
  if (e == nullptr) return;
  // A hint only: two receives on one socket at once may each write theirs.
  uint8_t next = 0;
  if (blocked) {
    next = 1;
  } else if (waited_first) {
    const uint8_t h = e->recv_hint.load(std::memory_order_relaxed);
    next = !full ? 1 : h >= kFullReadsBeforeTry ? 0 : static_cast<uint8_t>(h + 1);
  }
  e->recv_hint.store(next, std::memory_order_relaxed);
}

void vn_reactor_fire_timers(vn_worker* wk, int64_t now) {
  vn_reactor_waiter* due = nullptr;
  int64_t fds[16];
  int nfds = 0;
  vnp_spin_lock(&wk->wait_lock);
  while (vn_reactor_waiter* w = vn_timers_pop_due(wk, now)) {
    if (claimed(w)) continue;  // ending by other means; its claimer hands it back
    if (w->deadline < 0 || w->deadline > now) {
      // Only its recheck is due: noted for after the lock (the record lives
      // while it is on this worker's timers), then the next one.
      for (uint64_t i = 0; i < w->socket_count && nfds < 16; i++) fds[nfds++] = w->sockets[i];
      w->recheck_ms = w->recheck_ms * 2 < kRecheckMaxMs ? w->recheck_ms * 2 : kRecheckMaxMs;
      w->recheck_at = now + w->recheck_ms;
      vn_timers_push(wk, w, timer_at(w));  // cannot fail: the pop left room
      continue;
    }
    if (!claim(w)) continue;
    if (w->owner != nullptr && w->owner->parked == w) w->owner->parked = nullptr;
    w->next = due;
    due = w;
  }
  vnp_spin_unlock(&wk->wait_lock);
  if (nfds > 0) recheck(wk, fds, nfds);
  for (vn_reactor_waiter* w = due; w != nullptr; w = w->next)
    w->result = owner_cancelled(w) ? cancelled_result(w) : deadline_result(w);
  vn_fiber_make_ready_list(unlink_all(due, WORKER_UNLINKED));
}

int vn_reactor_poll(vn_worker* wk) {
  if (!vn_reactor_socket_waits(wk)) return 0;
  bool failed = false;
  vn_fiber_context* ready = poll_once(poller_of(wk), 0, false, &failed);
  int n = 0;
  for (vn_fiber_context* f = ready; f != nullptr; f = f->next) n++;
  vn_fiber_make_ready_list(ready);
  return n;
}

bool vn_reactor_running() { return R.running.load(std::memory_order_acquire) != 0; }

bool vn_reactor_socket_waits(const vn_worker* wk) {
  return R.running.load(std::memory_order_acquire) && R.pollers[poller_of(wk)].waits.load(std::memory_order_relaxed) > 0;
}

vn_fiber_context* vn_reactor_sleep(vn_worker* wk, int64_t timeout_ms) {
  bool failed = false;
  vn_fiber_context* ready = poll_once(poller_of(wk), timeout_ms, true, &failed);
  if (failed) vnp_sleep_ms(1);  // a broken poller would spin
  return ready;
}

void vn_reactor_wake(vn_worker* wk) { vnp_poller_wake(&R.pollers[poller_of(wk)].poller); }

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
  for (vn_reactor_waiter* w = claimed_waiters; w != nullptr; w = w->next)
    w->result = owner_cancelled(w) ? cancelled_result(w) : 1;
  vn_fiber_make_ready_list(unlink_all(claimed_waiters, TASK_LIST_TAKEN));
}

void vn_reactor_lookup_done_locked(vn_reactor_waiter* w) {
  if (!claim(w)) return;
  w->result = owner_cancelled(w) ? kCancelledResult : 1;
  unlink_claimed(w, HELD_REACTOR);
  vn_fiber_make_ready(w->fiber);
}

namespace {

// Every poller that may watch the socket stops (under e's lock).
void forget_everywhere(fd_entry* e, int64_t socket) {
  if (!R.running.load(std::memory_order_acquire)) return;
  for (int32_t p = 0; p < R.poller_count; p++)
    if (maybe_watching(e, p)) stop_watching(e, p, socket);
}

// A close is under way: parked waits on the socket end with -1, the poller
// stops watching it, and a wait that began before now never links itself
// to the number (nor, while `closing`, one that begins later).  The entry,
// or none when no wait can name the socket or the scheduler is stopping;
// *held tells whether to release the hold that keeps the reactor alive.
fd_entry* announce_close(int64_t socket, bool closing, bool* held) {
  *held = false;
  const uint64_t seq = R.closes.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (!R.waits_begun.load(std::memory_order_seq_cst)) return nullptr;  // no wait can name it
  // A thread that runs no task holds the scheduler open meanwhile: a
  // shutdown would otherwise stop the reactor under its feet once the
  // last waiter it hands back has ended its task.  Refused once stopping:
  // then no wait is left to end.
  vn_thread_context* ctx = vn_thread_ctx();
  if (ctx->worker_index < 0 && ctx->current_task == nullptr) {
    if (!vn_work_hold()) return nullptr;
    *held = true;
  }
  fd_entry* e = fd_make(socket);
  if (e == nullptr) return nullptr;
  vn_reactor_waiter* mine = nullptr;
  vnp_spin_lock(&e->lock);
  if (seq > e->closed_at) e->closed_at = seq;
  e->closing = closing;
  e->recv_hint.store(0, std::memory_order_relaxed);
  claim_all_failed(e, &mine);
  forget_everywhere(e, socket);
  vnp_spin_unlock(&e->lock);
  vn_fiber_make_ready_list(unlink_all(mine, 0));
  return e;
}

}  // namespace

void vn_reactor_socket_closing(int64_t socket) {
  bool held = false;
  announce_close(socket, false, &held);
  if (held) vn_work_release();
}

int vn_reactor_close(int64_t socket, int (*close_fn)(int64_t)) {
  bool held = false;
  fd_entry* e = announce_close(socket, true, &held);
  int rc = close_fn(socket);
  if (e != nullptr) {
    // The number is free now: a new descriptor may take it and be waited on.
    vnp_spin_lock(&e->lock);
    e->closing = 0;
    vnp_spin_unlock(&e->lock);
  }
  if (held) vn_work_release();
  return rc;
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
  // The workers are joined: nothing sleeps in a poller or starts the
  // reactor again.
  if (!R.running.load(std::memory_order_acquire)) return;
  vnp_mutex_lock(&vn_reactor_lock);
  close_pollers();
  for (auto& b : R.blocks) free(b.exchange(nullptr));
  R.running.store(0, std::memory_order_release);
  vnp_mutex_unlock(&vn_reactor_lock);
}
