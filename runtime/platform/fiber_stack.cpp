// Fiber stacks: 1 MiB each, carved from large reservations and kept in one
// process-wide pool behind small per-thread caches, so that neither a spawn
// nor the end of a task maps or unmaps memory, and the number of the
// process's memory mappings does not grow with the number of fibers.
//
// Guard pages.  Linux counts every run of pages with its own protection as a
// mapping (vm.max_map_count, 65,530 by default), so a guard page between two
// stacks costs two mappings: the guard and the stack above it.  A guard for
// every stack would stop a process at about 32,000 live fibers, where the
// home platform only reserves address space.  So stacks get a real guard
// page while the guarded ones stay within a sixteenth of the system's limit
// (4,095 by default: the usual program never goes beyond), and later
// reservations are carved without guards between their stacks.  There each
// stack keeps its top 512 bytes as a canary: an overflow of the stack above
// reaches them first, and the fiber switch checks them every time it enters
// or leaves such a fiber, so a stack hit by its neighbour stops the process
// before the damaged fiber runs on.  (Like a guard page, the canary can be
// stepped over by a single frame larger than itself that writes only below
// it.)  Each reservation still starts with a guard page, so a runaway
// recursion faults at the latest there.
//
// Where the kernel offers guard markers (MADV_GUARD_INSTALL, Linux 6.13),
// a guard page is a mark in the page tables instead of a protection of its
// own: no mapping is split, and the first fault in each stack does not wait
// for the address-space lock that splitting takes.  Then every stack gets
// one and there is no budget: the marker of a slot lies next to the top of
// the slot below, in the page-table page that stack's first fault makes
// anyway, so it costs neither a mapping nor memory, and no canary needs
// checking at any switch.  Whether the kernel has them is found out once,
// at the first reservation.
//
// Memory.  Reservations are mapped without a commit charge and without huge
// pages, so a stack costs only the pages its fiber touched.  A freed stack
// keeps them while it is among the most recently freed; idle threads give
// the pages of older pooled stacks back (vnp_fiber_stacks_trim), never the
// hot path.  The pool notes when it last handed stacks out, so that they
// wait until no burst is under way: a stack trimmed while tasks are still
// being started faults its pages in again, and in a virtual machine a fresh
// page costs tens of microseconds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/fiber.h"
#include "platform/sync.h"

namespace {

// Stacks per reservation: guarded ones cost a protection change per stack
// when the reservation is made, unguarded ones nothing.
constexpr int64_t kGuardedSlots = 32;
constexpr int64_t kUnguardedSlots = 512;
// Stacks that move between a thread's cache and the pool at once.
constexpr int kBatch = vnp_fiber_stack_cache::kMax / 2;
// Stacks whose memory one trim gives back: enough for long runs of
// neighbours, few enough that the caller soon looks for work again.
constexpr int kTrimBatch = 4096;
// The mapping limit assumed when the system does not say.
constexpr int64_t kDefaultMapLimit = 65530;

// A growable array of stacks.  The warm pool uses it as a ring (newest at
// the back, handed out first; oldest at the front, trimmed first), the cold
// pool as a plain stack.
struct stack_ring {
  vnp_fiber_stack* items;
  int64_t head, count, cap;
};

struct pool_state {
  vnp_mutex lock;
  stack_ring warm;  // pages still resident
  stack_ring cold;  // pages given back
  // The reservation being carved, lowest slot first.
  unsigned char* carve_start;
  unsigned char* carve;
  int64_t carve_left;
  bool carve_guarded;
  bool budget_known;  // guard_budget read from the system or set by a test
  bool budget_holds;  // set by a test, or markers ran short: it holds even where guards are markers
  std::atomic<int> markers;  // guard markers: 0 not tried yet, 1 offered, -1 not
  int64_t guard_budget;
  int64_t reserved, guarded, trimming;
  int64_t guards_planned;  // guards of reservations being mapped now
  std::atomic<int64_t> warm_count;  // warm.count, also read without the lock
  std::atomic<int64_t> last_take_ms;  // tick count of the last stacks handed out
};

constinit pool_state P{};

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
size_t slot_size() { return page_size() + kFiberStackSize; }

bool ring_push_back(stack_ring* r, const vnp_fiber_stack& s) {
  if (r->count == r->cap) {
    int64_t cap = r->cap == 0 ? 256 : r->cap * 2;
    auto* items = static_cast<vnp_fiber_stack*>(malloc(sizeof(vnp_fiber_stack) * static_cast<size_t>(cap)));
    if (items == nullptr) return false;
    for (int64_t i = 0; i < r->count; i++) items[i] = r->items[(r->head + i) % r->cap];
    free(r->items);
    r->items = items;
    r->cap = cap;
    r->head = 0;
  }
  r->items[(r->head + r->count) % r->cap] = s;
  r->count++;
  return true;
}

vnp_fiber_stack ring_pop_back(stack_ring* r) {
  r->count--;
  return r->items[(r->head + r->count) % r->cap];
}

vnp_fiber_stack ring_pop_front(stack_ring* r) {
  vnp_fiber_stack s = r->items[r->head];
  r->head = (r->head + 1) % r->cap;
  r->count--;
  return s;
}

// A sixteenth of the system's mapping limit, at two mappings per guard.
int64_t read_guard_budget() {
  int64_t limit = kDefaultMapLimit;
  if (FILE* f = fopen("/proc/sys/vm/max_map_count", "re")) {
    long long v = 0;
    if (fscanf(f, "%lld", &v) == 1 && v > 0) limit = v;
    fclose(f);
  }
  return limit / 16;
}

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

// Whether the kernel offers guard markers: tried once on a page of its own.
bool guard_markers() {
  int markers = P.markers.load(std::memory_order_relaxed);
  if (markers != 0) return markers > 0;
  void* p = mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool offered = p != MAP_FAILED && madvise(p, page_size(), MADV_GUARD_INSTALL) == 0;
  if (p != MAP_FAILED) munmap(p, page_size());
  P.markers.store(offered ? 1 : -1, std::memory_order_relaxed);
  return offered;
}

// Makes the page at p a guard page (with or without the pool's lock): a
// guard marker where the kernel has them, else a page without access.
// False when the system refuses.
bool make_guard(unsigned char* p) {
  // A refusal of a marker is memory's, which mprotect meets as well.
  if (guard_markers() && madvise(p, page_size(), MADV_GUARD_INSTALL) == 0) return true;
  return mprotect(p, page_size(), PROT_NONE) == 0;
}

// A reservation mapped outside the pool's lock: its mmap and its guard
// pages' protection changes take long enough that other threads, which
// only want pooled stacks, must not queue behind them.
struct reservation {
  unsigned char* base;
  int64_t slots;
  bool guarded;       // a guard page below every slot, not just the first
  bool guards_short;  // the system refused a guard: the mapping limit is near
};

// How the next reservation is guarded, decided under the pool's lock.
enum guard_plan {
  kGuardFirst,     // only the first slot: the others are fenced by canaries
  kGuardBudgeted,  // every slot, the guards counted against the budget
  kGuardAll,       // every slot with a marker, which nothing needs to ration
};

// Decides how the next reservation is guarded, counting budgeted guards at
// once, so that reservations mapped side by side stay within the budget.
guard_plan plan_guards_locked() {
  // A test's budget holds even with markers, and so does one set when
  // markers ran short.
  if (!P.budget_holds && guard_markers()) return kGuardAll;
  if (!P.budget_known) {
    P.guard_budget = read_guard_budget();
    P.budget_known = true;
  }
  if (P.guarded + P.guards_planned + kGuardedSlots > P.guard_budget) return kGuardFirst;
  P.guards_planned += kGuardedSlots;
  return kGuardBudgeted;
}

// Maps a reservation (without the pool's lock); false when the system
// refuses.
bool map_reservation(guard_plan plan, reservation* r) {
  const size_t slot = slot_size();
  int64_t slots = plan == kGuardBudgeted ? kGuardedSlots : kUnguardedSlots;
  size_t bytes = slot * static_cast<size_t>(slots);
  void* p =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return false;
  auto* base = static_cast<unsigned char*>(p);
  // A huge page would make every touched stack cost 2 MiB.
  madvise(base, bytes, MADV_NOHUGEPAGE);
  // The first slot's guard is the reservation's own: always there.
  if (!make_guard(base)) {
    munmap(base, bytes);
    return false;
  }
  *r = reservation{base, slots, plan != kGuardFirst, false};
  if (plan != kGuardFirst) {
    for (int64_t i = 1; i < slots; i++) {
      if (!make_guard(base + slot * static_cast<size_t>(i))) {
        // The mapping limit (or memory) is nearer than we thought: stop
        // guarding.  The first slot keeps its guard; the others are fenced
        // by canaries.
        r->guarded = false;
        r->guards_short = true;
        break;
      }
    }
  }
  return true;
}

// Hands a mapped reservation to the pool (under its lock): carved from
// next, or, when another thread's is still being carved, pooled whole.
void install_locked(const reservation& r, guard_plan plan) {
  if (plan == kGuardBudgeted) P.guards_planned -= kGuardedSlots;
  if (r.guards_short) {
    P.budget_known = true;
    P.guard_budget = P.guarded;
    P.budget_holds = true;
  }
  if (P.carve_left == 0) {
    P.carve_start = P.carve = r.base;
    P.carve_left = r.slots;
    P.carve_guarded = r.guarded;
    return;
  }
  // Untouched stacks: the cold pool's kind.  One the pool has no room to
  // remember stays reserved and unused.
  for (int64_t i = 0; i < r.slots; i++) {
    const bool guarded = r.guarded || i == 0;
    if (!ring_push_back(&P.cold, vnp_fiber_stack{r.base + slot_size() * static_cast<size_t>(i) + page_size(),
                                                 kFiberStackSize, guarded}))
      break;
    P.reserved++;
    if (guarded) P.guarded++;
  }
}

// Takes up to n stacks from the pool (warm first, then cold, then the
// reservation being carved) into out; the number taken.  Fewer when all of
// it is gone: the caller maps a new reservation without the lock.
int take_locked(vnp_fiber_stack* out, int n) {
  int got = 0;
  while (got < n) {
    if (P.warm.count > 0) {
      out[got++] = ring_pop_back(&P.warm);
      P.warm_count.store(P.warm.count, std::memory_order_relaxed);
    } else if (P.cold.count > 0) {
      out[got++] = ring_pop_back(&P.cold);
    } else {
      if (P.carve_left == 0) break;
      // Only the reservation's first slot has a guard unless it is guarded.
      bool guarded = P.carve_guarded || P.carve == P.carve_start;
      out[got++] = vnp_fiber_stack{P.carve + page_size(), kFiberStackSize, guarded};
      P.carve += slot_size();
      P.carve_left--;
      P.reserved++;
      if (guarded) P.guarded++;
    }
  }
  return got;
}

// Takes up to n stacks (at least one unless the system refuses memory),
// mapping a reservation outside the lock when the pool has run out.
int take(vnp_fiber_stack* out, int n) {
  guard_plan plan = kGuardFirst;
  {
    vnp_lock_guard g(&P.lock);
    if (int got = take_locked(out, n)) return got;
    plan = plan_guards_locked();
  }
  if (auto hook = vnp_fiber_stacks_mapping_hook.load(std::memory_order_relaxed)) hook();
  reservation r{};
  const bool mapped = map_reservation(plan, &r);
  vnp_lock_guard g(&P.lock);
  if (mapped) {
    install_locked(r, plan);
  } else if (plan == kGuardBudgeted) {
    P.guards_planned -= kGuardedSlots;
  }
  // Another thread's reservation or freed stacks may serve us even when
  // ours failed.
  return take_locked(out, n);
}

// Gives n stacks back; a stack the pool has no room to remember is kept
// anyway (its reservation stays), so nothing is ever unmapped.
void give_locked(vnp_fiber_stack* in, int n) {
  for (int i = 0; i < n; i++) ring_push_back(&P.warm, in[i]);
  P.warm_count.store(P.warm.count, std::memory_order_relaxed);
}

// Notes that stacks leave the pool (a cache takes a batch at a time).
void note_take() { P.last_take_ms.store(vnp_tick_ms(), std::memory_order_relaxed); }

}  // namespace

constinit std::atomic<void (*)()> vnp_fiber_stacks_mapping_hook{nullptr};

bool vnp_fiber_stack_alloc(vnp_fiber_stack* s) {
  note_take();
  return take(s, 1) == 1;
}

void vnp_fiber_stack_free(vnp_fiber_stack* s) {
  if (s->base == nullptr) return;
  {
    vnp_lock_guard g(&P.lock);
    give_locked(s, 1);
  }
  *s = vnp_fiber_stack{};
}

bool vnp_fiber_stack_take(vnp_fiber_stack_cache* c, vnp_fiber_stack* out) {
  if (c->count == 0) {
    note_take();
    c->count = take(c->stacks, kBatch);
  }
  if (c->count == 0) return false;
  *out = c->stacks[--c->count];
  return true;
}

void vnp_fiber_stack_give(vnp_fiber_stack_cache* c, vnp_fiber_stack* s) {
  if (c->count == vnp_fiber_stack_cache::kMax) {
    // The oldest half goes back; the newest, likeliest still in the
    // processor's caches, stay.
    {
      vnp_lock_guard g(&P.lock);
      give_locked(c->stacks, kBatch);
    }
    std::memmove(c->stacks, c->stacks + kBatch, sizeof(vnp_fiber_stack) * (vnp_fiber_stack_cache::kMax - kBatch));
    c->count -= kBatch;
  }
  c->stacks[c->count++] = *s;
  *s = vnp_fiber_stack{};
}

void vnp_fiber_stack_cache_clear(vnp_fiber_stack_cache* c) {
  vnp_lock_guard g(&P.lock);
  give_locked(c->stacks, c->count);
  c->count = 0;
}

bool vnp_fiber_stacks_trim(int64_t keep) {
  // Large batches find long runs of neighbours; a small one on the stack
  // when memory is short.
  vnp_fiber_stack small[64];
  auto* batch = static_cast<vnp_fiber_stack*>(malloc(sizeof(vnp_fiber_stack) * kTrimBatch));
  const int cap = batch != nullptr ? kTrimBatch : 64;
  if (batch == nullptr) batch = small;
  int n = 0;
  {
    vnp_lock_guard g(&P.lock);
    if (P.trimming == 0) {  // one thread at a time is enough
      while (n < cap && P.warm.count > keep) batch[n++] = ring_pop_front(&P.warm);
      P.trimming = n;
      P.warm_count.store(P.warm.count, std::memory_order_relaxed);
    }
  }
  if (n == 0) {
    if (batch != small) free(batch);
    return false;
  }
  // Neighbouring stacks go back in one call: after a burst most of a
  // reservation is free at once, and every call flushes page tables.
  std::sort(batch, batch + n, [](const vnp_fiber_stack& a, const vnp_fiber_stack& b) { return a.base < b.base; });
  for (int i = 0; i < n;) {
    int j = i + 1;
    while (j < n && batch[j].base == batch[j - 1].base + slot_size()) j++;
    unsigned char* end = batch[j - 1].base + batch[j - 1].size;
    madvise(batch[i].base, static_cast<size_t>(end - batch[i].base), MADV_DONTNEED);
    i = j;
  }
  vnp_lock_guard g(&P.lock);
  P.trimming = 0;
  for (int i = 0; i < n; i++) ring_push_back(&P.cold, batch[i]);
  if (batch != small) free(batch);
  return P.warm.count > keep;
}

bool vnp_fiber_stacks_surplus(int64_t keep) { return P.warm_count.load(std::memory_order_relaxed) > keep; }

int64_t vnp_fiber_stacks_last_take_ms() { return P.last_take_ms.load(std::memory_order_relaxed); }

vnp_fiber_stack_stats vnp_fiber_stacks_stats() {
  vnp_lock_guard g(&P.lock);
  return vnp_fiber_stack_stats{P.reserved, P.guarded, P.warm.count + P.cold.count + P.trimming, P.cold.count};
}

void vnp_fiber_stacks_set_guard_budget(int64_t stacks) {
  vnp_lock_guard g(&P.lock);
  P.guard_budget = stacks;
  P.budget_known = true;
  P.budget_holds = true;
}

void vnp_fiber_stack_check(const vnp_fiber_stack& s) {
  const uint64_t* canary = vnp_fiber_stack_canary(s);
  uint64_t diff = 0;
  for (size_t i = 0; i < kFiberCanaryBytes / 8; i++)
    diff |= __atomic_load_n(&canary[i], __ATOMIC_RELAXED) ^ kFiberCanaryWord;
  if (diff == 0) return;
  static const char msg[] = "vnrt: fiber stack overflow: a task overran its 1 MiB stack into another's\n";
  ssize_t rc = write(2, msg, sizeof msg - 1);
  (void)rc;
  abort();
}
