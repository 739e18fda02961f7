// A lock for critical sections of a few instructions (a deque push or pop,
// a list link).  Contended, it spins briefly and then yields its time slice,
// instead of sleeping in the kernel as a mutex does: a holder never waits
// for anything while it holds it.  Zero-filled is unlocked.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync.h"

struct vnp_spinlock {
  std::atomic<int32_t> held;
};

inline void vnp_spin_lock(vnp_spinlock* l) {
  for (int spins = 0;; spins++) {
    if (l->held.load(std::memory_order_relaxed) == 0 && l->held.exchange(1, std::memory_order_acquire) == 0) return;
    if (spins < 64)
      __builtin_ia32_pause();
    else
      vnp_thread_yield();  // the holder may have been preempted
  }
}

inline void vnp_spin_unlock(vnp_spinlock* l) { l->held.store(0, std::memory_order_release); }
