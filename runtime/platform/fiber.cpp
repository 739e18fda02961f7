// New fibers and the switch between them, with the sanitizers' fiber
// annotations and the stack canary check.
#include "platform/fiber.h"

#include <pthread.h>

#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VNP_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VNP_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VNP_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VNP_TSAN 1
#endif

#if VNP_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#if VNP_TSAN
#include <sanitizer/tsan_interface.h>
#endif

extern "C" void vnp_fiber_swap(void** save_sp, void* next_sp);
extern "C" void vnp_fiber_boot();

void vnp_fiber_init_thread(vnp_fiber* f) {
  std::memset(f, 0, sizeof(*f));
#if VNP_TSAN
  f->tsan = __tsan_get_current_fiber();
#endif
#if VNP_ASAN
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* lo = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &lo, &size);
    f->asan_lo = lo;
    f->asan_size = size;
    pthread_attr_destroy(&attr);
  }
#endif
}

void vnp_fiber_fini_thread(vnp_fiber* f) { std::memset(f, 0, sizeof(*f)); }

// First code of a new fiber, entered from vnp_fiber_boot.
static void fiber_start(vnp_fiber* f) {
#if VNP_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  f->fn(f->arg);
  __builtin_trap();  // the entry switches away for good and never returns
}

void vnp_fiber_init(vnp_fiber* f, const vnp_fiber_stack& stack, void (*fn)(void*), void* arg) {
  std::memset(f, 0, sizeof(*f));
  f->stack = stack;
  f->fn = fn;
  f->arg = arg;
  f->asan_lo = stack.base;
  f->asan_size = stack.size;
#if VNP_TSAN
  f->tsan = __tsan_create_fiber(0);
#endif
  // The canary at the top (an unguarded stack's fence), then the frame
  // vnp_fiber_swap pops: FP control, r15..r12, rbx, rbp, return address.
  // Both lie in the stack's top page, the only one a new fiber touches
  // before it runs.
  uint64_t* canary = vnp_fiber_stack_canary(stack);
  if (!stack.guarded)
    for (size_t i = 0; i < kFiberCanaryBytes / 8; i++) canary[i] = kFiberCanaryWord;
  uint64_t* top = canary;
  uint64_t* sp = top - 10;
  const uint32_t mxcsr = 0x1F80;  // all exceptions masked, round to nearest
  const uint16_t fpucw = 0x037F;  // extended precision, all exceptions masked
  uint64_t fp = static_cast<uint64_t>(mxcsr) | (static_cast<uint64_t>(fpucw) << 32);
  sp[0] = fp;
  sp[1] = 0;                                          // r15
  sp[2] = 0;                                          // r14
  sp[3] = reinterpret_cast<uint64_t>(&fiber_start);   // r13
  sp[4] = reinterpret_cast<uint64_t>(f);              // r12
  sp[5] = 0;                                          // rbx
  sp[6] = 0;                                          // rbp
  sp[7] = reinterpret_cast<uint64_t>(&vnp_fiber_boot);
  sp[8] = 0;
  sp[9] = 0;
  f->sp = sp;
}

void vnp_fiber_fini(vnp_fiber* f) {
#if VNP_TSAN
  if (f->tsan != nullptr) __tsan_destroy_fiber(f->tsan);
#endif
  f->tsan = nullptr;
}

void vnp_fiber_switch(vnp_fiber* from, vnp_fiber* to) {
  // An unguarded stack is fenced by its canary: `from` may have been hit by
  // the stack above while it ran, `to` while it was parked.
  if (from->stack.base != nullptr && !from->stack.guarded) vnp_fiber_stack_check(from->stack);
  if (to->stack.base != nullptr && !to->stack.guarded) vnp_fiber_stack_check(to->stack);
#if VNP_ASAN
  __sanitizer_start_switch_fiber(from->finishing ? nullptr : &from->asan_fake, to->asan_lo, to->asan_size);
#endif
#if VNP_TSAN
  __tsan_switch_to_fiber(to->tsan, 0);
#endif
  vnp_fiber_swap(&from->sp, to->sp);
#if VNP_ASAN
  __sanitizer_finish_switch_fiber(from->asan_fake, nullptr, nullptr);
#endif
}
