// Fibers: stacks of our own and a context switch in assembly.
//
// A fiber keeps the callee-saved registers, MXCSR and the x87 control word,
// so floating-point modes set by one task never leak into another; a new
// fiber starts from the default floating-point state.  Stacks are 1 MiB of
// reserved memory fenced below by a guard page or a canary (fiber_stack.cpp),
// so that an overflow stops the process instead of silently overwriting a
// neighbour.
//
// A fiber is only ever switched to from the thread it was created on: the
// sanitizer annotations and the thread-local context rely on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct vnp_fiber_stack {
  unsigned char* base;  // lowest usable byte
  size_t size;          // usable bytes
  bool guarded;         // an inaccessible page lies below; otherwise a canary fences it (fiber_stack.cpp)
};

struct vnp_fiber {
  void* sp;               // saved stack pointer while switched out
  vnp_fiber_stack stack;  // none for a thread's own fiber
  void (*fn)(void* arg);  // entry of a new fiber; must never return
  void* arg;
  void* tsan;           // ThreadSanitizer's fiber record
  void* asan_fake;      // AddressSanitizer's fake stack while switched out
  const void* asan_lo;  // the stack as AddressSanitizer knows it
  size_t asan_size;
  bool finishing;  // the fiber switches away for the last time
};

constexpr size_t kFiberStackSize = 1u << 20;

// Stacks come from a process-wide pool that never unmaps: alloc takes one
// (false when no memory can be had), free gives it back.
bool vnp_fiber_stack_alloc(vnp_fiber_stack* s);
void vnp_fiber_stack_free(vnp_fiber_stack* s);

// A small per-thread cache in front of the pool, so that a worker running
// many short tasks reuses its own stacks and meets the pool's lock only once
// per batch.  Owned by one thread; zero-filled is empty.
struct vnp_fiber_stack_cache {
  static constexpr int kMax = 32;
  vnp_fiber_stack stacks[kMax];
  int count;
};
bool vnp_fiber_stack_take(vnp_fiber_stack_cache* c, vnp_fiber_stack* out);
void vnp_fiber_stack_give(vnp_fiber_stack_cache* c, vnp_fiber_stack* s);
// Hands every cached stack back to the pool.
void vnp_fiber_stack_cache_clear(vnp_fiber_stack_cache* c);

// Gives the memory of a batch of pooled stacks back to the system, beyond
// the `keep` most recently freed ones; true when more is left to give back
// (false also while another thread is at it).  Idle threads call it, so a
// burst of fibers does not keep its memory.
bool vnp_fiber_stacks_trim(int64_t keep);
// Whether more than `keep` pooled stacks still hold their memory.
bool vnp_fiber_stacks_surplus(int64_t keep);
// The tick count (vnp_tick_ms) when stacks last left the pool, 0 before:
// trimming waits until that lies well in the past.
int64_t vnp_fiber_stacks_last_take_ms();

// The pool's figures, for tests and benchmarks.
struct vnp_fiber_stack_stats {
  int64_t reserved;  // stacks carved so far (in use or pooled)
  int64_t guarded;   // of which have a guard page
  int64_t pooled;    // free in the pool (not counting per-thread caches)
  int64_t trimmed;   // of the pooled, those whose memory went back
};
vnp_fiber_stack_stats vnp_fiber_stacks_stats();
// For tests: how many stacks may have a guard page (the default follows the
// system's mapping limit); affects reservations made afterwards.
void vnp_fiber_stacks_set_guard_budget(int64_t stacks);
// For tests: called before the pool maps a new reservation, without its lock.
extern std::atomic<void (*)()> vnp_fiber_stacks_mapping_hook;

// Makes the calling thread's own execution a fiber that others can switch
// back to.  No memory is allocated.
void vnp_fiber_init_thread(vnp_fiber* f);
void vnp_fiber_fini_thread(vnp_fiber* f);

// Prepares a new fiber on `stack` that will run fn(arg) when first switched to.
void vnp_fiber_init(vnp_fiber* f, const vnp_fiber_stack& stack, void (*fn)(void*), void* arg);
// Releases the sanitizer state of a fiber that will never run again.
void vnp_fiber_fini(vnp_fiber* f);

// Saves the running fiber into `from` and continues `to`.  Returns when some
// fiber switches back to `from`.  A fiber that has finished sets `finishing`
// before its last switch.  Ends the process when either stack's canary shows
// an overflow.
void vnp_fiber_switch(vnp_fiber* from, vnp_fiber* to);

// The canary of an unguarded stack: the top kFiberCanaryBytes filled with a
// pattern by vnp_fiber_init and checked by the switch.  An overflow of the
// stack above runs into it first; any frame up to its size that passes
// through leaves at least its return address there.
constexpr size_t kFiberCanaryBytes = 512;
constexpr uint64_t kFiberCanaryWord = 0x00C0FFEE5CA7AC1EULL;
inline uint64_t* vnp_fiber_stack_canary(const vnp_fiber_stack& s) {
  return reinterpret_cast<uint64_t*>(s.base + s.size - kFiberCanaryBytes);
}
// Intact, or the process ends with a message.
void vnp_fiber_stack_check(const vnp_fiber_stack& s);
