// Closes descriptors from a plain thread while the main thread shuts the
// scheduler down: tasks parked on pipes end only when the closer gets to
// them, so the shutdown stops the reactor while the closer still closes the
// rest.  Exits 0; a sanitizer reports any touch of the stopped reactor.
#include <thread>
#include <vector>

#include "vnrt.h"

namespace {

constexpr int kWaiters = 32;
constexpr int kExtra = 256;

int64_t VN_CALLBACK wait_readable(void* fd) { return vn_net_poll(reinterpret_cast<int64_t>(fd), 1, -1); }

}  // namespace

int main() {
  std::vector<int64_t> waited, others;
  for (int i = 0; i < kWaiters + kExtra; i++) {
    int64_t r = -1, w = -1;
    if (vn_io_pipe_create(&r, &w) != 0) return 2;
    (i < kWaiters ? waited : others).push_back(r);
    others.push_back(w);
  }
  // The reactor's own descriptors exist before any close, so a task that
  // waits only after its pipe was closed finds it closed, not reused.
  vn_async_await(
      vn_async_spawn1([](void* fd) VN_CALLBACK -> int64_t { return vn_net_poll(reinterpret_cast<int64_t>(fd), 1, 1); },
                      reinterpret_cast<void*>(waited[0])));
  for (int64_t fd : waited) vn_async_detach(vn_async_spawn1(wait_readable, reinterpret_cast<void*>(fd)));
  std::thread closer([&] {
    for (int64_t fd : waited) vn_io_fd_close(fd);
    for (int64_t fd : others) vn_io_fd_close(fd);
  });
  int64_t rc = vn_async_shutdown();
  closer.join();
  return rc == 0 ? 0 : 1;
}
