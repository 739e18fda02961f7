// Locks, condition variables and the one-time rule.
//
// The records are plain bytes so that subsystem code never sees a system
// header and so that a zero-filled record (static storage, calloc) is a valid
// unlocked mutex.  Condition variables wait on the monotonic clock and must be
// initialised once with vnp_cond_init before use.
#pragma once

#include <atomic>
#include <cstdint>

struct vnp_mutex {
  alignas(8) unsigned char opaque[40];
};

struct vnp_cond {
  alignas(8) unsigned char opaque[48];
};

void vnp_mutex_lock(vnp_mutex* m);
void vnp_mutex_unlock(vnp_mutex* m);

void vnp_cond_init(vnp_cond* c);
void vnp_cond_destroy(vnp_cond* c);
void vnp_cond_wait(vnp_cond* c, vnp_mutex* m);
// Waits at most `ms` milliseconds (negative: no limit).  Returns true when
// woken (or spuriously), false when the time ran out.
bool vnp_cond_wait_ms(vnp_cond* c, vnp_mutex* m, int64_t ms);
// Waits until the monotonic nanosecond deadline (see clock.h); false at the deadline.
bool vnp_cond_wait_until_ns(vnp_cond* c, vnp_mutex* m, int64_t deadline_ns);
void vnp_cond_signal(vnp_cond* c);
void vnp_cond_broadcast(vnp_cond* c);

// Scoped holder for the runtime's mutexes.
class vnp_lock_guard {
 public:
  explicit vnp_lock_guard(vnp_mutex* m) : m_(m) { vnp_mutex_lock(m_); }
  ~vnp_lock_guard() { vnp_mutex_unlock(m_); }
  vnp_lock_guard(const vnp_lock_guard&) = delete;
  vnp_lock_guard& operator=(const vnp_lock_guard&) = delete;

 private:
  vnp_mutex* m_;
};

void vnp_thread_yield();

// One-time initialisation with a state word: 0 nothing done, 1 a thread is
// initialising, 2 ready, 3 failed for good.  vnp_once_begin returns true to
// the one thread that must create the facility and then call vnp_once_done
// (or vnp_once_fail when it cannot be had: an optional library that is
// missing stays missing for the process).  Every other caller returns false
// once the outcome is known, yielding its time slice while it waits, and
// reads the outcome with vnp_once_ready.
enum : int32_t { VNP_ONCE_NONE = 0, VNP_ONCE_BUSY = 1, VNP_ONCE_READY = 2, VNP_ONCE_FAILED = 3 };

inline bool vnp_once_begin(std::atomic<int32_t>* state) {
  if (state->load(std::memory_order_acquire) >= VNP_ONCE_READY) return false;
  int32_t expected = VNP_ONCE_NONE;
  if (state->compare_exchange_strong(expected, VNP_ONCE_BUSY, std::memory_order_acq_rel)) return true;
  while (state->load(std::memory_order_acquire) == VNP_ONCE_BUSY) vnp_thread_yield();
  return false;
}

inline void vnp_once_done(std::atomic<int32_t>* state) { state->store(VNP_ONCE_READY, std::memory_order_release); }

inline void vnp_once_fail(std::atomic<int32_t>* state) { state->store(VNP_ONCE_FAILED, std::memory_order_release); }

inline bool vnp_once_ready(const std::atomic<int32_t>* state) {
  return state->load(std::memory_order_acquire) == VNP_ONCE_READY;
}
