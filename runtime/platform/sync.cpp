// Mutexes, condition variables on the monotonic clock and the one-time rule.
#include "platform/sync.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstring>

#include "platform/clock.h"

// The records are cast straight to the pthread types, so a platform whose types differ in size or
// need stricter alignment must fail to compile here.
static_assert(sizeof(pthread_mutex_t) == sizeof(vnp_mutex), "vnp_mutex size");
static_assert(sizeof(pthread_cond_t) == sizeof(vnp_cond), "vnp_cond size");
static_assert(alignof(pthread_mutex_t) <= alignof(vnp_mutex), "vnp_mutex alignment");
static_assert(alignof(pthread_cond_t) <= alignof(vnp_cond), "vnp_cond alignment");

// glibc's static initialiser for a normal mutex is all zero bytes, which is
// what lets zero-filled records stand unlocked.
static pthread_mutex_t* pm(vnp_mutex* m) { return reinterpret_cast<pthread_mutex_t*>(m->opaque); }
static pthread_cond_t* pc(vnp_cond* c) { return reinterpret_cast<pthread_cond_t*>(c->opaque); }

void vnp_mutex_lock(vnp_mutex* m) { pthread_mutex_lock(pm(m)); }
void vnp_mutex_unlock(vnp_mutex* m) { pthread_mutex_unlock(pm(m)); }

void vnp_cond_init(vnp_cond* c) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Deadlines are built from vnp_monotonic_ns, so the condition must time them on the same clock;
  // the default, CLOCK_REALTIME, would misread them.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(pc(c), &attr);
  pthread_condattr_destroy(&attr);
}

void vnp_cond_destroy(vnp_cond* c) { pthread_cond_destroy(pc(c)); }

void vnp_cond_wait(vnp_cond* c, vnp_mutex* m) { pthread_cond_wait(pc(c), pm(m)); }

bool vnp_cond_wait_until_ns(vnp_cond* c, vnp_mutex* m, int64_t deadline_ns) {
  struct timespec ts;
  // Splits the deadline into whole seconds and the rest: 2500000000 becomes 2 s and 500000000 ns.
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
  // Any result but ETIMEDOUT returns true, so a caller must recheck what it waits for, with the
  // mutex held again.
  return pthread_cond_timedwait(pc(c), pm(m), &ts) != ETIMEDOUT;
}

bool vnp_cond_wait_ms(vnp_cond* c, vnp_mutex* m, int64_t ms) {
  if (ms < 0) {
    vnp_cond_wait(c, m);
    return true;
  }
  // The relative time becomes an absolute deadline: 250 ms adds 250000000 ns to now, and 0 gives a
  // deadline already reached.
  return vnp_cond_wait_until_ns(c, m, vnp_monotonic_ns() + ms * 1000000);
}

void vnp_cond_signal(vnp_cond* c) { pthread_cond_signal(pc(c)); }
void vnp_cond_broadcast(vnp_cond* c) { pthread_cond_broadcast(pc(c)); }

void vnp_thread_yield() { sched_yield(); }
