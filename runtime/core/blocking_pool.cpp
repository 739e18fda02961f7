// The blocking pool: plain threads that run blocking tasks from one FIFO
// queue, without fibers, so that blocking work never occupies a worker.
#include <cstdlib>

#include "core/scheduler.h"

int32_t vn_pool_size_setting() {
  const char* env = getenv("VN_BLOCKING_THREADS");
  int64_t v = 0;
  if (env != nullptr && *env != '\0' && vn_parse_count(env, true, &v) && v >= 1 && v <= VN_POOL_MAX_THREADS)
    return static_cast<int32_t>(v);
  return 2;
}

static void* pool_main(void*) {
  vn_thread_ctx()->blocking_pool = 1;
  vnp_mutex_lock(&vn_sched_lock);
  for (;;) {
    while (vn_sched.pool_head == nullptr) {
      // Queued tasks still run after a stop was requested.
      if (vn_sched.stopping.load()) {
        vnp_mutex_unlock(&vn_sched_lock);
        return nullptr;
      }
      vnp_cond_wait(&vn_sched.pool_cond, &vn_sched_lock);
    }
    vn_task* t = vn_sched.pool_head;
    vn_sched.pool_head = t->blocking_next;
    if (vn_sched.pool_head == nullptr) vn_sched.pool_tail = nullptr;
    t->blocking_next = nullptr;
    t->queued_on_pool = 0;
    vn_sched.pool_queued.fetch_sub(1);
    vnp_mutex_unlock(&vn_sched_lock);
    vn_task_run(t);
    vnp_mutex_lock(&vn_sched_lock);
  }
}

bool vn_pool_push_locked(vn_task* t) {
  if (vn_sched.pool_threads == 0) {
    if (!vn_sched.pool_cond_ready) {
      vnp_cond_init(&vn_sched.pool_cond);
      vn_sched.pool_cond_ready = 1;
    }
    int32_t n = vn_pool_size_setting();
    int32_t created = 0;
    while (created < n && vnp_thread_start(&vn_sched.pool[created], pool_main, nullptr)) created++;
    vn_sched.pool_threads = created;  // never grows later; none: a later spawn tries again
    if (created == 0) return false;
  }
  t->blocking_next = nullptr;
  t->queued_on_pool = 1;
  if (vn_sched.pool_tail != nullptr)
    vn_sched.pool_tail->blocking_next = t;
  else
    vn_sched.pool_head = t;
  vn_sched.pool_tail = t;
  vn_sched.pool_queued.fetch_add(1);
  vn_sched.work.fetch_add(1);
  vnp_cond_signal(&vn_sched.pool_cond);
  return true;
}

bool vn_pool_remove_locked(vn_task* t) {
  if (!t->queued_on_pool) return false;
  vn_task* prev = nullptr;
  for (vn_task* p = vn_sched.pool_head; p != nullptr; prev = p, p = p->blocking_next) {
    if (p != t) continue;
    if (prev != nullptr)
      prev->blocking_next = t->blocking_next;
    else
      vn_sched.pool_head = t->blocking_next;
    if (vn_sched.pool_tail == t) vn_sched.pool_tail = prev;
    t->blocking_next = nullptr;
    t->queued_on_pool = 0;
    vn_sched.pool_queued.fetch_sub(1);
    return true;
  }
  return false;
}

void vn_pool_stop_locked() {
  if (vn_sched.pool_cond_ready) vnp_cond_broadcast(&vn_sched.pool_cond);
}

void vn_pool_join() {
  // Called by the one shutdown after stopping was set: the count no longer changes.
  for (int32_t i = 0; i < vn_sched.pool_threads; i++) vnp_thread_join(&vn_sched.pool[i]);
}

VN_API vn_task* vn_blocking_spawn_ptr(vn_task_fn1 entry, void* arg) { return vn_spawn_ptr(entry, arg, true); }

VN_API vn_task* vn_blocking_spawn_ptr_owned(vn_task_fn1 entry, void* arg, vn_task_dtor destructor) {
  return vn_spawn_ptr_owned(entry, arg, destructor, true);
}
