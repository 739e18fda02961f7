// What the socket suites share: the port a loopback socket got, running
// code in a task, and waiting until a task is parked.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <netdb.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "core/scheduler.h"
#include "support/in_task.h"
#include "platform/clock.h"
#include "platform/resolve.h"

namespace vn_net_test {

inline int64_t port_of(int64_t s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

using vn_test::in_task;

// A lookup that answers "localhost" with two addresses in this order (and
// any other host as the system does), for tests that swap the resolver.
inline int32_t localhost_as(const char* first, const char* second, const char* host, const char* service,
                            const vnp_addrinfo_hints* hints, vnp_addrinfo** out) {
  if (std::strcmp(host, "localhost") != 0) return vnp_getaddrinfo(host, service, hints, out);
  vnp_addrinfo *head = nullptr, *tail_list = nullptr;
  int32_t rc = vnp_getaddrinfo(first, service, hints, &head);
  if (rc != 0) return rc;
  rc = vnp_getaddrinfo(second, service, hints, &tail_list);
  if (rc != 0) {
    vnp_freeaddrinfo(head);
    return rc;
  }
  auto* tail = reinterpret_cast<addrinfo*>(head);
  while (tail->ai_next != nullptr) tail = tail->ai_next;
  tail->ai_next = reinterpret_cast<addrinfo*>(tail_list);
  *out = head;
  return 0;
}

// Waits for an event, not for time: until t is parked in a reactor wait.
inline void wait_parked(vn_task* t) {
  while (!vn_reactor_parked(t)) vnp_sleep_ms(1);
}

}  // namespace vn_net_test
