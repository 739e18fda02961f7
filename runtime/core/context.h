// The per-thread context and the two process-wide locks.
//
// Every thread that runs runtime code has one vn_thread_context, reached
// directly as a thread-local record: no call, no lock, and only its own thread
// ever reads or writes it.  It is constant-initialised and trivially
// destructible, so it costs nothing at thread start and nothing is released
// when a thread ends (windows, tensor pools and workspaces a thread leaves
// open are abandoned with it).
//
// Fibers never migrate between threads: a parked task fiber is resumed only by
// the worker that created it.  That is what makes it sound to read this
// thread-local record from task code, before and after any switch.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync.h"

struct vn_task;
struct vn_fiber_context;
struct vn_budget;
struct vn_workspace;
struct vn_parallel_pool;
struct vn_window_state;

struct vn_thread_context {
  vn_task* current_task = nullptr;            // task whose code runs on this thread now
  vn_fiber_context* current_fiber = nullptr;  // set exactly while code runs on a task fiber
  int32_t worker_index = -1;                  // index in the worker array, -1 elsewhere
  vn_budget* tensor_budget = nullptr;         // tensor engine: memory and thread allowance
  vn_workspace* active_workspace = nullptr;   // tensor engine: top of the workspace stack
  int32_t blocking_pool = 0;                  // 1 on the threads of the blocking pool
  vn_parallel_pool* parallel_pool = nullptr;  // tensor engine: the thread's worker pool
  intptr_t autodiff_slot = 0;                 // owned by compiled programs
  int64_t last_error = 0;                     // networking: last TLS/HTTP outcome outside tasks
  // The window layer's per-thread state (selected window, counters, further
  // windows, the default window ...), allocated on its first use.
  vn_window_state* window = nullptr;
};

extern constinit thread_local vn_thread_context vn_tls_context;

inline vn_thread_context* vn_thread_ctx() { return &vn_tls_context; }

// The scheduler's lock, with the condition variable that idle workers, pool
// start and shutdown wait on.  Both are created once on first use and never
// deleted.  vn_sched_lock_init runs the one-time rule: 0 to the thread that
// created them, 2 to every other caller.  Every user of vn_sched_lock calls it
// (or vn_sched_lock_ensure) before entering the lock.
extern vnp_mutex vn_sched_lock;
extern vnp_cond vn_sched_cond;
int vn_sched_lock_init();

inline void vn_sched_lock_ensure() {
  extern std::atomic<int32_t> vn_sched_lock_state;
  if (vn_sched_lock_state.load(std::memory_order_acquire) != VNP_ONCE_READY) vn_sched_lock_init();
}

// Networking's leaf lock: statically ready, always taken exclusively, and
// nothing else is ever locked while it is held.
extern vnp_mutex vn_runtime_lock;
