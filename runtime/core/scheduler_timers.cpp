// Timers of a worker's parked fibers (their deadlines, and when to recheck a
// socket wait).  The worker alone adds deadlines and fires them; others only
// take a wait out when they end it first.  Everything here runs under the
// worker's wait lock.
//
// Deadlines are tick counts in milliseconds, and the waits of a burst share
// a few of them: a million tasks that sleep the same time fall due over a
// few hundred ticks.  So the waits are kept in a bucket per deadline, a list
// in the order they were added, and only the buckets in a binary heap,
// nearest first: adding a wait appends it to the bucket of the latest
// deadline added when that is its own (the usual case: deadlines come in
// rising order), taking one out or firing the first unlinks a slot, and the
// heap moves only when a bucket comes or goes.  A heap of the waits
// themselves cost a walk of its depth through memory the size of the whole
// heap for every wait that fired.
//
// A waiter knows its slot; the slots, their links and the buckets lie in
// arrays of the worker's, so that nothing here touches the waiter records,
// each on a parked stack of its own, beyond the one being added.
#include <cstdlib>

#include "core/scheduler.h"

namespace {

using timer_slot = vn_worker::timer_slot;
using timer_bucket = vn_worker::timer_bucket;

int64_t deadline_at(const vn_worker* w, int64_t pos) { return w->timer_buckets[w->timer_heap[pos]].deadline; }

void place(vn_worker* w, int64_t pos, int64_t bucket) {
  w->timer_heap[pos] = bucket;
  w->timer_buckets[bucket].pos = pos;
}

void up(vn_worker* w, int64_t i) {
  const int64_t b = w->timer_heap[i];
  const int64_t d = w->timer_buckets[b].deadline;
  while (i > 0 && d < deadline_at(w, (i - 1) / 2)) {
    place(w, i, w->timer_heap[(i - 1) / 2]);
    i = (i - 1) / 2;
  }
  place(w, i, b);
}

void down(vn_worker* w, int64_t i) {
  const int64_t b = w->timer_heap[i];
  const int64_t d = w->timer_buckets[b].deadline;
  for (;;) {
    int64_t l = 2 * i + 1, m = l;
    if (l >= w->bucket_count) break;
    if (l + 1 < w->bucket_count && deadline_at(w, l + 1) < deadline_at(w, l)) m = l + 1;
    if (deadline_at(w, m) >= d) break;
    place(w, i, w->timer_heap[m]);
    i = m;
  }
  place(w, i, b);
}

void publish(vn_worker* w) {
  w->next_deadline.store(w->bucket_count > 0 ? deadline_at(w, 0) : kNoDeadline, std::memory_order_relaxed);
}

// Slots and buckets grow together: every bucket holds a slot at least, so
// with as many buckets as slots a wait taken out always leaves room for one
// added (the recheck of a socket wait is added back as it fires).
bool grow(vn_worker* w) {
  const int64_t cap = w->timer_cap == 0 ? 64 : w->timer_cap * 2;
  auto* slots = static_cast<timer_slot*>(realloc(w->timer_slots, sizeof(timer_slot) * static_cast<size_t>(cap)));
  if (slots == nullptr) return false;
  w->timer_slots = slots;
  auto* buckets =
      static_cast<timer_bucket*>(realloc(w->timer_buckets, sizeof(timer_bucket) * static_cast<size_t>(cap)));
  if (buckets == nullptr) return false;
  w->timer_buckets = buckets;
  auto* heap = static_cast<int64_t*>(realloc(w->timer_heap, sizeof(int64_t) * static_cast<size_t>(cap)));
  if (heap == nullptr) return false;
  w->timer_heap = heap;
  // Full, so no slot is free, and no bucket beyond the old ones: the new
  // ones make up the free lists.
  int64_t next_slot = -1, next_bucket = w->bucket_count < w->bucket_cap ? w->bucket_free : -1;
  for (int64_t i = cap - 1; i >= w->timer_cap; i--) {
    slots[i] = timer_slot{nullptr, next_slot, -1, -1};
    next_slot = i;
  }
  for (int64_t i = cap - 1; i >= w->bucket_cap; i--) {
    buckets[i] = timer_bucket{0, -1, -1, next_bucket};
    next_bucket = i;
  }
  w->timer_free = next_slot;
  w->bucket_free = next_bucket;
  w->timer_cap = w->bucket_cap = cap;
  return true;
}

// A bucket for deadline `at`, made and heaped when the latest one is not it.
int64_t bucket_for(vn_worker* w, int64_t at) {
  const int64_t last = w->last_bucket;
  if (last >= 0 && last < w->bucket_cap && w->timer_buckets[last].head >= 0 && w->timer_buckets[last].deadline == at)
    return last;
  const int64_t b = w->bucket_free;
  w->bucket_free = w->timer_buckets[b].pos;
  w->timer_buckets[b] = timer_bucket{at, -1, -1, w->bucket_count};
  w->timer_heap[w->bucket_count] = b;
  up(w, w->bucket_count++);
  w->last_bucket = b;
  return b;
}

// Takes an emptied bucket off the heap and frees it.
void drop_bucket(vn_worker* w, int64_t b) {
  const int64_t pos = w->timer_buckets[b].pos;
  w->bucket_count--;
  if (pos < w->bucket_count) {
    place(w, pos, w->timer_heap[w->bucket_count]);
    up(w, pos);
    down(w, pos);
  }
  w->timer_buckets[b].head = w->timer_buckets[b].tail = -1;
  w->timer_buckets[b].pos = w->bucket_free;
  w->bucket_free = b;
  if (w->last_bucket == b) w->last_bucket = -1;
}

// Unlinks a slot in use from its bucket (dropping the bucket once empty)
// and frees it.
void release_slot(vn_worker* w, int64_t slot) {
  timer_slot* s = &w->timer_slots[slot];
  timer_bucket* b = &w->timer_buckets[s->bucket];
  if (s->prev >= 0)
    w->timer_slots[s->prev].next = s->next;
  else
    b->head = s->next;
  if (s->next >= 0)
    w->timer_slots[s->next].prev = s->prev;
  else
    b->tail = s->prev;
  if (b->head < 0) drop_bucket(w, s->bucket);
  s->waiter = nullptr;
  s->bucket = -1;
  s->prev = -1;
  s->next = w->timer_free;
  w->timer_free = slot;
  w->timer_count--;
}

}  // namespace

bool vn_timers_push(vn_worker* w, vn_reactor_waiter* t, int64_t at) {
  if (w->timer_count == w->timer_cap && !grow(w)) return false;
  const int64_t b = bucket_for(w, at);
  const int64_t slot = w->timer_free;
  timer_slot* s = &w->timer_slots[slot];
  w->timer_free = s->next;
  timer_bucket* bk = &w->timer_buckets[b];
  *s = timer_slot{t, -1, bk->tail, b};
  if (bk->tail >= 0)
    w->timer_slots[bk->tail].next = slot;
  else
    bk->head = slot;
  bk->tail = slot;
  w->timer_count++;
  t->heap_index = slot;
  publish(w);
  return true;
}

void vn_timers_remove(vn_worker* w, vn_reactor_waiter* t) {
  const int64_t slot = t->heap_index;
  if (slot < 0) return;
  t->heap_index = -1;
  release_slot(w, slot);
  publish(w);
}

vn_reactor_waiter* vn_timers_pop_due(vn_worker* w, int64_t now) {
  if (w->bucket_count == 0) return nullptr;
  const timer_bucket* b = &w->timer_buckets[w->timer_heap[0]];
  if (b->deadline > now) return nullptr;
  const int64_t slot = b->head;
  vn_reactor_waiter* t = w->timer_slots[slot].waiter;
  t->heap_index = -1;
  release_slot(w, slot);
  publish(w);
  return t;
}

void vn_timers_release(vn_worker* w) {
  free(w->timer_slots);
  free(w->timer_buckets);
  free(w->timer_heap);
  w->timer_slots = nullptr;
  w->timer_buckets = nullptr;
  w->timer_heap = nullptr;
  w->timer_count = w->timer_cap = w->bucket_count = w->bucket_cap = 0;
  w->timer_free = w->bucket_free = w->last_bucket = -1;
  publish(w);
}
