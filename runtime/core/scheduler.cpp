// Tasks on fibers across a fixed set of worker threads.
//
// Each worker keeps a deque of new tasks (popped newest-first by its owner,
// stolen oldest-first by the others) and a list of its parked fibers that
// are ready again; it alternates between the two so that neither starves.
// A started fiber never moves to another worker.  Tasks that a plain thread
// deals out in turn are therefore taken by another worker only when that
// leaves the workers' loads no less even (take_keeps_balance); tasks
// spawned inside tasks are taken freely.
#include "core/scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/text.h"

constinit vn_scheduler vn_sched{};

// ---- Task records ----

static vn_worker* own_worker() {
  int32_t i = vn_thread_ctx()->worker_index;
  return i >= 0 && i < vn_sched.worker_count ? &vn_sched.workers[i] : nullptr;
}

static vn_task* task_alloc() { return vn_task_record_take(own_worker()); }

static void live_unlink(vn_task* t);

static void task_free(vn_task* t) {
  live_unlink(t);
  if (t->cond_ready) vnp_cond_destroy(&t->cond);
  vn_task_record_give(own_worker(), t);
}

bool vn_task_cancel_requested(vn_task* t) {
  if (t == nullptr) return false;
  vnp_mutex_lock(&t->lock);
  bool c = t->cancel_requested != 0;
  vnp_mutex_unlock(&t->lock);
  return c;
}

bool vn_task_done(vn_task* t) {
  if (t == nullptr) return false;
  vnp_mutex_lock(&t->lock);
  bool d = t->done != 0;
  vnp_mutex_unlock(&t->lock);
  return d;
}

void vn_task_retain(vn_task* t) { t->refs.fetch_add(1, std::memory_order_relaxed); }

void vn_task_release(vn_task* t) {
  if (((t->refs.fetch_sub(1, std::memory_order_acq_rel) - 1) & ~kOwnerGone) == 0) task_free(t);
}

void vn_task_release_owner(vn_task* t) {
  // The mark and the drop in one step: an await on another core pays for
  // one contended operation on the record, not two.
  int64_t old = t->refs.load(std::memory_order_relaxed);
  int64_t now;
  do {
    if (old & kOwnerGone) return;
    now = (old | kOwnerGone) - 1;
  } while (!t->refs.compare_exchange_weak(old, now, std::memory_order_acq_rel, std::memory_order_relaxed));
  if ((now & ~kOwnerGone) == 0) task_free(t);
}

// ---- Settings ----

int32_t vn_worker_count_setting() {
  int32_t n = vnp_processor_count();
  if (n < 1) n = 1;
  const char* env = getenv("VN_ASYNC_THREADS");
  int64_t v = 0;
  if (env != nullptr && *env != '\0' && vn_parse_count(env, false, &v) && v > 0) n = static_cast<int32_t>(v);
  return n;
}

// ---- Workers ----

// Pooled stacks whose memory idle workers leave in place: enough for the
// next burst of short tasks to start without a page fault.  The others give
// theirs back once no stack has left the pool for this long: not while
// tasks are still being started anywhere (a burst of sleepers keeps some
// workers idle for long stretches while others start tasks), when the
// trimmed stacks would only fault their pages in again.
constexpr int64_t kWarmStacks = 256;
constexpr int64_t kTrimDelayMs = 1000;
constexpr int64_t kTrimLookMs = 100;

// How a worker sleeps (its `sleeping`): on its condition, or, once fibers
// may wait on sockets, in its poller, which collects their readiness
// itself, so that no other thread has to wake it for them.
enum : int32_t { kAwake = 0, kOnCond = 1, kInPoller = 2 };

// Ends the sleep of w as it sleeps (under w's lock).
static void end_sleep_locked(vn_worker* w) {
  const int32_t how = w->sleeping.load(std::memory_order_relaxed);
  w->sleeping.store(kAwake, std::memory_order_relaxed);
  if (how == kInPoller)
    vn_reactor_wake(w);
  else
    vnp_cond_broadcast(&w->cond);
}

static bool wake_if_sleeping(vn_worker* w) {
  if (w->sleeping.load(std::memory_order_seq_cst) == kAwake) return false;
  bool woke = false;
  vnp_mutex_lock(&w->lock);
  if (w->sleeping.load(std::memory_order_relaxed) != kAwake) {
    end_sleep_locked(w);
    woke = true;
  }
  vnp_mutex_unlock(&w->lock);
  return woke;
}

// A new task is on some deque: make sure a sleeping worker, if there is one,
// gets up for it, so that queued work never waits while every worker sleeps.
// Dekker with the idle worker: we store the deque's count, then look for
// sleepers; it announces its sleep, then looks at every deque's count.  It
// may pass over a deque whose task it would not take (work_waits_for) only
// when it sees that deque's owner awake: that owner announces its own sleep
// later and then sees its own deque, so the pair spawner and owner keeps
// the guarantee; an owner seen asleep keeps the idle worker up, and its
// step wakes that owner.
static void wake_one(vn_worker* preferred) {
  if (preferred != nullptr && wake_if_sleeping(preferred)) return;
  for (int32_t i = 0; i < vn_sched.worker_count; i++)
    if (wake_if_sleeping(&vn_sched.workers[i])) return;
}

void vn_workers_wake_all() {
  for (int32_t i = 0; i < vn_sched.worker_count; i++) {
    vn_worker* w = &vn_sched.workers[i];
    vnp_mutex_lock(&w->lock);
    end_sleep_locked(w);
    vnp_mutex_unlock(&w->lock);
  }
}

// Appends the chain head..tail to w's ready list and wakes w if it sleeps.
static void append_ready(vn_worker* w, vn_fiber_context* head, vn_fiber_context* tail) {
  vnp_spin_lock(&w->ready_lock);
  if (w->ready_tail != nullptr)
    w->ready_tail->next = head;
  else
    __atomic_store_n(&w->ready_head, head, __ATOMIC_RELEASE);
  w->ready_tail = tail;
  vnp_spin_unlock(&w->ready_lock);
  // Dekker with the worker's sleep, as for a spawn: the fiber is listed
  // before we look at `sleeping`; the worker announces its sleep before it
  // looks at the list.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  wake_if_sleeping(w);
}

void vn_fiber_make_ready(vn_fiber_context* f) {
  f->next = nullptr;
  append_ready(f->worker, f, f);
}

void vn_fiber_make_ready_list(vn_fiber_context* list) {
  // One append and at most one wake per worker, each worker's fibers in
  // their order on the list.
  while (list != nullptr) {
    vn_worker* w = list->worker;
    vn_fiber_context *head = nullptr, *tail = nullptr, *rest = nullptr, **rest_tail = &rest;
    for (vn_fiber_context* f = list; f != nullptr;) {
      vn_fiber_context* next = f->next;
      f->next = nullptr;
      if (f->worker == w) {
        if (tail != nullptr)
          tail->next = f;
        else
          head = f;
        tail = f;
      } else {
        *rest_tail = f;
        rest_tail = &f->next;
      }
      f = next;
    }
    append_ready(w, head, tail);
    list = rest;
  }
}

static vn_fiber_context* pop_ready(vn_worker* w) {
  // Only this worker takes from its list, so an empty peek is safe to trust
  // until the next step; a fiber made ready meanwhile is seen then.
  if (__atomic_load_n(&w->ready_head, __ATOMIC_ACQUIRE) == nullptr) return nullptr;
  vnp_spin_lock(&w->ready_lock);
  vn_fiber_context* f = w->ready_head;
  if (f != nullptr) {
    __atomic_store_n(&w->ready_head, f->next, __ATOMIC_RELAXED);
    if (f->next == nullptr) w->ready_tail = nullptr;
    f->next = nullptr;
  }
  vnp_spin_unlock(&w->ready_lock);
  return f;
}

static bool has_ready(vn_worker* w) { return __atomic_load_n(&w->ready_head, __ATOMIC_SEQ_CST) != nullptr; }

// Whether thief may take victim's oldest task (under the victim's deque
// lock).  A task dealt from a plain thread is often long-lived (the driver
// of a connection) and its fiber stays on the worker that starts it, so a
// worker that happens to get up first would collect the shares of owners
// still getting up, and the most loaded worker sets the pace of them all.
// Such a task is taken only when that leaves the load no less even: the
// thief's live fibers and queue with it are no more than the victim's
// without it.  Each side counts less the tasks ever dealt to it: the
// deals go round in turn, so their counts differ by one at most (but for
// deals still on their way), and without them a thief whose share of the
// round being dealt has not come yet would take the share of one whose
// has, and then get its own too.
// A thief with nothing live or queued therefore always takes from an owner
// busy with a task (a batch of short tasks is shared out as before), while
// one holding more parked fibers than the victim will have leaves the task
// to it.  Tasks spawned inside tasks are taken freely: fork-join children
// must spread.
static bool take_keeps_balance(const vn_worker* thief, const vn_worker* victim, const vn_task* oldest) {
  if (!oldest->dealt) return true;
  // The deal count first: a deal that lands meanwhile is then never in the
  // thief's deal count without being in its queue (deque_push), so it can
  // only make the thief look more loaded.
  const int64_t thief_dealt = thief->dealt.load(std::memory_order_acquire);
  const int64_t thief_load =
      thief->live.load(std::memory_order_relaxed) + __atomic_load_n(&thief->count, __ATOMIC_RELAXED);
  const int32_t victim_live = victim->live.load(std::memory_order_relaxed);
  // Neither side holds a fiber: the task starts on an empty worker either
  // way, and the thief saves the owner's wake-up (a plain thread that spawns
  // and awaits one task at a time pays one per task otherwise).  While a
  // round is still being dealt this may leave a share one off.
  if (thief_load == 0 && victim_live == 0) return true;
  const int64_t victim_load = victim_live + victim->count;
  return thief_load - thief_dealt + 1 <= victim_load - victim->dealt.load(std::memory_order_relaxed);
}

static bool any_queued() {
  for (int32_t i = 0; i < vn_sched.worker_count; i++)
    if (__atomic_load_n(&vn_sched.workers[i].count, __ATOMIC_SEQ_CST) > 0) return true;
  return false;
}

static vn_task* pop_own(vn_worker* w) {
  vn_task* t = nullptr;
  // A zero read without the lock is stale only during a concurrent push,
  // which the worker sees when it looks at the deques before it sleeps.
  if (__atomic_load_n(&w->count, __ATOMIC_RELAXED) == 0) return nullptr;
  vnp_spin_lock(&w->deque_lock);
  if (w->count >= 1) {
    w->tail = (w->tail - 1 + w->capacity) % w->capacity;
    t = w->buffer[w->tail];
    __atomic_store_n(&w->count, w->count - 1, __ATOMIC_RELAXED);
  }
  vnp_spin_unlock(&w->deque_lock);
  return t;
}

// Takes v's oldest task for w unless that would leave the load less even
// (then *declined).
static vn_task* steal_from(vn_worker* w, vn_worker* v, bool* declined) {
  vn_task* t = nullptr;
  vnp_spin_lock(&v->deque_lock);
  if (v->count >= 1) {
    if (take_keeps_balance(w, v, v->buffer[v->head])) {
      t = v->buffer[v->head];
      v->head = (v->head + 1) % v->capacity;
      __atomic_store_n(&v->count, v->count - 1, __ATOMIC_RELAXED);
    } else {
      *declined = true;
    }
  }
  vnp_spin_unlock(&v->deque_lock);
  return t;
}

// Before it sleeps: whether a task is queued that w would take, or that
// waits for an owner who sleeps.  A task that w leaves to an owner that is
// awake (or already woken) is that owner's to see, since every worker looks
// at its own deque after announcing its sleep; so a worker holding more
// than the others does not spin on deques it would not take from.
static bool work_waits_for(vn_worker* w) {
  for (int32_t i = 0; i < vn_sched.worker_count; i++) {
    vn_worker* v = &vn_sched.workers[i];
    if (__atomic_load_n(&v->count, __ATOMIC_SEQ_CST) == 0) continue;
    if (v == w || v->sleeping.load(std::memory_order_seq_cst) != kAwake) return true;
    vnp_spin_lock(&v->deque_lock);
    const bool takes = v->count >= 1 && take_keeps_balance(w, v, v->buffer[v->head]);
    vnp_spin_unlock(&v->deque_lock);
    if (takes) return true;
  }
  return false;
}

// Takes the oldest task of another worker, in index order.  Right after it
// went idle (all false) a worker takes only from sleeping owners: one that is
// awake pops its own newest task in a moment, and taking it would move a
// short child away from the parent parked for it.  An owner asleep over a
// task left to it is woken: queued work never waits on a sleeping owner.
static vn_task* steal(vn_worker* w, bool all) {
  for (int32_t i = 0; i < vn_sched.worker_count; i++) {
    if (i == w->index) continue;
    vn_worker* v = &vn_sched.workers[i];
    // Unlocked peek: a stale zero only skips a victim this round, and the
    // thief looks again before it sleeps.
    if (__atomic_load_n(&v->count, __ATOMIC_RELAXED) == 0) continue;
    if (!all && v->sleeping.load(std::memory_order_relaxed) == 0) continue;
    bool declined = false;
    vn_task* t = steal_from(w, v, &declined);
    if (t != nullptr) return t;
    if (declined) wake_if_sleeping(v);
  }
  return nullptr;
}

// Pushes at the tail, growing a full deque to twice its size; false when
// there is no room and the buffer cannot grow.
static bool deque_push(vn_worker* w, vn_task* t) {
  vnp_spin_lock(&w->deque_lock);
  if (w->count == w->capacity) {
    int32_t cap = w->capacity == 0 ? 64 : w->capacity * 2;
    auto* nb = static_cast<vn_task**>(malloc(sizeof(vn_task*) * static_cast<size_t>(cap)));
    if (nb != nullptr) {
      for (int32_t i = 0; i < w->count; i++) nb[i] = w->buffer[(w->head + i) % w->capacity];
      free(w->buffer);
      w->buffer = nb;
      w->capacity = cap;
      w->head = 0;
      w->tail = w->count;
    }
  }
  bool ok = w->buffer != nullptr && w->count < w->capacity;
  if (ok) {
    w->buffer[w->tail] = t;
    w->tail = (w->tail + 1) % w->capacity;
    __atomic_store_n(&w->count, w->count + 1, __ATOMIC_RELAXED);
    if (t->dealt) w->dealt.store(w->dealt.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  vnp_spin_unlock(&w->deque_lock);
  return ok;
}

int64_t vn_task_call_entry(vn_task* t) {
  if (t->entry != nullptr) return t->entry(t->user);
  return t->entry0();
}

static void fiber_main(void* arg) {
  auto* f = static_cast<vn_fiber_context*>(arg);
  f->result = vn_task_call_entry(f->task);
  f->finished = 1;
  f->fiber.finishing = true;
  vnp_fiber_switch(&f->fiber, &f->worker->sched_fiber);
}

static void park(vn_fiber_context* f) { vnp_fiber_switch(&f->fiber, &f->worker->sched_fiber); }

void vn_fiber_park() { park(vn_thread_ctx()->current_fiber); }

static void resume(vn_worker* w, vn_fiber_context* f) {
  // Fibers never migrate: this worker created f and is the only thread that
  // ever switches to it, so the thread context read here and inside the
  // fiber is the same record before and after every switch.
  vn_thread_context* ctx = vn_thread_ctx();
  vn_task* saved_task = ctx->current_task;
  vn_fiber_context* saved_fiber = ctx->current_fiber;
  ctx->current_task = f->task;
  ctx->current_fiber = f;
  vnp_fiber_switch(&w->sched_fiber, &f->fiber);
  ctx->current_task = saved_task;
  ctx->current_fiber = saved_fiber;
  if (f->finished) {
    w->live.store(w->live.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    int64_t result = f->result;
    vn_task* t = f->task;
    vnp_fiber_fini(&f->fiber);
    vnp_fiber_stack_give(&w->stacks, &f->fiber.stack);
    vn_task_complete(t, result);
  }
}

// Claims a task taken from a queue: false (and completed) when it was
// cancelled before it could start.
static bool claim(vn_task* t) {
  vnp_mutex_lock(&t->lock);
  bool cancelled = t->cancel_requested != 0;
  if (!cancelled) t->status = VN_TASK_RUNNING;
  vnp_mutex_unlock(&t->lock);
  // Decided under the lock, completed outside it: completion takes it again.
  if (cancelled) vn_task_complete(t, 0);
  return !cancelled;
}

static void start_task(vn_worker* w, vn_task* t) {
  if (!claim(t)) return;
  if (!w->has_fiber) {
    vn_task_complete(t, -1);
    return;
  }
  vn_fiber_context* f = &t->fiber_ctx;
  vnp_fiber_stack stack{};
  if (!vnp_fiber_stack_take(&w->stacks, &stack)) {
    vn_task_complete(t, -1);
    return;
  }
  // Published for cancellations, which look for the wait the fiber parks in
  // through its worker.
  __atomic_store_n(&f->worker, w, __ATOMIC_RELEASE);
  f->task = t;
  vnp_fiber_init(&f->fiber, stack, fiber_main, f);
  w->live.store(w->live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  resume(w, f);
}

// A searching worker that found work: when it was the last one looking and
// more work waits, another worker must get up for it.
static void stop_searching(vn_worker* w) {
  if (!w->searching) return;
  w->searching = 0;
  if (vn_sched.searching.fetch_sub(1, std::memory_order_seq_cst) == 1 && any_queued()) wake_one(nullptr);
}

// One step; a worker that has just gone idle first gives the owners of the
// other deques a moment to pop their own newest tasks before it steals them.
// Ends the waits whose deadlines have passed; their fibers join the ready list.
static void fire_timers(vn_worker* w) {
  int64_t next = w->next_deadline.load(std::memory_order_relaxed);
  if (next == kNoDeadline) return;
  int64_t now = vnp_tick_ms();
  if (now >= next) vn_reactor_fire_timers(w, now);
}

// Steps of a busy worker between two looks at its poller: a system call
// per this many tasks or resumes is lost in their cost.
constexpr int32_t kPollEverySteps = 64;

// may_steal: also from owners that are awake; may_poll: collect socket
// readiness now and then, and when there is nothing else to do unless
// dry_poll is false (the caller sleeps in the poller next).
static int step(vn_worker* w, bool may_steal, bool may_poll, bool dry_poll = true) {
  fire_timers(w);
  // Only this worker collects the readiness of its fibers' sockets: a
  // worker that never runs dry still looks now and then.
  if (may_poll && ++w->steps_since_poll >= kPollEverySteps) {
    w->steps_since_poll = 0;
    vn_reactor_poll(w);
  }
  if (w->alternate == 1) {
    if (vn_fiber_context* f = pop_ready(w)) {
      w->alternate = 0;
      stop_searching(w);
      resume(w, f);
      return 1;
    }
  }
  vn_task* t = pop_own(w);
  if (t == nullptr) t = steal(w, may_steal);
  if (t == nullptr) {
    // Nothing new to start: a ready fiber, or one that the poller's events
    // make ready here, without waking anyone.
    vn_fiber_context* f = w->alternate == 0 ? pop_ready(w) : nullptr;
    if (f == nullptr && may_poll && dry_poll) {
      w->steps_since_poll = 0;
      if (vn_reactor_poll(w) > 0) f = pop_ready(w);
    }
    if (f == nullptr) return 0;
    stop_searching(w);
    resume(w, f);
    return 1;
  }
  w->alternate = 1;
  stop_searching(w);
  start_task(w, t);
  return 1;
}

int vn_worker_step(vn_worker* w) { return step(w, true, true); }

static void* worker_main(void* arg) {
  auto* w = static_cast<vn_worker*>(arg);
  vn_thread_ctx()->worker_index = w->index;
  vnp_mutex_lock(&vn_sched_lock);
  while (vn_sched.starting.load()) vnp_cond_wait(&vn_sched_cond, &vn_sched_lock);
  bool stop = vn_sched.stopping.load() != 0;
  vnp_mutex_unlock(&vn_sched_lock);
  if (stop) return nullptr;
  vnp_fiber_init_thread(&w->sched_fiber);
  w->has_fiber = 1;
  for (;;) {
    // Run dry, its poller is asked by the sleep below: a worker whose
    // fibers wait on sockets goes there at once, since the poll that
    // would end its spin is the very call it makes there.
    while (step(w, true, true, false)) {
    }
    // Otherwise it looks a little longer before sleeping: waking a sleeper
    // costs a system call on both sides, far more than a short task.  At
    // most half the awake workers look at once: each look reads every
    // deque, and many lookers would slow down the very spawners they wait
    // for.
    bool found = false;
    const int32_t awake = vn_sched.worker_count - vn_sched.sleepers.load(std::memory_order_relaxed);
    const bool look = !vn_reactor_socket_waits(w);
    if (look && 2 * vn_sched.searching.load(std::memory_order_relaxed) < awake) {
      w->searching = 1;
      vn_sched.searching.fetch_add(1, std::memory_order_seq_cst);
      for (int spin = 0; spin < 64 && !found; spin++) {
        found = step(w, spin >= 16, false) != 0;
        for (int i = 0; i < 32 && !found; i++) __builtin_ia32_pause();
      }
    } else if (look) {
      found = step(w, true, false) != 0;
    }
    if (found) continue;
    if (w->searching) {
      w->searching = 0;
      vn_sched.searching.fetch_sub(1, std::memory_order_seq_cst);
    }
    bool trim = false;
    vn_sched.sleepers.fetch_add(1, std::memory_order_seq_cst);
    vnp_mutex_lock(&w->lock);
    for (;;) {
      // Dekker with the spawn (see wake_one): announce the sleep, then look.
      // A worker asleep on its condition has no fiber waiting on a socket:
      // its fibers link themselves while it runs them, and it asks again
      // at its next sleep.
      const bool in_poller = vn_reactor_running();
      w->sleeping.store(in_poller ? kInPoller : kOnCond, std::memory_order_seq_cst);
      if (vn_sched.stopping.load(std::memory_order_seq_cst) || work_waits_for(w) || has_ready(w)) break;
      // Only this worker adds deadlines, so the nearest cannot move closer
      // while it sleeps.  Stacks that a burst of tasks left in the pool give
      // their memory back once the worker has been idle for a while: never
      // while a burst runs, when the page-table flushes would cost every
      // other worker.
      int64_t deadline = w->next_deadline.load(std::memory_order_relaxed);
      int64_t now = vnp_tick_ms();
      int64_t trim_at = kNoDeadline;
      // At most one look per kTrimLookMs: another thread may be at the trim.
      if (vnp_fiber_stacks_surplus(kWarmStacks))
        trim_at = std::max(now + kTrimLookMs, vnp_fiber_stacks_last_take_ms() + kTrimDelayMs);
      int64_t wake = std::min(deadline, trim_at);
      if (in_poller) {
        // Unlocked while it waits: a waker ends the poll through the poller.
        vnp_mutex_unlock(&w->lock);
        vn_fiber_context* ready = vn_reactor_sleep(w, wake == kNoDeadline ? -1 : std::max<int64_t>(wake - now, 0));
        vnp_mutex_lock(&w->lock);
        const bool woken = w->sleeping.load(std::memory_order_relaxed) == kAwake;
        w->sleeping.store(kAwake, std::memory_order_relaxed);
        if (ready != nullptr) {
          // Listed while awake: no wake-up of itself.
          vnp_mutex_unlock(&w->lock);
          vn_fiber_make_ready_list(ready);
          vnp_mutex_lock(&w->lock);
          break;
        }
        if (woken) break;
        if (wake != kNoDeadline && vnp_tick_ms() >= wake) {
          trim = wake == trim_at && vnp_tick_ms() >= vnp_fiber_stacks_last_take_ms() + kTrimDelayMs;
          break;
        }
        continue;  // another socket's edge, or a wake-up that came late: look again
      }
      if (wake == kNoDeadline) {
        vnp_cond_wait(&w->cond, &w->lock);
      } else if (wake <= now || !vnp_cond_wait_until_ns(&w->cond, &w->lock, wake * 1000000)) {
        // Stacks taken meanwhile put the trim off: the loop looks again.
        trim = wake == trim_at && vnp_tick_ms() >= vnp_fiber_stacks_last_take_ms() + kTrimDelayMs;
        break;
      }
    }
    w->sleeping.store(0, std::memory_order_relaxed);
    vnp_mutex_unlock(&w->lock);
    vn_sched.sleepers.fetch_sub(1, std::memory_order_relaxed);
    if (trim) {
      // A batch at a time, so that work and the worker's own deadlines
      // never wait long for the trim.
      while (!has_ready(w) && !any_queued() && vnp_tick_ms() < w->next_deadline.load(std::memory_order_relaxed) &&
             vnp_fiber_stacks_trim(kWarmStacks)) {
      }
    }
    if (vn_sched.stopping.load() && !has_ready(w) && !any_queued()) break;
  }
  vnp_fiber_stack_cache_clear(&w->stacks);
  vn_task_records_release(w);
  vn_timers_release(w);
  vnp_fiber_fini_thread(&w->sched_fiber);
  w->has_fiber = 0;
  return nullptr;
}

static void worker_release(vn_worker* w) {
  free(w->buffer);
  w->buffer = nullptr;
  vnp_cond_destroy(&w->cond);
}

int vn_async_start_workers() {
  if (vn_sched.started.load(std::memory_order_acquire)) return 0;
  vn_sched_lock_ensure();
  vnp_mutex_lock(&vn_sched_lock);
  while (vn_sched.starting.load()) vnp_cond_wait(&vn_sched_cond, &vn_sched_lock);
  if (vn_sched.stopping.load() || vn_sched.shut_down.load()) {
    vnp_mutex_unlock(&vn_sched_lock);
    return -1;
  }
  if (vn_sched.started.load()) {
    vnp_mutex_unlock(&vn_sched_lock);
    return 0;
  }
  int32_t n = vn_worker_count_setting();
  auto* workers = static_cast<vn_worker*>(calloc(static_cast<size_t>(n), sizeof(vn_worker)));
  if (workers == nullptr) {
    vnp_mutex_unlock(&vn_sched_lock);
    return -1;
  }
  vn_sched.worker_count = n;
  vn_sched.workers = workers;
  vn_sched.stopping.store(0);
  vn_sched.starting.store(1);
  vnp_mutex_unlock(&vn_sched_lock);

  int32_t created = 0;
  for (int32_t i = 0; i < n; i++) {
    vn_worker* w = &workers[i];
    w->index = i;
    w->capacity = 64;
    w->buffer = static_cast<vn_task**>(calloc(64, sizeof(vn_task*)));
    w->next_deadline.store(kNoDeadline, std::memory_order_relaxed);
    vnp_cond_init(&w->cond);
    if (w->buffer == nullptr || !vnp_thread_start(&w->thread, worker_main, w)) {
      worker_release(w);
      break;
    }
    created++;
  }

  vnp_mutex_lock(&vn_sched_lock);
  if (created > 0) {
    vn_sched.worker_count = created;
    vn_sched.started.store(1, std::memory_order_release);
  } else {
    free(workers);
    vn_sched.workers = nullptr;
    vn_sched.worker_count = 0;
  }
  vn_sched.starting.store(0);
  vnp_cond_broadcast(&vn_sched_cond);
  vnp_mutex_unlock(&vn_sched_lock);
  return created > 0 ? 0 : -1;
}

void vn_workers_join(vn_worker* workers, int32_t count) {
  // The records stay (the scheduler never starts again, and a late spawner
  // may still look for a sleeper in them); only their buffers go.
  for (int32_t i = 0; i < count; i++) {
    vnp_thread_join(&workers[i].thread);
    free(workers[i].buffer);
    workers[i].buffer = nullptr;
    workers[i].capacity = 0;
  }
  // No fiber runs again: the pooled stacks keep their address space only.
  while (vnp_fiber_stacks_trim(0)) {
  }
}

// ---- Spawning ----

static vn_scheduler::live_shard* shard_of(vn_task* t) { return &vn_sched.live[t->live_shard]; }

static int32_t choose_shard(vn_task* t, const vn_thread_context* ctx) {
  if (ctx->worker_index >= 0) return ctx->worker_index % kLiveShards;
  uintptr_t h = reinterpret_cast<uintptr_t>(t) >> 6;
  return static_cast<int32_t>((h ^ (h >> 7)) % kLiveShards);
}

static bool refused_now(const vn_thread_context* ctx) {
  return vn_sched.shut_down.load() || vn_sched.stopping.load() || vn_sched.cancel_all.load() ||
         (vn_sched.draining.load() && ctx->current_task == nullptr && ctx->worker_index < 0);
}

// Links a new task into the live list unless the spawn is refused.  The
// flags are read under the shard's lock: a cancelling shutdown marks every
// task in the list after raising its flag, and a draining one sums the
// shards' counts after raising its own, each under the same locks, so no
// task slips past either.
static bool live_push(vn_task* t, const vn_thread_context* ctx) {
  vn_scheduler::live_shard* s = shard_of(t);
  vnp_spin_lock(&s->lock);
  bool ok = !refused_now(ctx);
  if (ok) {
    t->live_prev = nullptr;
    t->live_next = s->head;
    if (s->head != nullptr) s->head->live_prev = t;
    s->head = t;
    s->spawned++;
    t->live_linked = 1;
  }
  vnp_spin_unlock(&s->lock);
  return ok;
}

// A task leaves the live list when its record is freed, not at completion:
// whoever frees it (the owner's await, mostly) touches the shard, so that the
// shard of a thread that spawns on other workers stays on that thread's core.
// Completions are counted by the completing thread in a count of its own.
static void live_unlink(vn_task* t) {
  if (!t->live_linked) return;
  vn_scheduler::live_shard* s = shard_of(t);
  vnp_spin_lock(&s->lock);
  if (t->live_prev != nullptr)
    t->live_prev->live_next = t->live_next;
  else if (s->head == t)
    s->head = t->live_next;
  if (t->live_next != nullptr) t->live_next->live_prev = t->live_prev;
  t->live_prev = t->live_next = nullptr;
  t->live_linked = 0;
  vnp_spin_unlock(&s->lock);
}

static void count_completion() {
  if (vn_worker* w = own_worker())
    w->completed.fetch_add(1, std::memory_order_seq_cst);
  else
    vn_sched.other_completed.fetch_add(1, std::memory_order_seq_cst);
}

void vn_live_tasks_each_locked(void (*fn)(vn_task* t)) {
  for (auto& s : vn_sched.live) {
    vnp_spin_lock(&s.lock);
    for (vn_task* t = s.head; t != nullptr; t = t->live_next) fn(t);
    vnp_spin_unlock(&s.lock);
  }
}

bool vn_work_drained() {
  // Completions are summed before spawns, each count only ever grows and a
  // task is counted as spawned before it can complete: equal sums mean that
  // nothing was in flight at the moment between the two passes.
  int64_t completed = vn_sched.other_completed.load(std::memory_order_seq_cst), spawned = 0;
  for (int32_t i = 0; i < vn_sched.worker_count; i++)
    completed += vn_sched.workers[i].completed.load(std::memory_order_seq_cst);
  for (auto& s : vn_sched.live) {
    vnp_spin_lock(&s.lock);
    spawned += s.spawned;
    vnp_spin_unlock(&s.lock);
  }
  return spawned == completed;
}

// A shutdown waits on vn_sched_cond until vn_work_drained.
static void notify_drain() {
  if (vn_sched.draining.load(std::memory_order_seq_cst) == 0) return;
  vnp_mutex_lock(&vn_sched_lock);
  vnp_cond_broadcast(&vn_sched_cond);
  vnp_mutex_unlock(&vn_sched_lock);
}

// Counted as a spawn and a completion, as a task is.  Taken under
// vn_sched_lock, where a shutdown decides that the work has drained and
// sets stopping in one step, so a hold either keeps it draining or sees it
// stopping.
bool vn_work_hold() {
  vn_sched_lock_ensure();
  vnp_mutex_lock(&vn_sched_lock);
  bool ok = !vn_sched.stopping.load() && !vn_sched.shut_down.load();
  if (ok) {
    vn_scheduler::live_shard* s = &vn_sched.live[0];
    vnp_spin_lock(&s->lock);
    s->spawned++;
    vnp_spin_unlock(&s->lock);
  }
  vnp_mutex_unlock(&vn_sched_lock);
  return ok;
}

void vn_work_release() {
  count_completion();
  notify_drain();
}

// Puts a linked task on a deque and wakes a worker for it; false (and the
// task unlinked) when the deque cannot take it.
static bool push_to_workers(vn_task* t, const vn_thread_context* ctx) {
  int32_t i;
  if (ctx->worker_index >= 0 && ctx->worker_index < vn_sched.worker_count) {
    i = ctx->worker_index;
    t->dealt = 0;
  } else {
    int64_t rr = vn_sched.round_robin.fetch_add(1, std::memory_order_relaxed);
    if (rr < 0) rr = 0;
    i = static_cast<int32_t>(rr % vn_sched.worker_count);
    t->dealt = 1;
  }
  vn_worker* w = &vn_sched.workers[i];
  if (!deque_push(w, t)) {
    count_completion();  // counted as done: the counts only ever grow
    notify_drain();
    return false;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (vn_sched.searching.load(std::memory_order_seq_cst) == 0) wake_one(w);
  return true;
}

// Worker spawns stay off vn_sched_lock: see live_push.  A spawner that is
// no worker may still wake a worker after its task ran and a shutdown
// finished; the worker records therefore outlive the shutdown.
static bool submit_to_workers(vn_task* t, const vn_thread_context* ctx) {
  return live_push(t, ctx) && push_to_workers(t, ctx);
}

static bool submit_to_pool(vn_task* t, const vn_thread_context* ctx) {
  vnp_mutex_lock(&vn_sched_lock);
  bool ok = live_push(t, ctx);
  if (ok && !vn_pool_push_locked(t)) {
    count_completion();  // counted as done: the counts only ever grow
    ok = false;
  }
  vnp_mutex_unlock(&vn_sched_lock);
  return ok;
}

static vn_task* submit(vn_task* t, vn_task_fn0 entry0, vn_task_entry entry, void* user, vn_task_cleanup cleanup,
                       bool blocking) {
  if (t == nullptr) {
    if (cleanup != nullptr) cleanup(user, 0);
    return nullptr;
  }
  t->entry0 = entry0;
  t->entry = entry;
  t->user = user;
  t->cleanup = cleanup;
  t->blocking = blocking ? 1 : 0;
  t->refs.store(2, std::memory_order_relaxed);  // the owner's and the completion's
  const vn_thread_context* ctx = vn_thread_ctx();
  t->live_shard = choose_shard(t, ctx);
  if (!(blocking ? submit_to_pool(t, ctx) : submit_to_workers(t, ctx))) {
    if (cleanup != nullptr) cleanup(user, 0);
    task_free(t);
    return nullptr;
  }
  return t;
}

static vn_task* new_task() { return vn_async_start_workers() == 0 ? task_alloc() : nullptr; }

vn_task* vn_async_submit(vn_task_fn0 entry0, vn_task_entry entry, void* user, vn_task_cleanup cleanup, bool blocking) {
  vn_task* t = entry0 != nullptr || entry != nullptr ? new_task() : nullptr;
  return submit(t, entry0, entry, user, cleanup, blocking);
}

vn_task* vn_async_submit_args(vn_task_entry entry, void* const args[3], vn_task_cleanup cleanup, bool blocking) {
  vn_task* t = new_task();
  if (t == nullptr) {
    if (cleanup != nullptr) {
      void* copy[3] = {args[0], args[1], args[2]};
      cleanup(copy, 0);
    }
    return nullptr;
  }
  for (int i = 0; i < 3; i++) t->args[i] = args[i];
  return submit(t, nullptr, entry, t->args, cleanup, blocking);
}

// ---- Completion ----

void vn_task_complete(vn_task* t, int64_t result) {
  if (t->cleanup != nullptr) {
    vn_task_cleanup c = t->cleanup;
    void* user = t->user;
    t->cleanup = nullptr;
    t->user = nullptr;
    c(user, result);
  }
  // A fiber that waits for this task is itself unfinished work, so the
  // shutdown cannot see the work drained while anyone is left to be handed
  // back below.
  count_completion();
  notify_drain();

  vnp_mutex_lock(&t->lock);
  // A detached task's owner reference is ours to drop, in the same step that
  // marks the task done, so a task frame that sees it done never drops it as
  // well.  Our own reference keeps the record.
  if (t->detached) vn_task_release_owner(t);
  t->result = result;
  t->status = t->cancel_requested ? VN_TASK_CANCELLED : VN_TASK_DONE;
  __atomic_store_n(&t->done, 1, __ATOMIC_RELEASE);  // after the rest: awaits read them without the lock
  vn_fiber_context* waiters = t->waiters;
  t->waiters = nullptr;
  if (t->thread_waiters > 0) vnp_cond_broadcast(&t->cond);
  // Timed waits parked on the reactor link themselves only while the task
  // is not done, under this lock too: the list is complete here.
  vn_reactor_waiter* timed = t->awaited_by != nullptr ? vn_reactor_task_done_locked(t->awaited_by) : nullptr;
  t->awaited_by = nullptr;
  vnp_mutex_unlock(&t->lock);

  vn_fiber_make_ready_list(waiters);
  if (timed != nullptr) vn_reactor_task_done(timed);
  vn_task_release(t);  // the completion's own reference: the record outlives everything above
}

void vn_task_run(vn_task* t) {
  if (!claim(t)) return;
  vn_thread_context* ctx = vn_thread_ctx();
  vn_task* saved = ctx->current_task;
  ctx->current_task = t;
  int64_t result = vn_task_call_entry(t);
  ctx->current_task = saved;
  vn_task_complete(t, result);
}

// ---- Spawn records ----
// args: the entry, its argument, and the second argument or the owned
// argument's destructor.

static int64_t run1(void* user) {
  auto* a = static_cast<void**>(user);
  return reinterpret_cast<vn_task_fn1>(a[0])(a[1]);
}

static int64_t run2(void* user) {
  auto* a = static_cast<void**>(user);
  return reinterpret_cast<vn_task_fn2>(a[0])(a[1], a[2]);
}

static void destroy_owned(void* user, int64_t) {
  auto* a = static_cast<void**>(user);
  reinterpret_cast<vn_task_dtor>(a[2])(a[1]);
}

vn_task* vn_spawn_ptr(vn_task_fn1 entry, void* arg, bool blocking) {
  if (entry == nullptr) return nullptr;
  void* const args[3] = {reinterpret_cast<void*>(entry), arg, nullptr};
  return vn_async_submit_args(run1, args, nullptr, blocking);
}

vn_task* vn_spawn_ptr_owned(vn_task_fn1 entry, void* arg, vn_task_dtor dtor, bool blocking) {
  if (arg == nullptr || dtor == nullptr) return nullptr;
  if (entry == nullptr) {
    dtor(arg);
    return nullptr;
  }
  void* const args[3] = {reinterpret_cast<void*>(entry), arg, reinterpret_cast<void*>(dtor)};
  return vn_async_submit_args(run1, args, destroy_owned, blocking);
}

// ---- Exports ----

VN_API vn_task* vn_async_spawn(vn_task_fn0 entry) {
  if (entry == nullptr) return nullptr;
  return vn_async_submit(entry, nullptr, nullptr, nullptr, false);
}

VN_API vn_task* vn_async_spawn1(vn_task_fn1 entry, void* arg) { return vn_spawn_ptr(entry, arg, false); }
VN_API vn_task* vn_async_spawn_ptr(vn_task_fn1 entry, void* arg) { return vn_spawn_ptr(entry, arg, false); }

VN_API vn_task* vn_async_spawn2(vn_task_fn2 entry, void* first, void* second) {
  if (entry == nullptr) return nullptr;
  void* const args[3] = {reinterpret_cast<void*>(entry), first, second};
  return vn_async_submit_args(run2, args, nullptr, false);
}

VN_API vn_task* vn_async_spawn_ptr_owned(vn_task_fn1 entry, void* arg, vn_task_dtor destructor) {
  return vn_spawn_ptr_owned(entry, arg, destructor, false);
}

VN_API int64_t vn_async_status(vn_task* task) {
  if (task == nullptr) return -1;
  vnp_mutex_lock(&task->lock);
  int64_t s = task->status;
  vnp_mutex_unlock(&task->lock);
  return s;
}

VN_API int64_t vn_async_pending(void) {
  int64_t n = vn_pool_queued();
  vn_sched_lock_ensure();
  vnp_mutex_lock(&vn_sched_lock);
  // Once stopping the deques are drained and the workers may be going away.
  int32_t count = vn_sched.stopping.load() ? 0 : vn_sched.worker_count;
  for (int32_t i = 0; i < count; i++) {
    vn_worker* w = &vn_sched.workers[i];
    vnp_spin_lock(&w->deque_lock);
    n += w->count;
    vnp_spin_unlock(&w->deque_lock);
  }
  vnp_mutex_unlock(&vn_sched_lock);
  return n;
}

VN_API int64_t vn_async_workers(void) {
  if (vn_async_start_workers() != 0) return 0;
  vn_sched_lock_ensure();
  vnp_mutex_lock(&vn_sched_lock);
  int64_t n = vn_sched.started.load() ? vn_sched.worker_count : 0;
  vnp_mutex_unlock(&vn_sched_lock);
  return n;
}

VN_API int64_t vn_async_yield(void) {
  vn_fiber_context* f = vn_thread_ctx()->current_fiber;
  if (f != nullptr) {
    // The fiber read once: GCC 12 miscompiles the sanitizer's null check of
    // a second thread-local address here (a flag test after an lea).
    vn_fiber_make_ready(f);
    park(f);
  } else {
    vnp_thread_yield();
  }
  return 0;
}
