// The shutdown that drains every queue, stops and joins every thread the
// scheduler started and leaves it closed for the rest of the process.
#include "core/scheduler.h"

namespace {

// From now on every spawn is refused; every live task is asked to cancel and
// its parked reactor wait ends.
void cancel_all_locked() {
  vn_sched.cancel_all.store(1);
  vn_live_tasks_each_locked([](vn_task* t) {
    vnp_mutex_lock(&t->lock);
    if (!t->done) __atomic_store_n(&t->cancel_requested, 1, __ATOMIC_RELEASE);
    vnp_mutex_unlock(&t->lock);
    vn_reactor_task_cancelled(t);
  });
}

// Tells every thread to exit once its queue is empty; returns with the lock
// released, then joins them all.
void stop_and_join_unlock() {
  vn_sched.stopping.store(1);
  vn_resolver_stop();
  vn_pool_stop_locked();
  vn_worker* workers = vn_sched.workers;
  int32_t count = vn_sched.worker_count;
  vnp_mutex_unlock(&vn_sched_lock);
  vn_workers_wake_all();

  vn_resolver_join();
  vn_pool_join();
  vn_workers_join(workers, count);
  vn_reactor_stop();
}

int64_t shutdown(bool cancel) {
  vn_thread_context* ctx = vn_thread_ctx();
  // A pool thread is refused even between tasks (in a cleanup): the task it
  // completes still counts as work, so the drain would wait for itself.
  if (ctx->worker_index >= 0 || ctx->current_task != nullptr || ctx->blocking_pool) return -1;
  vn_sched_lock_ensure();
  vnp_mutex_lock(&vn_sched_lock);
  while (vn_sched.starting.load()) vnp_cond_wait(&vn_sched_cond, &vn_sched_lock);
  if (vn_sched.shut_down.load()) {
    vnp_mutex_unlock(&vn_sched_lock);
    return 0;
  }
  if (cancel && !vn_sched.cancel_all.load() && !vn_sched.stopping.load()) cancel_all_locked();
  if (vn_sched.draining.load()) {
    while (!vn_sched.shut_down.load()) vnp_cond_wait(&vn_sched_cond, &vn_sched_lock);
    vnp_mutex_unlock(&vn_sched_lock);
    return 0;
  }
  if (!vn_sched.started.load()) {
    vn_sched.shut_down.store(1);
    vnp_cond_broadcast(&vn_sched_cond);
    vnp_mutex_unlock(&vn_sched_lock);
    return 0;
  }
  vn_sched.draining.store(1);
  while (!vn_work_drained()) vnp_cond_wait(&vn_sched_cond, &vn_sched_lock);
  stop_and_join_unlock();

  vnp_mutex_lock(&vn_sched_lock);
  vn_sched.started.store(0);
  vn_sched.shut_down.store(1);
  vnp_cond_broadcast(&vn_sched_cond);
  vnp_mutex_unlock(&vn_sched_lock);
  return 0;
}

}  // namespace

VN_API int64_t vn_async_shutdown(void) { return shutdown(false); }
VN_API int64_t vn_async_shutdown_cancel(void) { return shutdown(true); }
