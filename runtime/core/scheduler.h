// What the scheduler, the blocking pool, the reactor and the services built
// on them share.
//
// Locks: vn_sched_lock guards the scheduler's flags, the live-task list, the
// blocking queue, the reactor's waiters and the resolver queue.  A worker's
// deque lock guards its deque; a worker's own lock guards its ready list and
// its sleep; a task's lock guards its state and waiters.  Order: vn_sched_lock
// before any of the others, and never the other way round.  Program code
// (entries, cleanups, destructors) never runs under any of them, and no lock
// is held across a fiber switch.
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

struct vn_fiber_context {
  vn_worker* worker;
  vn_task* task;
  vn_fiber_context* next;    // ready list or a task's waiter list
  int64_t result;
  int32_t finished;
  vnp_fiber fiber;
};

struct vn_task {
  vn_task_fn0 entry0;        // entry without argument
  vn_task_entry entry;       // entry with user data, used when set
  void* user;
  vn_task_cleanup cleanup;   // runs once at completion or refusal
  int64_t result;
  int32_t done;
  int32_t status;            // 0 queued, 1 running, 2 done, 3 cancelled
  int32_t cancel_requested;
  int32_t detached;
  int64_t last_error;        // networking's slot while this task runs
  vn_fiber_context* waiters; // fibers parked in an await of this task
  vn_task* live_prev;
  vn_task* live_next;
  vn_task* blocking_next;
  vnp_mutex lock;
  vnp_cond cond;             // created on first use by a thread that blocks
  int32_t cond_ready;
  int32_t thread_waiters;    // threads blocked on cond
  int32_t blocking;          // runs on the blocking pool
  int32_t queued_on_pool;    // still in the blocking queue (under vn_sched_lock)
  int32_t live_shard;        // which shard of the live-task list holds it
  // The owner's reference plus one for every timed waiter parked on the
  // reactor and every task frame bound to it: the record is freed when the
  // last one goes, so no waiter reads a task its owner already awaited.
  std::atomic<int64_t> refs;
  // Set once the owner's reference is gone: by vn_async_await, by the
  // completion of a detached task, or by the last drop of a task frame
  // that the task was bound to (whichever comes first releases it).
  std::atomic<int32_t> owner_released;
  // Reactor bookkeeping, under vn_sched_lock: the wait this task's own fiber
  // is parked in, and the reactor waits that wait for this task to finish.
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
  // Fibers of this worker that are ready to resume.
  alignas(64) vnp_spinlock ready_lock;
  vn_fiber_context* ready_head;
  vn_fiber_context* ready_tail;
  // The worker's sleep: it announces it in `sleeping`, then looks for work
  // once more, then waits on `cond` under `lock`.
  alignas(64) vnp_mutex lock;
  vnp_cond cond;
  std::atomic<int32_t> sleeping;
  // Touched by the worker thread only.
  alignas(64) int32_t alternate;  // 1 after starting a new task, 0 after resuming a fiber
  int32_t has_fiber;
  int32_t searching;              // counted in vn_scheduler::searching
  vnp_fiber sched_fiber;
  vnp_fiber_stack_cache stacks;
};

constexpr int32_t VN_POOL_MAX_THREADS = 32;
constexpr int32_t VN_LIVE_SHARDS = 16;

struct vn_scheduler {
  int32_t worker_count;
  vn_worker* workers;
  // Written under vn_sched_lock; read without it where a stale value is harmless.
  std::atomic<int32_t> started, starting, draining, stopping, cancel_all, shut_down;
  // Every spawned task not yet completed, in shards (one per spawning worker
  // where possible) so that spawns and completions on different workers do
  // not meet on one lock.
  struct alignas(64) live_shard {
    vnp_spinlock lock;
    vn_task* head;
  } live[VN_LIVE_SHARDS];
  // Spawned and not yet completed: queued on a deque or the pool, running,
  // or parked.  A shutdown drains until it reaches 0.  Taking a task off a
  // queue leaves it unchanged, so it never dips to 0 while work is in flight.
  alignas(64) std::atomic<int64_t> work;
  // Idle workers that look for work for a moment before they sleep.  While
  // one is looking, a spawn need not wake a sleeper: it will be found.
  alignas(64) std::atomic<int32_t> searching;
  alignas(64) std::atomic<int64_t> round_robin;
  // The blocking pool.
  vn_task* pool_head;
  vn_task* pool_tail;
  std::atomic<int64_t> pool_queued;
  int32_t pool_threads;
  vnp_thread pool[VN_POOL_MAX_THREADS];
  vnp_cond pool_cond;
  int32_t pool_cond_ready;
};

extern constinit vn_scheduler vn_sched;

// ---- Scheduler core ----
int vn_async_start_workers();
vn_task* vn_async_submit(vn_task_fn0 entry0, vn_task_entry entry, void* user, vn_task_cleanup cleanup,
                         bool blocking);
// The same for the spawn records: args (entry, argument, second argument or
// destructor) are copied into the task, whose user pointer then names them.
vn_task* vn_async_submit_args(vn_task_entry entry, void* const args[3], vn_task_cleanup cleanup, bool blocking);
void vn_task_complete(vn_task* t, int64_t result);
void vn_task_run(vn_task* t);
int64_t vn_task_call_entry(vn_task* t);
void vn_fiber_make_ready(vn_fiber_context* f);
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

// Calls fn on every live task that is not done, under its shard's lock
// (callers hold vn_sched_lock: the order is scheduler, shard, task).
void vn_live_tasks_each_locked(void (*fn)(vn_task* t));

// ---- Blocking pool (under vn_sched_lock) ----
// Appends a task, starting the pool on first use; false when no thread exists.
bool vn_pool_push_locked(vn_task* t);
// Takes `t` off the queue when it is still there.
bool vn_pool_remove_locked(vn_task* t);
void vn_pool_stop_locked();  // wakes every pool thread to see stopping
void vn_pool_join();
// Parses a thread-count setting: optional blanks and sign, then decimal
// digits.  `whole` demands that nothing follows.  False when it does not
// parse or does not fit in 32 bits.
bool vn_parse_count(const char* text, bool whole, int64_t* out);
// The worker count (VN_ASYNC_THREADS) and pool size (VN_BLOCKING_THREADS) settings.
int32_t vn_worker_count_setting();
int32_t vn_pool_size_setting();

// ---- Reactor hooks the scheduler calls ----
void vn_reactor_wake_locked();                  // under vn_sched_lock
void vn_reactor_task_cancelled_locked(vn_task* t);  // under vn_sched_lock
void vn_reactor_task_done(vn_task* t);          // after completion, no lock held
void vn_reactor_stop();                          // shutdown: join and close
void vn_resolver_stop_locked();                  // wake the resolvers to exit
void vn_resolver_join();

// ---- The reactor ----

struct vn_resolve_request;
struct vn_reactor_slot;

// A wait that a task fiber fills on its own stack and parks on the reactor.
// Callers zero every field they do not set.
struct vn_reactor_waiter {
  vn_reactor_waiter* next;
  vn_fiber_context* fiber;        // filled by vn_reactor_wait
  vn_task* task;                  // awaited task, or none
  vn_resolve_request* request;    // awaited lookup, or none
  const int64_t* sockets;
  const uint64_t* socket_flags;   // per socket, or none: `flags` applies to all
  int64_t* socket_results;        // 1 readable, 2 writable, 4 error or hang-up, -1 invalid
  uint64_t socket_count;
  int64_t first_poll_index;       // 0 until the reactor has taken the waiter in
  uint64_t flags;                 // 1 read, 2 write
  int64_t deadline;               // absolute tick count, -1 for none
  int64_t result;
  // The reactor's own bookkeeping.
  vn_task* owner;                 // the task whose fiber waits
  vn_reactor_slot* slots;         // one per socket while registered
  vn_reactor_waiter* task_next;   // in the awaited task's list
  int64_t heap_index;             // position in the deadline heap, -1 outside
  int32_t state;                  // see reactor.cpp
  vn_reactor_waiter* examine_next;
  int32_t examining;              // on the list to judge again
  vn_reactor_waiter* touched_next;
  uint64_t touched_round;
};

enum : uint64_t { VN_WAIT_READ = 1, VN_WAIT_WRITE = 2 };
enum : int64_t { VN_READY_READ = 1, VN_READY_WRITE = 2, VN_READY_ERROR = 4 };

// Parks the calling task fiber until a socket is ready, the awaited task or
// lookup is done, the deadline passes or the task is cancelled.
int64_t vn_reactor_wait(vn_reactor_waiter* w);
int64_t vn_reactor_wait_sockets(const int64_t* sockets, uint64_t count, uint64_t flags, int64_t timeout_ms,
                                int64_t* results);
// The socket layer calls this before it closes a socket: parked waits on it
// end with -1 and the reactor forgets the descriptor.
void vn_reactor_socket_closing(int64_t socket);

// ---- Name lookups ----

struct vn_resolve_request {
  vn_resolve_request* next;
  char* host;
  char service[16];
  vnp_addrinfo_hints hints;
  vnp_addrinfo* result;
  int32_t error;
  int32_t done;
  int32_t abandoned;
  int32_t queued;
  vn_reactor_waiter* waiter;      // the parked requester, under vn_sched_lock
};

void vn_resolve_request_free(vn_resolve_request* r);
// Queues a request for the resolver threads (started on first use) on
// behalf of the parked waiter w; false when no resolver thread exists.
bool vn_resolver_enqueue_locked(vn_resolve_request* r, vn_reactor_waiter* w);
// A resolver thread finished w's lookup: judge the waiter again.
void vn_reactor_lookup_done_locked(vn_reactor_waiter* w);
// Hands the request (allocated zeroed, host copied) to a resolver thread and
// parks until it is done.  The request is consumed: freed here, or left to
// the resolver thread when the wait ended first.  Returns 0 with *out set
// (the caller frees it with vnp_freeaddrinfo), the lookup's Winsock error,
// -125 when the task was cancelled, or -1 when no lookup could be handed
// over.  Call on a task fiber only.
int64_t vn_resolve_in_task(vn_resolve_request* r, vnp_addrinfo** out);
// The lookup that resolver threads run; tests swap it for a fake.
typedef int32_t (*vn_lookup_fn)(const char* host, const char* service, const vnp_addrinfo_hints* hints,
                                vnp_addrinfo** out);
extern std::atomic<vn_lookup_fn> vn_resolver_lookup;

// ---- Sleeping ----

// The sleep outside tasks that keeps the thread's windows alive; the window
// layer installs its message pump here.  Without one it sleeps plainly.
typedef void (*vn_pump_fn)(void);
extern std::atomic<vn_pump_fn> vn_sleep_pump;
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
