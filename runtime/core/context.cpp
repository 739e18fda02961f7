// The per-thread context record and the process-wide locks it stands beside.
#include "core/context.h"

constinit thread_local vn_thread_context vn_tls_context;

vnp_mutex vn_sched_lock;
vnp_cond vn_sched_cond;
std::atomic<int32_t> vn_sched_lock_state{VNP_ONCE_NONE};

vnp_mutex vn_runtime_lock;

int vn_sched_lock_init() {
  if (!vnp_once_begin(&vn_sched_lock_state)) return 2;
  // The mutex is ready as zero bytes; the condition variable needs its clock.
  vnp_cond_init(&vn_sched_cond);
  vnp_once_done(&vn_sched_lock_state);
  return 0;
}
