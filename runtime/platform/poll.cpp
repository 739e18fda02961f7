// Readiness of many sockets over epoll with an eventfd wake-up, and one-shot waits over poll.
#include "platform/poll.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/clock.h"

// epoll reports with poll's bit values.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP,
              "epoll and poll bits agree");

// Serves both kinds of wait. Only poll sets POLLNVAL; epoll refuses a bad descriptor when it is
// registered.
static uint32_t to_bits(uint32_t e) {
  uint32_t out = 0;
  if (e & POLLIN) out |= VNP_POLL_READ;
  if (e & POLLOUT) out |= VNP_POLL_WRITE;
  if (e & POLLERR) out |= VNP_POLL_ERROR;
  if (e & POLLHUP) out |= VNP_POLL_HUP;
  if (e & POLLNVAL) out |= VNP_POLL_INVALID;
  return out;
}

// Both descriptors are assigned before either is checked, because the failure path hands both to
// vnp_poller_close.
bool vnp_poller_open(vnp_poller* p) {
  p->epfd = epoll_create1(EPOLL_CLOEXEC);
  p->wakefd = vnp_wake_open();
  if (p->epfd >= 0 && p->wakefd >= 0) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    // This tag cannot collide with a watched descriptor, since vnp_poller_watch accepts only 0 to
    // INT_MAX; vnp_poller_wait reports it as fd -1.
    ev.data.u64 = UINT64_MAX;
    if (epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->wakefd, &ev) == 0) return true;
  }
  vnp_poller_close(p);
  return false;
}

void vnp_poller_close(vnp_poller* p) {
  if (p->epfd >= 0) close(p->epfd);
  if (p->wakefd >= 0) vnp_wake_close(p->wakefd);
  // With both fields at -1, closing again does nothing.
  p->epfd = -1;
  p->wakefd = -1;
}

// Returns 1 for a newly watched descriptor, 0 when one already watched had its interest replaced,
// and -1 on failure. Errors and hang-ups are reported even with no interest bits set.
int vnp_poller_watch(vnp_poller* p, int64_t fd, uint32_t interest) {
  if (fd < 0 || fd > INT_MAX) return -1;
  struct epoll_event ev {};
  // Urgent (out-of-band) data is not asked for: it would be reported until
  // read with MSG_OOB, so one urgent byte from a peer would spin every wait.
  ev.events = ((interest & VNP_POLL_READ) ? EPOLLIN : 0u) | ((interest & VNP_POLL_WRITE) ? EPOLLOUT : 0u);
  ev.data.u64 = static_cast<uint64_t>(fd);
  const int d = static_cast<int>(fd);
  if (epoll_ctl(p->epfd, EPOLL_CTL_ADD, d, &ev) == 0) return 1;
  if (errno == EEXIST && epoll_ctl(p->epfd, EPOLL_CTL_MOD, d, &ev) == 0) return 0;
  return -1;
}

void vnp_poller_forget(vnp_poller* p, int64_t fd) {
  if (fd >= 0 && fd <= INT_MAX) epoll_ctl(p->epfd, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
}

// Returns the number of events, 0 on timeout, -2 when a signal interrupted the wait and -1 on
// other failures. Registrations are level-triggered, so a wake-up shows in each wait until
// vnp_poller_drain is called.
int vnp_poller_wait(vnp_poller* p, vnp_poll_event* events, int max, int64_t timeout_ms) {
  struct epoll_event evs[256];
  if (max > 256) max = 256;
  int timeout = timeout_ms < 0 ? -1 : timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
  int n = epoll_wait(p->epfd, evs, max, timeout);
  if (n < 0) return errno == EINTR ? -2 : -1;
  for (int i = 0; i < n; i++) {
    events[i].fd = evs[i].data.u64 == UINT64_MAX ? -1 : static_cast<int64_t>(evs[i].data.u64);
    events[i].events = to_bits(evs[i].events);
  }
  return n;
}

void vnp_poller_wake(vnp_poller* p) { vnp_wake_signal(p->wakefd); }

void vnp_poller_drain(vnp_poller* p) { vnp_wake_drain(p->wakefd); }

int vnp_wake_open() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void vnp_wake_close(int fd) { close(fd); }

void vnp_wake_signal(int fd) {
  uint64_t one = 1;
  // A full counter already means a pending wake-up; failures are harmless.
  ssize_t rc = write(fd, &one, sizeof(one));
  (void)rc;
}

// One read takes the whole counter: after three signals it holds 3, and a single drain resets it
// to 0. Being non-blocking, a drain with nothing pending returns at once.
void vnp_wake_drain(int fd) {
  uint64_t v;
  ssize_t rc = read(fd, &v, sizeof(v));
  (void)rc;
}

// Packs readiness into 1 for read, 2 for write and 4 for trouble. A hang-up counts as readable
// when reading was asked for, so the reader goes on to find the end of the stream: read interest
// with HUP gives 1, write interest with HUP alone gives 4.
int64_t vnp_poll_result(uint32_t interest, uint32_t revents) {
  int64_t r = 0;
  if ((interest & VNP_POLL_READ) && (revents & (VNP_POLL_READ | VNP_POLL_HUP))) r |= 1;
  if ((interest & VNP_POLL_WRITE) && (revents & VNP_POLL_WRITE)) r |= 2;
  if ((revents & VNP_POLL_ERROR) || ((revents & VNP_POLL_HUP) && !(r & 1))) r |= 4;
  return r;
}

int vnp_poll_once(const int64_t* fds, const uint32_t* interest, uint32_t* revents, int n, int64_t timeout_ms) {
  if (n < 0) return -1;
  struct pollfd local[16];
  struct pollfd* pfds = n <= 16 ? local : static_cast<struct pollfd*>(calloc(static_cast<size_t>(n), sizeof(*pfds)));
  if (pfds == nullptr) return -1;
  for (int i = 0; i < n; i++) {
    // A negative descriptor would be skipped by poll: report it as invalid instead.
    pfds[i].fd = fds[i] < 0 || fds[i] > INT_MAX ? INT_MAX : static_cast<int>(fds[i]);
    pfds[i].events = static_cast<short>(((interest[i] & VNP_POLL_READ) ? POLLIN : 0) |
                                        ((interest[i] & VNP_POLL_WRITE) ? POLLOUT : 0));
    pfds[i].revents = 0;
  }
  // A fixed deadline keeps interrupted waits from starting over: with 100 ms asked and a signal
  // after 30, the next poll gets 70.
  const int64_t deadline = timeout_ms < 0 ? -1 : vnp_tick_ms() + timeout_ms;
  int rc;
  for (;;) {
    int64_t left = deadline < 0 ? -1 : deadline - vnp_tick_ms();
    if (deadline >= 0 && left < 0) left = 0;
    rc = poll(pfds, static_cast<nfds_t>(n), left < 0 ? -1 : left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc > 0) {
    for (int i = 0; i < n; i++) {
      // The cast through uint16_t keeps the signed short from sign-extending into the upper bits.
      revents[i] = to_bits(static_cast<uint16_t>(pfds[i].revents));
    }
  } else {
    for (int i = 0; i < n; i++) revents[i] = 0;
  }
  if (pfds != local) free(pfds);
  return rc < 0 ? -1 : rc;
}

// Any reported bit counts, so an error, a hang-up or an invalid descriptor also gives true; a
// timeout and a failed poll both give false.
bool vnp_poll_readable(int64_t fd, int64_t timeout_ms) {
  const uint32_t interest = VNP_POLL_READ;
  uint32_t revents = 0;
  return vnp_poll_once(&fd, &interest, &revents, 1, timeout_ms) > 0;
}
