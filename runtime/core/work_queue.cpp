// A first-in-first-out queue served by a few plain threads that start with
// its first item.  The blocking pool and the resolver threads are each one;
// what they do with an item, how many threads they want and what a thread
// does first is their own policy.
#include "core/scheduler.h"

static void* work_main(void* arg) {
  auto* q = static_cast<vn_work_queue*>(arg);
  if (q->policy->thread_start != nullptr) q->policy->thread_start();
  vnp_mutex_lock(q->lock);
  for (;;) {
    while (q->head == nullptr) {
      // Items still queued at a stop are served first.
      if (q->stopping) {
        vnp_mutex_unlock(q->lock);
        return nullptr;
      }
      vnp_cond_wait(&q->cond, q->lock);
    }
    vn_work_link* item = q->head;
    q->head = item->next;
    if (q->head == nullptr) q->tail = nullptr;
    item->next = nullptr;
    item->queued = 0;
    q->queued.fetch_sub(1);
    q->policy->serve(item);
  }
}

// Starts the policy's thread count, stopping at the first the system
// refuses.  The count is never changed afterwards; with none a later push
// tries again.
static bool start_locked(vn_work_queue* q) {
  if (q->threads > 0) return true;
  if (!q->cond_ready) {
    vnp_cond_init(&q->cond);
    q->cond_ready = 1;
  }
  int32_t n = q->policy->thread_count();
  if (n > kWorkMaxThreads) n = kWorkMaxThreads;
  while (q->threads < n && vnp_thread_start(&q->thread[q->threads], work_main, q)) q->threads++;
  return q->threads > 0;
}

bool vn_work_push_locked(vn_work_queue* q, vn_work_link* item) {
  if (q->stopping || !start_locked(q)) return false;
  item->next = nullptr;
  item->queued = 1;
  if (q->tail != nullptr)
    q->tail->next = item;
  else
    q->head = item;
  q->tail = item;
  q->queued.fetch_add(1);
  vnp_cond_signal(&q->cond);
  return true;
}

bool vn_work_remove_locked(vn_work_queue* q, vn_work_link* item) {
  if (!item->queued) return false;
  vn_work_link* prev = nullptr;
  for (vn_work_link* p = q->head; p != nullptr; prev = p, p = p->next) {
    if (p != item) continue;
    if (prev != nullptr)
      prev->next = item->next;
    else
      q->head = item->next;
    if (q->tail == item) q->tail = prev;
    item->next = nullptr;
    item->queued = 0;
    q->queued.fetch_sub(1);
    return true;
  }
  return false;
}

void vn_work_stop_locked(vn_work_queue* q) {
  q->stopping = 1;
  if (q->cond_ready) vnp_cond_broadcast(&q->cond);
}

void vn_work_join(vn_work_queue* q) {
  // After the stop no push starts a thread, so the count no longer changes.
  vnp_mutex_lock(q->lock);
  int32_t n = q->threads;
  vnp_mutex_unlock(q->lock);
  for (int32_t i = 0; i < n; i++) vnp_thread_join(&q->thread[i]);
}
