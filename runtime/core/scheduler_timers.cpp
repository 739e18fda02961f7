// Timers of a worker's parked fibers (their deadlines, and when to recheck a
// socket wait): a binary heap per worker, nearest first, so that arming and
// firing one costs O(log n) and a worker looks only at the nearest, however
// many fibers sleep.  The worker
// alone adds deadlines and fires them; others only take a wait out when
// they end it first.  Everything here runs under the worker's wait lock.
//
// A waiter knows its slot, the slot its heap position: moving entries
// about rewrites the slots, which lie together, and never the waiter
// records, each on a parked stack of its own.
#include <cstdlib>

#include "core/scheduler.h"

namespace {

using timer = vn_worker::timer;
using timer_slot = vn_worker::timer_slot;

bool less(const vn_worker* w, int64_t a, int64_t b) { return w->timers[a].deadline < w->timers[b].deadline; }

void place(vn_worker* w, int64_t pos, timer t) {
  w->timers[pos] = t;
  w->timer_slots[t.slot].pos = pos;
}

void up(vn_worker* w, int64_t i) {
  timer t = w->timers[i];
  while (i > 0 && t.deadline < w->timers[(i - 1) / 2].deadline) {
    place(w, i, w->timers[(i - 1) / 2]);
    i = (i - 1) / 2;
  }
  place(w, i, t);
}

void down(vn_worker* w, int64_t i) {
  timer t = w->timers[i];
  for (;;) {
    int64_t l = 2 * i + 1, m = l;
    if (l >= w->timer_count) break;
    if (l + 1 < w->timer_count && less(w, l + 1, l)) m = l + 1;
    if (w->timers[m].deadline >= t.deadline) break;
    place(w, i, w->timers[m]);
    i = m;
  }
  place(w, i, t);
}

void publish(vn_worker* w) {
  w->next_deadline.store(w->timer_count > 0 ? w->timers[0].deadline : kNoDeadline, std::memory_order_relaxed);
}

bool grow(vn_worker* w) {
  int64_t cap = w->timer_cap == 0 ? 64 : w->timer_cap * 2;
  auto* timers = static_cast<timer*>(realloc(w->timers, sizeof(timer) * static_cast<size_t>(cap)));
  if (timers == nullptr) return false;
  w->timers = timers;
  auto* slots = static_cast<timer_slot*>(realloc(w->timer_slots, sizeof(timer_slot) * static_cast<size_t>(cap)));
  if (slots == nullptr) return false;
  w->timer_slots = slots;
  // Full, so no slot is free: the new ones make up the free list.
  int64_t next = -1;
  for (int64_t i = cap - 1; i >= w->timer_cap; i--) {
    slots[i].waiter = nullptr;
    slots[i].pos = next;
    next = i;
  }
  w->timer_free = next;
  w->timer_cap = cap;
  return true;
}

}  // namespace

bool vn_timers_push(vn_worker* w, vn_reactor_waiter* t, int64_t at) {
  if (w->timer_count == w->timer_cap && !grow(w)) return false;
  int64_t slot = w->timer_free;
  w->timer_free = w->timer_slots[slot].pos;
  w->timer_slots[slot].waiter = t;
  t->heap_index = slot;
  w->timers[w->timer_count] = timer{at, slot};
  up(w, w->timer_count++);
  publish(w);
  return true;
}

void vn_timers_remove(vn_worker* w, vn_reactor_waiter* t) {
  int64_t slot = t->heap_index;
  if (slot < 0) return;
  t->heap_index = -1;
  int64_t pos = w->timer_slots[slot].pos;
  w->timer_slots[slot].waiter = nullptr;
  w->timer_slots[slot].pos = w->timer_free;
  w->timer_free = slot;
  w->timer_count--;
  if (pos < w->timer_count) {
    place(w, pos, w->timers[w->timer_count]);
    up(w, pos);
    down(w, pos);
  }
  publish(w);
}

vn_reactor_waiter* vn_timers_pop_due(vn_worker* w, int64_t now) {
  if (w->timer_count == 0 || w->timers[0].deadline > now) return nullptr;
  vn_reactor_waiter* t = w->timer_slots[w->timers[0].slot].waiter;
  vn_timers_remove(w, t);
  return t;
}

void vn_timers_release(vn_worker* w) {
  free(w->timers);
  free(w->timer_slots);
  w->timers = nullptr;
  w->timer_slots = nullptr;
  w->timer_count = w->timer_cap = 0;
  w->timer_free = -1;
  publish(w);
}
