// Fiber stacks and their cache, new fibers and the switch between them, with
// the sanitizers' fiber annotations.
#include "platform/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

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

static size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

bool vnp_fiber_stack_alloc(vnp_fiber_stack* s) {
  size_t guard = page_size();
  void* p = mmap(nullptr, kFiberStackSize + guard, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return false;
  if (mprotect(p, guard, PROT_NONE) != 0) {
    munmap(p, kFiberStackSize + guard);
    return false;
  }
  s->base = static_cast<unsigned char*>(p) + guard;
  s->size = kFiberStackSize;
  return true;
}

void vnp_fiber_stack_free(vnp_fiber_stack* s) {
  if (s->base == nullptr) return;
  size_t guard = page_size();
  munmap(s->base - guard, s->size + guard);
  s->base = nullptr;
  s->size = 0;
}

bool vnp_fiber_stack_take(vnp_fiber_stack_cache* c, vnp_fiber_stack* out) {
  if (c->count > 0) {
    *out = c->stacks[--c->count];
    return true;
  }
  return vnp_fiber_stack_alloc(out);
}

void vnp_fiber_stack_give(vnp_fiber_stack_cache* c, vnp_fiber_stack* s) {
  if (c->count < vnp_fiber_stack_cache::kMax) {
    c->stacks[c->count++] = *s;
    s->base = nullptr;
    s->size = 0;
    return;
  }
  vnp_fiber_stack_free(s);
}

void vnp_fiber_stack_cache_clear(vnp_fiber_stack_cache* c) {
  while (c->count > 0) vnp_fiber_stack_free(&c->stacks[--c->count]);
}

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
  // The frame vnp_fiber_swap pops: FP control, r15..r12, rbx, rbp, return address.
  auto* top = reinterpret_cast<uint64_t*>(stack.base + stack.size);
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
