// Awaiting, cancelling, detaching and timed waits of tasks.
#include <cstdlib>

#include "core/scheduler.h"
#include "platform/clock.h"

static void ensure_cond(vn_task* t) {
  if (!t->cond_ready) {
    vnp_cond_init(&t->cond);
    t->cond_ready = 1;
  }
}

// Completion publishes done after the result and the status, which never
// change again: an await that sees it reads them without the lock.
static bool done_now(vn_task* t) { return __atomic_load_n(&t->done, __ATOMIC_ACQUIRE) != 0; }

constexpr int kAwaitSpins = 1000;

static int64_t result_of(vn_task* t) { return t->status == VN_TASK_CANCELLED ? kCancelledResult : t->result; }

int64_t vn_task_await(vn_task* t) {
  vn_thread_context* ctx = vn_thread_ctx();
  if (t == ctx->current_task) return -1;
  if (ctx->blocking_pool) {
    // A pool whose threads all wait for still-queued tasks would stand still:
    // run the awaited task here when nobody has taken it yet.
    vnp_mutex_lock(&vn_sched_lock);
    bool mine = vn_pool_remove_locked(t);
    vnp_mutex_unlock(&vn_sched_lock);
    if (mine) vn_task_run(t);
  } else if (vn_fiber_context* f = ctx->current_fiber) {
    if (done_now(t)) return result_of(t);
    vnp_mutex_lock(&t->lock);
    if (!t->done) {
      f->next = t->waiters;
      t->waiters = f;
      vnp_mutex_unlock(&t->lock);
      vn_fiber_park();  // completion makes us ready on our own worker
    } else {
      vnp_mutex_unlock(&t->lock);
    }
  } else if (ctx->worker_index >= 0 && ctx->worker_index < vn_sched.worker_count) {
    // A worker outside a fiber (a cleanup it runs) keeps the scheduler going.
    vn_worker* w = &vn_sched.workers[ctx->worker_index];
    while (!vn_task_done(t)) {
      if (vn_worker_step(w)) continue;
      vnp_mutex_lock(&t->lock);
      if (!t->done) {
        ensure_cond(t);
        t->thread_waiters++;
        vnp_cond_wait_ms(&t->cond, &t->lock, 1);
        t->thread_waiters--;
      }
      vnp_mutex_unlock(&t->lock);
    }
  }
  // A short task is often done within microseconds: look for a moment
  // before sleeping, which costs a system call on both sides.
  for (int spin = 0; spin < kAwaitSpins; spin++) {
    if (done_now(t)) return result_of(t);
    __builtin_ia32_pause();
  }
  vnp_mutex_lock(&t->lock);
  if (!t->done) {
    ensure_cond(t);
    t->thread_waiters++;
    while (!t->done) vnp_cond_wait(&t->cond, &t->lock);
    t->thread_waiters--;
  }
  vnp_mutex_unlock(&t->lock);
  return result_of(t);
}

VN_API int64_t vn_async_await(vn_task* task) {
  if (task == nullptr) return 0;
  if (task == vn_thread_ctx()->current_task) return -1;
  int64_t result = vn_task_await(task);
  vn_task_release_owner(task);
  return result;
}

VN_API int64_t vn_async_cancel(vn_task* task) {
  if (task == nullptr) return -1;
  vnp_mutex_lock(&task->lock);
  if (task->done) {
    vnp_mutex_unlock(&task->lock);
    return 0;
  }
  __atomic_store_n(&task->cancel_requested, 1, __ATOMIC_RELEASE);
  vnp_mutex_unlock(&task->lock);
  // A reactor wait of the task ends with -125 (or -1 when it awaits a task).
  vn_reactor_task_cancelled(task);
  return 1;
}

VN_API int64_t vn_async_cancelled(void) { return vn_task_cancel_requested(vn_thread_ctx()->current_task) ? 1 : 0; }

VN_API int64_t vn_async_detach(vn_task* task) {
  if (task == nullptr) return -1;
  vnp_mutex_lock(&task->lock);
  if (task->detached) {
    vnp_mutex_unlock(&task->lock);
    return -1;
  }
  task->detached = 1;
  bool done = task->done != 0;
  vnp_mutex_unlock(&task->lock);
  // Not done: completion sees the flag under the same lock and releases it.
  if (done) vn_task_release_owner(task);
  return 0;
}

VN_API int64_t vn_async_wait_timeout(vn_task* task, int64_t ms) {
  if (task == nullptr || ms < 0 || ms > 2147483647) return -1;
  vn_thread_context* ctx = vn_thread_ctx();
  if (ctx->current_fiber != nullptr) {
    if (vn_task_done(task)) return 1;
    if (ms == 0) return 0;
    vn_reactor_waiter w{};
    w.task = task;
    w.deadline = vnp_tick_ms() + ms;
    int64_t r = vn_reactor_wait(&w);
    return r == 1 ? 1 : r == 0 ? 0 : -1;
  }
  int64_t start = vnp_tick_ms();
  int64_t result;
  vnp_mutex_lock(&task->lock);
  ensure_cond(task);
  task->thread_waiters++;
  for (;;) {
    if (task->done) {
      result = 1;
      break;
    }
    int64_t elapsed = vnp_tick_ms() - start;
    if (elapsed >= ms) {
      result = 0;
      break;
    }
    vnp_cond_wait_ms(&task->cond, &task->lock, ms - elapsed);
  }
  task->thread_waiters--;
  vnp_mutex_unlock(&task->lock);
  return result;
}
