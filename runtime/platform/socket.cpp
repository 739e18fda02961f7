// Sockets over the Linux calls, with Winsock's families, modes and errors.
#include "platform/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/net_error.h"

static_assert(int{VNP_SOCK_STREAM} == int{SOCK_STREAM} && int{VNP_SOCK_DGRAM} == int{SOCK_DGRAM}, "socket types");
static_assert(int{VNP_IPPROTO_TCP} == int{IPPROTO_TCP} && int{VNP_IPPROTO_UDP} == int{IPPROTO_UDP}, "protocols");
static_assert(VNP_AI_PASSIVE == AI_PASSIVE && VNP_AI_NUMERICHOST == AI_NUMERICHOST, "lookup flags");

namespace {

thread_local int32_t t_last_error = 0;

// Winsock address families and their Linux counterparts.
struct family_pair {
  int64_t wsa;
  int linux_family;
};
constexpr family_pair kFamilies[] = {
    {2, AF_INET},
    {23, AF_INET6},
    {1, AF_UNIX},
};

struct option_row {
  int level;
  int name;
};
// Indexed by vnp_sock_option.
constexpr option_row kOptions[] = {
    {SOL_SOCKET, SO_KEEPALIVE},
    {SOL_SOCKET, SO_REUSEADDR},
    {IPPROTO_TCP, TCP_NODELAY},
    {IPPROTO_IPV6, IPV6_V6ONLY},
};

// Winsock types are small numbers; Linux's mode bits (SOCK_NONBLOCK and
// SOCK_CLOEXEC) inside a program's type would change what it gets.
constexpr int64_t kTypeMask = 0xF;

const addrinfo* as_ai(const vnp_addrinfo* ai) { return reinterpret_cast<const addrinfo*>(ai); }

int fd_of(int64_t fd) { return fd < 0 || fd > INT_MAX ? -1 : static_cast<int>(fd); }

// Records the failure of the call that just set errno and returns -1.
int fail() {
  t_last_error = vnp_wsa_from_errno(errno);
  return -1;
}

bool is_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK) != 0;
}

// As fail(), for a send or receive on fd: Winsock tells a timeout of a
// blocking socket apart from a non-blocking call that would have to wait.
int64_t fail_io(int fd) {
  if (errno == EAGAIN && !is_nonblocking(fd)) {
    t_last_error = VNP_WSAETIMEDOUT;
    return -1;
  }
  return fail();
}

int64_t fail_with(int32_t wsa) {
  t_last_error = wsa;
  return -1;
}

// One datagram or stream read through recvmsg, so that a datagram cut
// short by the buffer is seen: Winsock fails it where Linux would report
// success with the rest lost.
int64_t receive(int fd, void* buf, size_t len, sockaddr_storage* from, socklen_t* from_len, int flags = 0) {
  iovec iov{buf, len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (from != nullptr) {
    msg.msg_name = from;
    msg.msg_namelen = sizeof(*from);
  }
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (flags & MSG_DONTWAIT) != 0 ? fail() : fail_io(fd);
  if (msg.msg_flags & MSG_TRUNC) return fail_with(VNP_WSAEMSGSIZE);
  if (from_len != nullptr) *from_len = msg.msg_namelen;
  return n;
}

// Accepts on a blocking listener take a connection only while one is queued:
// a poll and the accept under one lock per listener (striped by descriptor),
// so that no accept of this process takes the connection between the two
// and leaves the other blocked in the kernel.  (Another process sharing the
// listener still can.)
constexpr int kAcceptStripes = 64;
pthread_mutex_t g_accept_locks[kAcceptStripes] = {};

struct accept_stripe {
  explicit accept_stripe(int fd) : m(&g_accept_locks[static_cast<unsigned>(fd) % kAcceptStripes]) {
    pthread_mutex_lock(m);
  }
  ~accept_stripe() { pthread_mutex_unlock(m); }
  accept_stripe(const accept_stripe&) = delete;
  accept_stripe& operator=(const accept_stripe&) = delete;
  pthread_mutex_t* m;
};

int accept_once(int fd, int flags) {
  int c;
  do {
    c = accept4(fd, nullptr, nullptr, flags);
  } while (c < 0 && errno == EINTR);
  return c;
}

// Readable now: a connection is queued, or the listener failed or was shut
// down (then accept reports why at once).
bool poll_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc != 0;  // a failed poll lets accept report the fault
}

// One accept on a blocking listener that never waits: -1 with 10035 when
// nothing is queued.
int64_t accept_queued(int fd) {
  accept_stripe hold(fd);
  if (!poll_readable(fd, 0)) return fail_with(VNP_WSAEWOULDBLOCK);
  int c = accept_once(fd, SOCK_CLOEXEC);
  return c >= 0 ? c : fail();
}

}  // namespace

int32_t vnp_sock_last_error() { return t_last_error; }
void vnp_sock_set_last_error(int32_t wsa) { t_last_error = wsa; }

int64_t vnp_sock_open(int64_t family, int64_t type, int64_t protocol) {
  int fam = -1;
  for (const family_pair& f : kFamilies)
    if (f.wsa == family) fam = f.linux_family;
  if (fam < 0) return fail_with(VNP_WSAEAFNOSUPPORT);
  if (type & ~kTypeMask) return fail_with(VNP_WSAESOCKTNOSUPPORT);
  if (protocol < 0 || protocol > INT_MAX) return fail_with(VNP_WSAEPROTONOSUPPORT);
  int fd = socket(fam, static_cast<int>(type) | SOCK_CLOEXEC, static_cast<int>(protocol));
  return fd >= 0 ? fd : fail();
}

int64_t vnp_sock_open_for(const vnp_addrinfo* ai) {
  const addrinfo* a = as_ai(ai);
  int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  return fd >= 0 ? fd : fail();
}

int vnp_sock_close(int64_t fd) {
  int f = fd_of(fd);
  if (f < 0) {
    errno = EBADF;
    return fail();
  }
  int saved = errno;
  shutdown(f, SHUT_RDWR);  // fails harmlessly on an unconnected socket or another descriptor
  errno = saved;
  // Linux closes the descriptor even when close reports EINTR: never retried.
  return close(f) == 0 ? 0 : fail();
}

int vnp_sock_shutdown(int64_t fd, int how) {
  static constexpr int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
  if (how < 0 || how > 2) return fail_with(VNP_WSAEINVAL);
  return shutdown(fd_of(fd), kHow[how]) == 0 ? 0 : fail();
}

int vnp_sock_bind(int64_t fd, const vnp_addrinfo* ai) {
  const addrinfo* a = as_ai(ai);
  return bind(fd_of(fd), a->ai_addr, a->ai_addrlen) == 0 ? 0 : fail();
}

int vnp_sock_connect(int64_t fd, const vnp_addrinfo* ai) {
  const addrinfo* a = as_ai(ai);
  if (connect(fd_of(fd), a->ai_addr, a->ai_addrlen) == 0) return 0;
  // An interrupted connect goes on in the background, as one under way.
  if (errno == EINPROGRESS || errno == EAGAIN || errno == EALREADY || errno == EINTR) {
    t_last_error = VNP_WSAEWOULDBLOCK;
    return 1;
  }
  return fail();
}

int vnp_sock_connected(int64_t fd) {
  int f = fd_of(fd);
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(f, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail();
  if (err != 0) {
    errno = err;
    return fail();
  }
  // Writable with no error is also how Linux reports a socket whose connect
  // never began: only a peer address proves the connection.
  sockaddr_storage peer;
  len = sizeof(peer);
  return getpeername(f, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? 0 : fail();
}

int vnp_sock_listen(int64_t fd, int backlog) { return listen(fd_of(fd), backlog) == 0 ? 0 : fail(); }

int64_t vnp_sock_accept(int64_t fd) {
  int f = fd_of(fd);
  if (is_nonblocking(f)) {
    int c = accept_once(f, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return c >= 0 ? c : fail();
  }
  // Blocking: wait in poll, where a close wakes it as it would the accept.
  for (;;) {
    poll_readable(f, -1);
    int64_t c = accept_queued(f);
    if (c >= 0 || t_last_error != VNP_WSAEWOULDBLOCK) return c;
  }
}

int64_t vnp_sock_accept_now(int64_t fd) {
  int f = fd_of(fd);
  if (!is_nonblocking(f)) return accept_queued(f);
  int c = accept_once(f, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return c >= 0 ? c : fail();
}

int64_t vnp_sock_send(int64_t fd, const void* buf, size_t len) {
  int f = fd_of(fd);
  ssize_t n;
  do {
    n = send(f, buf, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n >= 0 ? n : fail_io(f);
}

int64_t vnp_sock_recv(int64_t fd, void* buf, size_t len) { return receive(fd_of(fd), buf, len, nullptr, nullptr); }

int64_t vnp_sock_recv_now(int64_t fd, void* buf, size_t len) {
  return receive(fd_of(fd), buf, len, nullptr, nullptr, MSG_DONTWAIT);
}

int64_t vnp_sock_send_now(int64_t fd, const void* buf, size_t len) {
  ssize_t n;
  do {
    n = send(fd_of(fd), buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n >= 0 ? n : fail();
}

int64_t vnp_sock_sendto(int64_t fd, const void* buf, size_t len, const vnp_addrinfo* ai) {
  int f = fd_of(fd);
  const addrinfo* a = as_ai(ai);
  ssize_t n;
  do {
    n = sendto(f, buf, len, MSG_NOSIGNAL, a->ai_addr, a->ai_addrlen);
  } while (n < 0 && errno == EINTR);
  return n >= 0 ? n : fail_io(f);
}

int64_t vnp_sock_recvfrom(int64_t fd, void* buf, size_t len, char* host, size_t host_cap, int64_t* port) {
  sockaddr_storage from{};
  socklen_t from_len = 0;
  int64_t n = receive(fd_of(fd), buf, len, &from, &from_len);
  if (n < 0) return -1;
  char h[NI_MAXHOST], serv[32];
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&from), from_len, h, sizeof(h), serv, sizeof(serv),
                       NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) return fail_with(vnp_wsa_from_eai(rc, errno));
  char* end = nullptr;
  errno = 0;
  long p = strtol(serv, &end, 10);
  size_t hlen = strlen(h);
  if (end == serv || *end != '\0' || errno != 0 || p < 0 || p > 65535) return fail_with(VNP_WSAEINVAL);
  if (hlen + 1 > host_cap) return fail_with(VNP_WSAEFAULT);
  std::memcpy(host, h, hlen + 1);
  *port = p;
  return n;
}

int vnp_sock_set_blocking(int64_t fd, bool blocking) {
  int f = fd_of(fd);
  int fl = fcntl(f, F_GETFL);
  if (fl < 0) return fail();
  int want = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  if (want == fl) return 0;
  return fcntl(f, F_SETFL, want) == 0 ? 0 : fail();
}

int vnp_sock_set_option(int64_t fd, vnp_sock_option opt, int32_t value) {
  const option_row& o = kOptions[opt];
  return setsockopt(fd_of(fd), o.level, o.name, &value, sizeof(value)) == 0 ? 0 : fail();
}

int vnp_sock_set_timeouts(int64_t fd, int64_t ms) {
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  int f = fd_of(fd);
  if (setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return fail();
  return setsockopt(f, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 ? 0 : fail();
}

int vnp_sock_kind(int64_t fd, int32_t* type, int32_t* protocol) {
  int f = fd_of(fd);
  int t = 0, p = 0;
  socklen_t len = sizeof(t);
  if (getsockopt(f, SOL_SOCKET, SO_TYPE, &t, &len) != 0) return fail();
  len = sizeof(p);
  if (getsockopt(f, SOL_SOCKET, SO_PROTOCOL, &p, &len) != 0) return fail();
  *type = t;
  *protocol = p;
  return 0;
}

int vnp_sock_peer_family(int64_t fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd_of(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail();
  return ss.ss_family == AF_INET ? 2 : ss.ss_family == AF_INET6 ? 23 : 0;
}

const vnp_addrinfo* vnp_addrinfo_next(const vnp_addrinfo* ai) {
  return reinterpret_cast<const vnp_addrinfo*>(as_ai(ai)->ai_next);
}

bool vnp_addrinfo_is_ipv6(const vnp_addrinfo* ai) { return as_ai(ai)->ai_family == AF_INET6; }

bool vnp_addrinfo_host(const vnp_addrinfo* ai, char* out, size_t cap) {
  const addrinfo* a = as_ai(ai);
  return getnameinfo(a->ai_addr, a->ai_addrlen, out, static_cast<socklen_t>(cap), nullptr, 0, NI_NUMERICHOST) == 0;
}
