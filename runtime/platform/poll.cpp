#include "poll.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>

bool vnp_poller_open(vnp_poller* p) {
  p->epfd = epoll_create1(EPOLL_CLOEXEC);
  p->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->epfd >= 0 && p->wakefd >= 0) {
    struct epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = UINT64_MAX;
    if (epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->wakefd, &ev) == 0) return true;
  }
  vnp_poller_close(p);
  return false;
}

void vnp_poller_close(vnp_poller* p) {
  if (p->epfd >= 0) close(p->epfd);
  if (p->wakefd >= 0) close(p->wakefd);
  p->epfd = -1;
  p->wakefd = -1;
}

int vnp_poller_watch(vnp_poller* p, int64_t fd, uint32_t interest, bool first) {
  if (fd < 0 || fd > INT_MAX) return -1;
  if (interest == 0 && !first) {
    epoll_ctl(p->epfd, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
    return 0;
  }
  struct epoll_event ev{};
  // Urgent (out-of-band) data is not asked for: it would be reported until
  // read with MSG_OOB, so one urgent byte from a peer would spin every wait.
  if (interest & VNP_POLL_READ) ev.events |= EPOLLIN;
  if (interest & VNP_POLL_WRITE) ev.events |= EPOLLOUT;
  ev.data.u64 = static_cast<uint64_t>(fd);
  int rc = epoll_ctl(p->epfd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, static_cast<int>(fd), &ev);
  if (rc != 0 && first && errno == EEXIST) rc = epoll_ctl(p->epfd, EPOLL_CTL_MOD, static_cast<int>(fd), &ev);
  return rc == 0 ? 0 : -1;
}

int vnp_poller_wait(vnp_poller* p, vnp_poll_event* events, int max, int64_t timeout_ms) {
  struct epoll_event evs[256];
  if (max > 256) max = 256;
  int timeout = timeout_ms < 0 ? -1 : timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
  int n = epoll_wait(p->epfd, evs, max, timeout);
  if (n < 0) return errno == EINTR ? -2 : -1;
  for (int i = 0; i < n; i++) {
    uint32_t e = evs[i].events;
    uint32_t out = 0;
    if (e & EPOLLIN) out |= VNP_POLL_READ;
    if (e & EPOLLOUT) out |= VNP_POLL_WRITE;
    if (e & EPOLLERR) out |= VNP_POLL_ERROR;
    if (e & EPOLLHUP) out |= VNP_POLL_HUP;
    events[i].fd = evs[i].data.u64 == UINT64_MAX ? -1 : static_cast<int64_t>(evs[i].data.u64);
    events[i].events = out;
  }
  return n;
}

void vnp_poller_wake(vnp_poller* p) {
  uint64_t one = 1;
  // A full counter already means a pending wake-up; failures are harmless.
  ssize_t rc = write(p->wakefd, &one, sizeof(one));
  (void)rc;
}

void vnp_poller_drain(vnp_poller* p) {
  uint64_t v;
  ssize_t rc = read(p->wakefd, &v, sizeof(v));
  (void)rc;
}
