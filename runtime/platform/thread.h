// Threads of the runtime (workers, pools, the reactor).
#pragma once

#include <cstdint>

struct vnp_thread {
  uint64_t handle;
};

// Starts a thread running fn(arg); false when the system refuses.
bool vnp_thread_start(vnp_thread* t, void* (*fn)(void*), void* arg);
void vnp_thread_join(vnp_thread* t);
// Number of processors this process may run on (at least 1).
int32_t vnp_processor_count();
