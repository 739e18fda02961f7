// Task records: carved from blocks the scheduler owns and never given back
// to the allocator, as goroutine records are in Go.
//
// A burst of spawns and awaits frees its records all at once.  Handed back
// to malloc, a thousand 400-byte records make a free run at the top of the
// heap that glibc trims with madvise, and every trim flushes the translation
// buffers of every processor: most of a batch's time went there.  So a
// record, once made, stays a task record: each worker keeps the records
// freed on it for its next spawns, moving half of them at a time to and from
// one process-wide list, and plain threads take and give straight from that
// list.  The memory kept is that of the most tasks ever alive at once; it
// goes with the process.  Blocks come straight from the system with their
// pages resident: a burst of spawns writes every record anyway, and taking
// the pages in one call spares a fault per page on the spawning thread.
//
// Under AddressSanitizer every record goes back to the allocator, so that a
// use after free is still seen.
#include <cstdlib>
#include <cstring>

#include "core/scheduler.h"
#include "platform/fs.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
// A worker's cache: enough for a batch of a few hundred spawns and awaits to
// stay on the worker; half of it moves to or from the shared list at once.
constexpr int32_t kWorkerCache = 512;
constexpr int32_t kMove = kWorkerCache / 2;
// Records made at once when the shared list is empty: those that fit in
// 256 KiB.
constexpr size_t kBlockBytes = 256 << 10;
constexpr int32_t kBlockRecords = static_cast<int32_t>(kBlockBytes / sizeof(vn_task));

struct shared_pool {
  vnp_spinlock lock;
  vn_task* head;  // linked through live_next
};

constinit shared_pool S{};

// Links a new block's records into a list; the list's head, or none when
// the allocator refuses.
vn_task* make_block() {
  auto* block = static_cast<vn_task*>(vnp_map_pages_resident(kBlockBytes));
  if (block == nullptr) return nullptr;
  for (int32_t i = 0; i < kBlockRecords - 1; i++) block[i].live_next = &block[i + 1];
  block[kBlockRecords - 1].live_next = nullptr;
  return block;
}

// Takes up to n records off the shared list into a chain; the chain's head
// (its length in *got).
vn_task* take_shared(int32_t n, int32_t* got) {
  vnp_spin_lock(&S.lock);
  vn_task* head = S.head;
  vn_task* last = nullptr;
  int32_t k = 0;
  for (vn_task* t = head; t != nullptr && k < n; t = t->live_next) {
    last = t;
    k++;
  }
  if (last != nullptr) {
    S.head = last->live_next;
    last->live_next = nullptr;
  }
  vnp_spin_unlock(&S.lock);
  if (k == 0) {
    // Made outside the lock: a block's memory is the slow part.
    head = make_block();
    if (head == nullptr) return nullptr;
    // Keep n, put the rest on the shared list.
    vn_task* cut = head;
    for (int32_t i = 1; i < n && i < kBlockRecords; i++) cut = cut->live_next;
    vn_task* rest = cut->live_next;
    cut->live_next = nullptr;
    k = n < kBlockRecords ? n : kBlockRecords;
    if (rest != nullptr) {
      vn_task* tail = rest;
      while (tail->live_next != nullptr) tail = tail->live_next;
      vnp_spin_lock(&S.lock);
      tail->live_next = S.head;
      S.head = rest;
      vnp_spin_unlock(&S.lock);
    }
  }
  *got = k;
  return head;
}

// Puts a chain of records (first .. last) on the shared list.
void give_shared(vn_task* first, vn_task* last) {
  vnp_spin_lock(&S.lock);
  last->live_next = S.head;
  S.head = first;
  vnp_spin_unlock(&S.lock);
}

}  // namespace

vn_task* vn_task_record_take(vn_worker* w) {
  vn_task* t = nullptr;
  if (!kPooled) {
    t = static_cast<vn_task*>(malloc(sizeof(vn_task)));
  } else if (w == nullptr) {
    int32_t got = 0;
    t = take_shared(1, &got);
  } else {
    if (w->task_cache == nullptr) w->task_cache = take_shared(kMove, &w->task_cache_count);
    t = w->task_cache;
    if (t != nullptr) {
      w->task_cache = t->live_next;
      w->task_cache_count--;
    }
  }
  if (t != nullptr) std::memset(static_cast<void*>(t), 0, sizeof(vn_task));
  return t;
}

void vn_task_record_give(vn_worker* w, vn_task* t) {
  if (!kPooled) {
    free(t);
    return;
  }
  if (w == nullptr) {
    give_shared(t, t);
    return;
  }
  if (w->task_cache_count == kWorkerCache) {
    // The older half goes to the shared list; the newest stay, likeliest
    // still in this processor's caches.
    vn_task* last = w->task_cache;
    for (int32_t i = 1; i < kWorkerCache - kMove; i++) last = last->live_next;
    vn_task* old = last->live_next;
    last->live_next = nullptr;
    vn_task* old_last = old;
    while (old_last->live_next != nullptr) old_last = old_last->live_next;
    give_shared(old, old_last);
    w->task_cache_count -= kMove;
  }
  t->live_next = w->task_cache;
  w->task_cache = t;
  w->task_cache_count++;
}

void vn_task_records_release(vn_worker* w) {
  if (w->task_cache == nullptr) return;
  vn_task* last = w->task_cache;
  while (last->live_next != nullptr) last = last->live_next;
  give_shared(w->task_cache, last);
  w->task_cache = nullptr;
  w->task_cache_count = 0;
}
