// What the scheduler, the blocking pool, the reactor and the services built
// on them share.
//
// Locks: vn_sched_lock guards the scheduler's flags, the blocking queue and
// the task frames; a live-task shard's lock its part of the live list;
// vn_reactor_lock the reactor's start and the resolver queue (see below); a
// descriptor's lock in the reactor the waits on that socket.  A worker's
// deque lock guards its deque; a worker's ready lock its ready list, its own
// lock its sleep, its wait lock its timers and the parked waits of its
// fibers; a task's lock guards its state and waiters.  Order: vn_sched_lock,
// then a shard lock, then vn_reactor_lock, then a task's lock, then a
// worker's wait lock, and never the other way round; a worker's own lock,
// then a deque lock (its look before it sleeps); a descriptor's lock is
// taken alone.  Program code (entries, cleanups, destructors) never runs
// under any of them, and no lock is held across a fiber switch.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/core.h"
#include "platform/fiber.h"
#include "platform/resolve.h"
#include "platform/spinlock.h"
#include "platform/sync.h"
#include "platform/thread.h"

struct vn_worker;
struct vn_reactor_waiter;

typedef int64_t (*vn_task_entry)(void* user);
typedef void (*vn_task_cleanup)(void* user, int64_t result);

// A task's status, as vn_async_status reports it.
enum vn_task_status : int32_t {
  VN_TASK_QUEUED = 0,
  VN_TASK_RUNNING = 1,
  VN_TASK_DONE = 2,
  VN_TASK_CANCELLED = 3,  // cancel was requested at some time before completion
};

// What a cancelled task's await, its runtime waits and its commands give.
constexpr int64_t kCancelledResult = -125;

// In vn_task::refs: the owner's reference is gone.
constexpr int64_t kOwnerGone = int64_t{1} << 62;

// An item's link in a work queue (see the work queues below).
struct vn_work_link {
  vn_work_link* next;
  int32_t queued;  // on the queue right now
};

struct vn_fiber_context {
  vn_worker* worker;
  vn_task* task;
  vn_fiber_context* next;  // ready list or a task's waiter list
  int64_t result;
  int32_t finished;
  vnp_fiber fiber;
};

struct vn_task {
  vn_task_fn0 entry0;   // entry without argument
  vn_task_entry entry;  // entry with user data, used when set
  void* user;
  vn_task_cleanup cleanup;  // runs once at completion or refusal
  int64_t result;
  int32_t done;              // set last under the lock, atomically: awaits read the result after it without the lock
  int32_t status;            // vn_task_status
  int32_t cancel_requested;  // written under the lock, atomically: waits read it without
  int32_t detached;
  int64_t last_error;         // networking's slot while this task runs
  vn_fiber_context* waiters;  // fibers parked in an await of this task
  vn_task* live_prev;
  vn_task* live_next;
  vn_work_link pool_link;  // in the blocking queue
  vnp_mutex lock;
  vnp_cond cond;  // created on first use by a thread that blocks
  int32_t cond_ready;
  int32_t thread_waiters;  // threads blocked on cond
  int32_t blocking;        // runs on the blocking pool
  int32_t live_shard;      // which shard of the live-task list holds it
  int32_t live_linked;     // in that shard's list (until the record is freed)
  int32_t dealt;           // dealt to a worker by a plain thread (see take_keeps_balance)
  // The owner's reference, the completion's (dropped when the completing
  // thread is done with the record) and one for every timed waiter parked on
  // the reactor and every task frame bound to it: the record is freed when
  // the last one goes, so no waiter reads a task its owner already awaited.
  // kOwnerGone is set with the owner's drop: by vn_async_await, by the
  // completion of a detached task, or by the last drop of a task frame that
  // the task was bound to (whichever comes first releases it).
  std::atomic<int64_t> refs;
  // The reactor wait this task's own fiber is parked in (under its worker's
  // wait lock), and the reactor waits for this task to finish (under the
  // task's lock).
  vn_reactor_waiter* parked;
  vn_reactor_waiter* awaited_by;
  // Kept inside the record to save two allocations per task: the fiber
  // context of its run on a worker, and the spawn's entry and arguments.
  vn_fiber_context fiber_ctx;
  void* args[3];
};

struct alignas(64) vn_worker {
  int32_t index;
  vnp_thread thread;
  // The deque of new tasks: the owner pops the newest, thieves the oldest.
  vnp_spinlock deque_lock;
  vn_task** buffer;
  int32_t capacity, tail, head, count;
  // Fibers started here and not yet finished (running, ready or parked):
  // written by the worker only, read by thieves.
  std::atomic<int32_t> live;
  // Tasks ever dealt to it from plain threads: written under the deque
  // lock, read by thieves without it.
  std::atomic<int64_t> dealt;
  // Fibers of this worker that are ready to resume.
  alignas(64) vnp_spinlock ready_lock;
  vn_fiber_context* ready_head;
  vn_fiber_context* ready_tail;
  // The worker's sleep: it announces it in `sleeping`, then looks for work
  // once more, then waits on `cond` under `lock`.
  alignas(64) vnp_mutex lock;
  vnp_cond cond;
  std::atomic<int32_t> sleeping;
  // Deadlines of this worker's parked fibers, nearest first: only the worker
  // adds to them and fires them, so its sleep never needs a wake-up for a
  // new one.  The wait lock guards them and the end of its fibers' waits.
  alignas(64) vnp_spinlock wait_lock;
  // Deadlines in buckets, one per deadline (a tick count), each a list of
  // slots in the order they were added, and a binary heap of the buckets,
  // nearest first (scheduler_timers.cpp).  A slot holds its waiter and its
  // links, so that adding, taking out and firing touch these arrays only,
  // never the parked stacks the waiters live on.
  struct timer_slot {
    vn_reactor_waiter* waiter;
    int64_t next;  // in its bucket; for a free slot, the next free one
    int64_t prev;
    int64_t bucket;
  }* timer_slots;
  struct timer_bucket {
    int64_t deadline;
    int64_t head, tail;  // its slots, -1 for none
    int64_t pos;         // in timer_heap; for a free bucket, the next free one
  }* timer_buckets;
  int64_t* timer_heap;
  int64_t timer_count, timer_cap, timer_free;  // slots in use, made, first free (-1: none)
  int64_t bucket_count, bucket_cap, bucket_free;
  int64_t last_bucket;  // the bucket of the latest deadline added, -1 when gone
  std::atomic<int64_t> next_deadline;  // tick count of the nearest, kNoDeadline without
  // Touched by the worker thread only.
  alignas(64) int32_t alternate;  // 1 after starting a new task, 0 after resuming a fiber
  int32_t has_fiber;
  int32_t searching;  // counted in vn_scheduler::searching
  int32_t steps_since_poll;  // since it last looked at its poller
  vnp_fiber sched_fiber;
  vnp_fiber_stack_cache stacks;
  vn_task* task_cache;  // records of tasks freed here, for the next spawns (task_records.cpp)
  int32_t task_cache_count;
  std::atomic<int64_t> completed;  // tasks completed on this thread (read by a draining shutdown)
};

constexpr int32_t kLiveShards = 64;

struct vn_scheduler {
  int32_t worker_count;
  vn_worker* workers;
  // Written under vn_sched_lock; read without it where a stale value is harmless.
  std::atomic<int32_t> started, starting, draining, stopping, cancel_all, shut_down;
  // Every spawned task whose record is not yet freed, in shards (one per
  // spawning worker where possible) so that spawns on different workers do
  // not meet on one lock or counter.  Each shard counts the tasks ever
  // spawned there, each worker those it completed (other threads in
  // other_completed); a shutdown has drained when the sums agree
  // (vn_work_drained).
  struct alignas(64) live_shard {
    vnp_spinlock lock;
    vn_task* head;
    int64_t spawned;
  } live[kLiveShards];
  alignas(64) std::atomic<int64_t> other_completed;
  // Idle workers that look for work for a moment before they sleep.  While
  // one is looking, a spawn need not wake a sleeper: it will be found.
  alignas(64) std::atomic<int32_t> searching;
  alignas(64) std::atomic<int32_t> sleepers;  // workers in their sleep, or about to be
  alignas(64) std::atomic<int64_t> round_robin;
};

extern constinit vn_scheduler vn_sched;

// ---- Task records (task_records.cpp) ----

// A zeroed record for a new task, from the worker's cache (w may be none: a
// plain thread); none when memory is out.
vn_task* vn_task_record_take(vn_worker* w);
// A freed record back to the worker's cache (or the shared list).
void vn_task_record_give(vn_worker* w, vn_task* t);
// A stopping worker's cache goes to the shared list.
void vn_task_records_release(vn_worker* w);

// ---- Scheduler core ----
int vn_async_start_workers();
vn_task* vn_async_submit(vn_task_fn0 entry0, vn_task_entry entry, void* user, vn_task_cleanup cleanup, bool blocking);
// The same for the spawn records: args (entry, argument, second argument or
// destructor) are copied into the task, whose user pointer then names them.
vn_task* vn_async_submit_args(vn_task_entry entry, void* const args[3], vn_task_cleanup cleanup, bool blocking);
void vn_task_complete(vn_task* t, int64_t result);
void vn_task_run(vn_task* t);
int64_t vn_task_call_entry(vn_task* t);
void vn_fiber_make_ready(vn_fiber_context* f);
// The same for a list linked through `next`, waking each worker once.
void vn_fiber_make_ready_list(vn_fiber_context* list);
// Switches from the current task fiber back to its worker; returns when the
// worker resumes it.  The caller has arranged for someone to make it ready.
void vn_fiber_park();
int vn_worker_step(vn_worker* w);
void vn_task_release(vn_task* t);  // drops one reference; the last frees the record
void vn_task_retain(vn_task* t);
// The task's cancel-requested and done flags, read under its lock; a null
// task reads as neither.
bool vn_task_cancel_requested(vn_task* t);
bool vn_task_done(vn_task* t);
// Releases the owner's reference unless someone already did.
void vn_task_release_owner(vn_task* t);
// The task's result or -125, without freeing it; -1 for the calling task itself.
int64_t vn_task_await(vn_task* t);

// The one- and two-argument spawn records, shared by the worker and pool spawns.
vn_task* vn_spawn_ptr(vn_task_fn1 entry, void* arg, bool blocking);
vn_task* vn_spawn_ptr_owned(vn_task_fn1 entry, void* arg, vn_task_dtor dtor, bool blocking);

// Calls fn on every task of the live list (spawned, record not yet freed:
// fn looks at done itself), under its shard's lock (callers hold
// vn_sched_lock: the order is scheduler, shard, reactor, task).
void vn_live_tasks_each_locked(void (*fn)(vn_task* t));
// No task is queued, running or parked, and no spawn is under way.  Only
// meaningful once draining is set: then nothing new starts from outside.
bool vn_work_drained();

// ---- Work queues ----
// A first-in-first-out queue served by a few plain threads that start with
// the first item: the blocking pool and the resolver threads.

struct vn_work_policy {
  int32_t (*thread_count)();  // threads to start with the first item
  void (*thread_start)();     // runs first on every new thread, or none
  // Serves an item just taken off the queue.  Called with the queue's lock
  // held; it may release the lock while it works and returns holding it.
  void (*serve)(vn_work_link* item);
};

constexpr int32_t kWorkMaxThreads = 32;

struct vn_work_queue {
  vnp_mutex* lock;  // the owner's lock, which guards every field below
  const vn_work_policy* policy;
  vn_work_link* head = nullptr;
  vn_work_link* tail = nullptr;
  std::atomic<int64_t> queued{0};  // also read without the lock
  int32_t stopping = 0;
  int32_t threads = 0;  // 0 until the first item; never changed once started
  vnp_thread thread[kWorkMaxThreads] = {};
  vnp_cond cond = {};
  int32_t cond_ready = 0;
};

// Appends an item, starting the threads on first use; false when none
// could be started (a later push tries again) or the queue was stopped.
bool vn_work_push_locked(vn_work_queue* q, vn_work_link* item);
// Takes an item off the queue when nobody has taken it yet.
bool vn_work_remove_locked(vn_work_queue* q, vn_work_link* item);
// The threads exit once the queue is empty; queued items are served first.
void vn_work_stop_locked(vn_work_queue* q);
void vn_work_join(vn_work_queue* q);

// ---- Blocking pool (under vn_sched_lock) ----
// Appends a task, starting the pool on first use; false when no thread exists.
bool vn_pool_push_locked(vn_task* t);
// Takes `t` off the queue when it is still there.
bool vn_pool_remove_locked(vn_task* t);
int64_t vn_pool_queued();
void vn_pool_stop_locked();  // the pool's threads exit once its queue is empty
void vn_pool_join();
// The worker count (VN_ASYNC_THREADS) and pool size (VN_BLOCKING_THREADS) settings.
int32_t vn_worker_count_setting();
int32_t vn_pool_size_setting();

// Holds the scheduler open as one unit of work: a shutdown drains only
// once it is released.  For a thread that runs no task and may hand fibers
// back (a socket closed from a plain thread).  False, with nothing held,
// once the scheduler stops: no fiber is left to hand back then.
bool vn_work_hold();
void vn_work_release();

// ---- Shutdown helpers ----
// Wakes every worker to see stopping.
void vn_workers_wake_all();
// Joins the workers after stopping was set and frees their queues.
void vn_workers_join(vn_worker* workers, int32_t count);

// ---- Reactor hooks the scheduler calls ----
// vn_sched_lock may be held.
void vn_reactor_task_cancelled(vn_task* t);  // a parked wait of t ends
// t is done: its timed waiters end.  Claims them under t's lock, with the
// list taken off it; vn_reactor_task_done then ends them once the lock is
// released.
vn_reactor_waiter* vn_reactor_task_done_locked(vn_reactor_waiter* awaited_by);
void vn_reactor_task_done(vn_reactor_waiter* claimed);
void vn_reactor_stop();  // shutdown, once the workers are joined: close
// The worker's deadlines that have passed end their waits (worker thread only).
void vn_reactor_fire_timers(vn_worker* w, int64_t now);
// An idle worker collects its poller's events itself; the number of fibers
// made ready.
int vn_reactor_poll(vn_worker* w);
// Whether fibers may wait on sockets: then a worker sleeps in its poller.
bool vn_reactor_running();
// Whether fibers of the worker wait on sockets now: then it has nothing to
// look for that its sleep in the poller would not bring at once.
bool vn_reactor_socket_waits(const vn_worker* w);
// The sleep of a worker while the reactor runs: waits in its poller at most
// timeout_ms (negative: no limit) for its sockets or vn_reactor_wake; the
// fibers whose waits the events ended, for the worker to make ready once
// it no longer counts as asleep.
vn_fiber_context* vn_reactor_sleep(vn_worker* w, int64_t timeout_ms);
// Ends the worker's vn_reactor_sleep, or its next one.
void vn_reactor_wake(vn_worker* w);

// ---- Timers of a worker's parked fibers (under its wait lock) ----
constexpr int64_t kNoDeadline = INT64_MAX;
bool vn_timers_push(vn_worker* w, vn_reactor_waiter* t, int64_t at);  // false when memory is short
void vn_timers_remove(vn_worker* w, vn_reactor_waiter* t);  // when it is there
vn_reactor_waiter* vn_timers_pop_due(vn_worker* w, int64_t now);  // or none
void vn_timers_release(vn_worker* w);
void vn_resolver_stop();                     // the resolvers exit once their queue is empty
void vn_resolver_join();

// ---- The reactor ----

// The reactor's lock: its start, the resolver queue and every request
// handed to it.  Order: vn_sched_lock (and a live-task shard's lock) may be
// held when taking it, never the other way round, so nothing under it may
// enter the scheduler's lock; a task's lock and a worker's wait lock may be
// taken under it.  Zero bytes are a ready mutex.
extern vnp_mutex vn_reactor_lock;

struct vn_resolve_request;
struct vn_reactor_slot;

// A wait that a task fiber fills on its own stack and parks on the reactor.
// Callers zero every field they do not set.
struct vn_reactor_waiter {
  vn_reactor_waiter* next;
  vn_fiber_context* fiber;      // filled by vn_reactor_wait
  vn_task* task;                // awaited task, or none
  vn_resolve_request* request;  // awaited lookup, or none
  const int64_t* sockets;
  const uint64_t* socket_flags;  // per socket, or none: `flags` applies to all
  int64_t* socket_results;       // 1 readable, 2 writable, 4 error or hang-up, -1 invalid
  uint64_t socket_count;
  int64_t first_poll_index;  // 0 until the reactor has taken the waiter in, -1 without sockets
  uint64_t flags;            // 1 read, 2 write
  int64_t deadline;          // absolute tick count, -1 for none
  int64_t result;
  // The reactor's own bookkeeping (reactor.cpp).
  vn_task* owner;                    // the task whose fiber waits
  std::atomic<int32_t> claimed;      // 1 once someone took it on to end it
  vn_reactor_slot* slots;            // one per socket while registered
  vn_reactor_waiter* task_next;      // in the awaited task's list
  int64_t heap_index;                // its slot in its worker's timers, -1 outside
  int64_t recheck_at, recheck_ms;    // when to make sure its sockets are watched still
  uint64_t closes_seen;              // the reactor's close count when the wait began
};

enum : uint64_t { VN_WAIT_READ = 1, VN_WAIT_WRITE = 2 };
enum : int64_t { VN_READY_READ = 1, VN_READY_WRITE = 2, VN_READY_ERROR = 4 };

// Parks the calling task fiber until a socket is ready, the awaited task or
// lookup is done, the deadline passes or the task is cancelled.
int64_t vn_reactor_wait(vn_reactor_waiter* w);
int64_t vn_reactor_wait_sockets(const int64_t* sockets, uint64_t count, uint64_t flags, int64_t timeout_ms,
                                int64_t* results);
// Receives of the socket layer on a socket: whether the next one waits for
// data before its try (its latest tries would have blocked, and the reads
// since did not fill the buffer often enough to suggest a stream), and what
// one found: whether it waited first, whether its try would have blocked,
// whether its read filled the buffer.  A wait that the try would have
// made costs no failed call.
bool vn_reactor_recv_waits_first(int64_t socket);
void vn_reactor_recv_done(int64_t socket, bool waited_first, bool blocked, bool full);
// The socket layer calls this before it closes a socket: parked waits on it
// end with -1 and the poller stops watching it.  Sockets are watched from
// their first wait on; a socket closed without this call leaves a stale watch
// that a new socket with the same number only loses at the recheck of a
// wait parked 200 ms or more (reactor.cpp).
void vn_reactor_socket_closing(int64_t socket);
// The close the socket layer uses: announces it as above, closes with
// close_fn and returns its result.  A wait that begins on the socket while
// it is being closed fails with -1 instead of watching a number that is
// about to be free.
int vn_reactor_close(int64_t socket, int (*close_fn)(int64_t));
// Tests run code here between a socket wait's start and its link to its
// sockets (where a close from elsewhere may land).
extern std::atomic<void (*)(const vn_reactor_waiter*)> vn_reactor_before_attach;
// Whether t's fiber waits in a reactor wait that can now be ended by what it
// waits for: tests wait for this before they provoke the end.
bool vn_reactor_parked(vn_task* t);

// ---- Name lookups ----

struct vn_resolve_request {
  vn_work_link link;  // in the resolver queue
  char* host;
  char service[16];
  vnp_addrinfo_hints hints;
  vnp_addrinfo* result;
  int32_t error;
  int32_t done;
  int32_t abandoned;
  int32_t queued;
  vn_reactor_waiter* waiter;  // the parked requester, under vn_reactor_lock
};

void vn_resolve_request_free(vn_resolve_request* r);
// Queues a request for the resolver threads (started on first use) on
// behalf of the parked waiter w, under vn_reactor_lock; false when no
// resolver thread exists.
bool vn_resolver_enqueue_locked(vn_resolve_request* r, vn_reactor_waiter* w);
// A resolver thread finished w's lookup: judge the waiter again.
void vn_reactor_lookup_done_locked(vn_reactor_waiter* w);
// Hands the request (allocated zeroed, host copied) to a resolver thread and
// parks until it is done.  The request is consumed: freed here, or left to
// the resolver thread when the wait ended first.  Returns 0 with *out set
// (the caller frees it with vnp_freeaddrinfo), the lookup's Winsock error
// (11002 when the wait failed before the lookup ended), -125 when the task
// was cancelled (even if the lookup ended meanwhile), or -1 when no lookup
// could be handed over.  Call on a task fiber only.
int64_t vn_resolve_in_task(vn_resolve_request* r, vnp_addrinfo** out);
// The lookup that resolver threads run; tests swap it for a fake.
typedef int32_t (*vn_lookup_fn)(const char* host, const char* service, const vnp_addrinfo_hints* hints,
                                vnp_addrinfo** out);
extern std::atomic<vn_lookup_fn> vn_resolver_lookup;

// ---- Sleeping ----

// The sleep outside tasks that keeps the thread's windows alive; the window
// layer installs its message pump here, and its wait, which returns early
// when input arrives.  Without them it sleeps plainly.
typedef void (*vn_pump_fn)(void);
typedef void (*vn_wait_fn)(int64_t ms);
extern std::atomic<vn_pump_fn> vn_sleep_pump;
extern std::atomic<vn_wait_fn> vn_sleep_wait;
void vn_sleep_pumping(int64_t ms);

// ---- Shell commands ----

struct vn_command_request {
  const char* command;
  vn_task* task;
  char* output;
  int32_t capture;
};
int64_t vn_proc_run_command(vn_command_request* r);
int64_t vn_proc_exec(vn_command_request* r);
