// Monotonic and wall clocks, and sleeping the calling thread.
#include "platform/clock.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

// Reads the system clocks and sleeps; the tick count, the nanosecond count and the absolute sleep
// share CLOCK_MONOTONIC, so a deadline computed from vnp_monotonic_ns can go straight to
// vnp_sleep_until_ns.
static int64_t read_ns(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t vnp_monotonic_ns() { return read_ns(CLOCK_MONOTONIC); }
int64_t vnp_tick_ms() { return read_ns(CLOCK_MONOTONIC) / 1000000; }
vnp_wall_time vnp_realtime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return vnp_wall_time{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

void vnp_sleep_ms(int64_t ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  // nanosleep writes the unslept time back into ts, so a signal resumes the remainder instead of
  // restarting the wait.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void vnp_sleep_until_ns(int64_t ns) {
  struct timespec at;
  at.tv_sec = static_cast<time_t>(ns / 1000000000);
  at.tv_nsec = static_cast<long>(ns % 1000000000);
  // clock_nanosleep returns its error code directly rather than through errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}
