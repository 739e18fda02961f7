// The blocking pool: plain threads that run blocking tasks from one FIFO
// queue, without fibers, so that blocking work never occupies a worker.
#include <cstddef>
#include <cstdlib>

#include "core/scheduler.h"
#include "core/text.h"

// Gives 2 unless VN_BLOCKING_THREADS parses to a count from 1 to kWorkMaxThreads; a value outside
// that range is ignored, not clamped.
int32_t vn_pool_size_setting() {
  const char* env = getenv("VN_BLOCKING_THREADS");
  int64_t v = 0;
  if (env != nullptr && *env != '\0' && vn_parse_count(env, true, &v) && v >= 1 && v <= kWorkMaxThreads)
    return static_cast<int32_t>(v);
  return 2;
}

namespace {

// The queue holds only links embedded in tasks; subtracting the member's offset recovers the task.
vn_task* task_of(vn_work_link* l) {
  return reinterpret_cast<vn_task*>(reinterpret_cast<char*>(l) - offsetof(vn_task, pool_link));
}

void mark_pool_thread() { vn_thread_ctx()->blocking_pool = 1; }

// Entered and left with vn_sched_lock held. It is dropped while the task runs, otherwise a
// blocking task would stall everyone needing the scheduler.
void run_task(vn_work_link* item) {
  vnp_mutex_unlock(&vn_sched_lock);
  vn_task_run(task_of(item));
  vnp_mutex_lock(&vn_sched_lock);
}

constexpr vn_work_policy kPolicy{vn_pool_size_setting, mark_pool_thread, run_task};

// Shares the scheduler's lock, so callers of the _locked functions below must already hold
// vn_sched_lock.
constinit vn_work_queue pool{.lock = &vn_sched_lock, .policy = &kPolicy};

}  // namespace

bool vn_pool_push_locked(vn_task* t) { return vn_work_push_locked(&pool, &t->pool_link); }

bool vn_pool_remove_locked(vn_task* t) { return vn_work_remove_locked(&pool, &t->pool_link); }

int64_t vn_pool_queued() { return pool.queued.load(); }

void vn_pool_stop_locked() { vn_work_stop_locked(&pool); }

void vn_pool_join() { vn_work_join(&pool); }

VN_API vn_task* vn_blocking_spawn_ptr(vn_task_fn1 entry, void* arg) { return vn_spawn_ptr(entry, arg, true); }

VN_API vn_task* vn_blocking_spawn_ptr_owned(vn_task_fn1 entry, void* arg, vn_task_dtor destructor) {
  return vn_spawn_ptr_owned(entry, arg, destructor, true);
}
