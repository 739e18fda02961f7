// Readiness of many sockets at once, with a wake-up that another thread can
// trigger.  Built on epoll, so the cost of a wait does not grow with the
// number of idle descriptors, and on an eventfd, which needs no loopback
// network.  A watched socket is reported at every wait for as long as it is
// ready in a direction asked for (level-triggered), so a waiter that has
// linked itself needs no look of its own: the next wait reports what is
// there.  The directions asked for change only when the waiters do.
#pragma once

#include <cstdint>

enum : uint32_t {
  VNP_POLL_READ = 1,      // normal data to read (or the peer's end of stream)
  VNP_POLL_WRITE = 2,     // room to write
  VNP_POLL_ERROR = 4,     // a pending error
  VNP_POLL_HUP = 8,       // hung up in both directions
  VNP_POLL_INVALID = 16,  // not an open descriptor (vnp_poll_once only)
};

struct vnp_poller {
  int epfd;
  int wakefd;
};

struct vnp_poll_event {
  int64_t fd;       // -1 for the wake-up
  uint32_t events;  // VNP_POLL_* bits
};

// Both descriptors are close-on-exec; false when either cannot be created.
bool vnp_poller_open(vnp_poller* p);
void vnp_poller_close(vnp_poller* p);
// Watches a descriptor for the directions in `interest` (VNP_POLL_READ,
// VNP_POLL_WRITE; errors and hang-ups always), replacing what was asked
// before, until vnp_poller_forget or its close: 1 when it was not watched
// before, 0 when it already was, -1 when it cannot be watched (closed, not
// a socket or pipe).  Readiness it has already is reported too.
int vnp_poller_watch(vnp_poller* p, int64_t fd, uint32_t interest);
// Stops watching it; call before closing a descriptor that others may share.
void vnp_poller_forget(vnp_poller* p, int64_t fd);
// Waits at most timeout_ms (negative: no limit).  The number of events, 0 at
// the timeout, -2 when interrupted by a signal, -1 on failure.  Each event
// gives the descriptor's readiness when it is collected.
int vnp_poller_wait(vnp_poller* p, vnp_poll_event* events, int max, int64_t timeout_ms);
// Wakes a wait in progress (or the next one); safe from any thread.
void vnp_poller_wake(vnp_poller* p);
// Consumes every pending wake-up at once.
void vnp_poller_drain(vnp_poller* p);

// A wake-up descriptor of its own, for a thread that waits on a set of
// descriptors it builds itself: readable while a signal is pending.
// Close-on-exec and non-blocking; -1 when it cannot be created.
int vnp_wake_open();
void vnp_wake_close(int fd);
// Makes it readable; safe from any thread (a full counter is still pending).
void vnp_wake_signal(int fd);
// Consumes every pending signal at once; nothing pending is the usual case.
void vnp_wake_drain(int fd);

// What a wait reports for one descriptor, in and out of tasks alike: 1
// readable (data, or the peer's end when reading was asked), 2 writable, 4
// an error or a hang-up that is not reported as readable.
int64_t vnp_poll_result(uint32_t interest, uint32_t revents);

// One blocking readiness wait of the calling thread over n descriptors, for
// waits outside task fibers (no descriptor limit, unlike select).  interest
// and revents hold VNP_POLL_* bits per descriptor; a closed descriptor
// reports VNP_POLL_INVALID.  The number of descriptors with events, 0 at the
// timeout (negative: none), -1 on failure.  Interrupted waits continue with
// the time that is left.
int vnp_poll_once(const int64_t* fds, const uint32_t* interest, uint32_t* revents, int n, int64_t timeout_ms);
// vnp_poll_once for one descriptor and reading: true when it became readable
// (or hung up, or failed) before the timeout.
bool vnp_poll_readable(int64_t fd, int64_t timeout_ms);
