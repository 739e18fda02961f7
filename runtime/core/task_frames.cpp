// Task frames: zero-filled heap blocks bound to a task under a numeric id.
// Compiled asynchronous calls fill the payload while their task runs; a join
// waits for the task and copies the payload's leading bytes out as the
// call's result.
//
// A bound frame holds a reference of its own on the task, so the program may
// also await or detach that task: the record goes when the last of them lets
// go, never twice.  When the program did neither, the frame's last drop
// releases the owner's reference as well.
#include <cstdlib>
#include <cstring>

#include "core/scheduler.h"

namespace {

struct vn_task_frame {
  vn_task_frame* next;  // bucket chain, newest first
  uint64_t id;          // 0 until bound
  vn_task* task;
  int64_t result_size;  // payload bytes a join copies out
  int64_t refs;         // under vn_sched_lock
  int64_t pad;          // keeps the payload 16-byte aligned
};
static_assert(sizeof(vn_task_frame) % 16 == 0, "payload alignment");

constexpr int kBuckets = 256;
constinit vn_task_frame* g_table[kBuckets]{};
constinit uint64_t g_last_id = 0;

vn_task_frame* frame_of(void* payload) { return static_cast<vn_task_frame*>(payload) - 1; }

void frame_free(vn_task_frame* f) {
  if (f->task != nullptr) {
    vn_task_release_owner(f->task);
    vn_task_release(f->task);
  }
  free(f);
}

// Finds a bound frame and takes a reference on it (under vn_sched_lock).
vn_task_frame* find_locked(uint64_t id) {
  for (vn_task_frame* f = g_table[id % kBuckets]; f != nullptr; f = f->next)
    if (f->id == id) {
      f->refs++;
      return f;
    }
  return nullptr;
}

void unlink_locked(vn_task_frame* f) {
  for (vn_task_frame** p = &g_table[f->id % kBuckets]; *p != nullptr; p = &(*p)->next)
    if (*p == f) {
      *p = f->next;
      return;
    }
}

void drop(vn_task_frame* f) {
  vnp_mutex_lock(&vn_sched_lock);
  bool last = --f->refs == 0;
  vnp_mutex_unlock(&vn_sched_lock);
  if (last) frame_free(f);  // its task has completed: every holder awaited it
}

}  // namespace

VN_API void* vn_task_frame_new(int64_t size, int64_t result_size) {
  if (size <= 0 || result_size < 0 || result_size > size) return nullptr;
  if (size > INT64_MAX - static_cast<int64_t>(sizeof(vn_task_frame))) return nullptr;
  auto* f = static_cast<vn_task_frame*>(calloc(1, sizeof(vn_task_frame) + static_cast<size_t>(size)));
  if (f == nullptr) return nullptr;
  f->result_size = result_size;
  return f + 1;
}

VN_API uint64_t vn_task_frame_bind(void* payload, vn_task* task) {
  if (payload == nullptr) return 0;
  vn_task_frame* f = frame_of(payload);
  if (task == nullptr) {
    free(f);
    return 0;
  }
  vn_task_retain(task);
  f->task = task;
  vn_sched_lock_ensure();
  vnp_mutex_lock(&vn_sched_lock);
  if (g_last_id != UINT64_MAX) {
    f->refs = 1;
    f->id = ++g_last_id;
    f->next = g_table[f->id % kBuckets];
    g_table[f->id % kBuckets] = f;
    uint64_t id = f->id;
    vnp_mutex_unlock(&vn_sched_lock);
    return id;
  }
  vnp_mutex_unlock(&vn_sched_lock);
  // Ids are exhausted: the frame cannot be found again, so finish here.
  if (task != vn_thread_ctx()->current_task) {
    vn_task_await(task);
    frame_free(f);
  } else {
    vn_task_release(task);  // only our own reference; the program keeps the task
    free(f);
  }
  return 0;
}

VN_API int64_t vn_task_frame_control(uint64_t id, int64_t operation, int64_t argument) {
  if (id == 0 || operation < 1 || operation > 3) return -1;
  vn_sched_lock_ensure();
  vnp_mutex_lock(&vn_sched_lock);
  vn_task_frame* f = find_locked(id);
  vnp_mutex_unlock(&vn_sched_lock);
  if (f == nullptr) return -1;
  int64_t r = operation == 1   ? vn_async_status(f->task)
              : operation == 2 ? vn_async_cancel(f->task)
                               : vn_async_wait_timeout(f->task, argument);
  drop(f);
  return r;
}

VN_API int64_t vn_task_frame_join(uint64_t id, void* out, int64_t out_size) {
  if (id == 0 || out == nullptr || out_size < 0) return -1;
  vn_sched_lock_ensure();
  vnp_mutex_lock(&vn_sched_lock);
  vn_task_frame* f = nullptr;
  for (vn_task_frame* p = g_table[id % kBuckets]; p != nullptr; p = p->next)
    if (p->id == id) f = p;
  if (f == nullptr || f->task == vn_thread_ctx()->current_task) {
    vnp_mutex_unlock(&vn_sched_lock);
    return -1;  // a task joining its own frame would wait forever; the frame stays bound
  }
  unlink_locked(f);  // later controls and joins no longer find it
  vnp_mutex_unlock(&vn_sched_lock);
  int64_t result = vn_task_await(f->task);
  bool fits = out_size == f->result_size;
  if (fits && result == 0 && out_size > 0) std::memcpy(out, f + 1, static_cast<size_t>(out_size));
  drop(f);
  return fits ? result : -1;
}
