// Sleeping: inside a task the fiber parks on the reactor until the time has
// passed; elsewhere the thread sleeps while keeping its windows alive.
#include "core/scheduler.h"
#include "platform/clock.h"

constinit std::atomic<vn_pump_fn> vn_sleep_pump{nullptr};
constinit std::atomic<vn_wait_fn> vn_sleep_wait{nullptr};

void vn_sleep_pumping(int64_t ms) {
  if (ms <= 0) return;
  const int64_t start = vnp_tick_ms();  // 64-bit milliseconds: no wrap to fear
  for (;;) {
    vn_pump_fn pump = vn_sleep_pump.load(std::memory_order_acquire);
    if (pump != nullptr) pump();
    int64_t elapsed = vnp_tick_ms() - start;
    if (elapsed >= ms) return;
    int64_t left = ms - elapsed;
    vn_wait_fn wait = vn_sleep_wait.load(std::memory_order_acquire);
    if (wait != nullptr)
      wait(left);
    else  // with windows to serve, wake often enough for them to stay responsive
      vnp_sleep_ms(pump != nullptr && left > 8 ? 8 : left);
  }
}

VN_API int64_t vn_sleep_ms(int64_t ms) {
  if (vn_thread_ctx()->current_fiber == nullptr) {
    vn_sleep_pumping(ms);
    return 0;
  }
  if (ms <= 0) return 0;
  if (ms > 2147483647) return -1;
  vn_reactor_waiter w{};
  w.deadline = vnp_tick_ms() + ms;
  return vn_reactor_wait(&w);
}
