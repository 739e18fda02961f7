// What the socket suites share: the port a loopback socket got, running
// code in a task, and waiting until a task is parked.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>

#include "core/scheduler.h"
#include "support/in_task.h"
#include "platform/clock.h"

namespace vn_net_test {

inline int64_t port_of(int64_t s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

using vn_test::in_task;

// Waits for an event, not for time: until t is parked in a reactor wait.
inline void wait_parked(vn_task* t) {
  while (!vn_reactor_parked(t)) vnp_sleep_ms(1);
}

}  // namespace vn_net_test
