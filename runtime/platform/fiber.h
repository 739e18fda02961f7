// Fibers: stacks of our own and a context switch in assembly.
//
// A fiber keeps the callee-saved registers, MXCSR and the x87 control word,
// so floating-point modes set by one task never leak into another; a new
// fiber starts from the default floating-point state.  Stacks are 1 MiB of
// mapped memory with an inaccessible guard page below them, so an overflow
// faults instead of overwriting a neighbour.
//
// A fiber is only ever switched to from the thread it was created on: the
// sanitizer annotations and the thread-local context rely on it.
#pragma once

#include <cstddef>
#include <cstdint>

struct vnp_fiber_stack {
  unsigned char* base;  // lowest usable byte (above the guard page)
  size_t size;          // usable bytes
};

struct vnp_fiber {
  void* sp;                  // saved stack pointer while switched out
  vnp_fiber_stack stack;     // none for a thread's own fiber
  void (*fn)(void* arg);     // entry of a new fiber; must never return
  void* arg;
  void* tsan;                // ThreadSanitizer's fiber record
  void* asan_fake;           // AddressSanitizer's fake stack while switched out
  const void* asan_lo;       // the stack as AddressSanitizer knows it
  size_t asan_size;
  bool finishing;            // the fiber switches away for the last time
};

constexpr size_t kFiberStackSize = 1u << 20;

// Maps a stack with a guard page; false when memory is short.
bool vnp_fiber_stack_alloc(vnp_fiber_stack* s);
void vnp_fiber_stack_free(vnp_fiber_stack* s);

// A small per-thread cache of stacks, so that a worker running many short
// tasks does not map and unmap a megabyte for each.  Owned by one thread.
struct vnp_fiber_stack_cache {
  static constexpr int kMax = 16;
  vnp_fiber_stack stacks[kMax];
  int count;
};
bool vnp_fiber_stack_take(vnp_fiber_stack_cache* c, vnp_fiber_stack* out);
void vnp_fiber_stack_give(vnp_fiber_stack_cache* c, vnp_fiber_stack* s);
void vnp_fiber_stack_cache_clear(vnp_fiber_stack_cache* c);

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
// before its last switch.
void vnp_fiber_switch(vnp_fiber* from, vnp_fiber* to);
