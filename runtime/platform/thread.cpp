// Threads: start, join, and the processor count.
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

static_assert(sizeof(pthread_t) == sizeof(uint64_t), "pthread_t fits the handle");

// The handle is written only on success, so after false there is nothing to join.
bool vnp_thread_start(vnp_thread* t, void* (*fn)(void*), void* arg) {
  pthread_t th;
  if (pthread_create(&th, nullptr, fn, arg) != 0) return false;
  t->handle = static_cast<uint64_t>(th);
  return true;
}

void vnp_thread_join(vnp_thread* t) { pthread_join(static_cast<pthread_t>(t->handle), nullptr); }

int32_t vnp_processor_count() {
  cpu_set_t set;
  // The affinity mask comes first: a process pinned to 2 of 16 online processors gets 2, not 16.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached when the mask cannot be read, as when the kernel's is wider than cpu_set_t; an error
  // of -1 here becomes 1.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int32_t>(n) : 1;
}
