// The provider's system calls: binding, accepting, socket I/O, notification
// sockets, file reads, temporary files and giving memory back.  Every descriptor is non-blocking and close-on-exec.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "velthttp.h"

static_assert(sizeof(sockaddr_storage) <= sizeof(vh_address::bytes), "an address fits its record");

int32_t vh_resolve(const char* host, const char* port, vh_address* out, int32_t max) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(host, port, &hints, &list) != 0) return 0;
  int32_t n = 0;
  for (struct addrinfo* a = list; a != nullptr && n < max; a = a->ai_next) {
    // Longer addresses than the record holds are skipped.
    if (a->ai_addrlen > sizeof(out[n].bytes)) continue;
    std::memcpy(out[n].bytes, a->ai_addr, a->ai_addrlen);
    out[n].length = static_cast<uint32_t>(a->ai_addrlen);
    n++;
  }
  freeaddrinfo(list);
  return n;
}

int64_t vh_bind(const vh_address* address, int32_t type) {
  const auto* sa = reinterpret_cast<const sockaddr*>(address->bytes);
  const bool tcp = type == VH_SOCK_TCP;
  int s = socket(sa->sa_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  // Linux binds exclusively anyway; SO_REUSEADDR only lets a restarted
  // server rebind over connections in TIME_WAIT.  UDP gets neither it nor
  // SO_REUSEPORT, which would let a second socket share the port.
  if (tcp) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // An IPv6 listener serves IPv6 only, as the address asked.
  if (sa->sa_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(s, sa, address->length) != 0 || (tcp && listen(s, 64) != 0)) {
    close(s);
    return -1;
  }
  return s;
}

bool vh_local_address(int64_t s, vh_address* out) {
  socklen_t len = sizeof(out->bytes);
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(out->bytes), &len) != 0) return false;
  out->length = len;
  return true;
}

int32_t vh_address_port(const vh_address* address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(address->bytes);
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return -1;
}

// Notification sockets are eventfds: a signal adds one, a drain is one read
// that empties the counter, and the waiter polls for readability.
int64_t vh_notification() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void vh_signal(int64_t s) {
  uint64_t one = 1;
  // A full counter is still readable: nothing is lost when this fails.
  ssize_t rc = write(static_cast<int>(s), &one, sizeof one);
  (void)rc;
}

bool vh_drain(int64_t s) {
  uint64_t value;
  return read(static_cast<int>(s), &value, sizeof value) == sizeof value;
}

void vh_close_socket(int64_t s) {
  if (s >= 0) close(static_cast<int>(s));
}

int64_t vh_accept_socket(int64_t listening) {
  int s = accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) {
    // A connection that died in the queue is only this attempt's loss; out of
    // descriptors or memory pauses accepting until the next pass.
    if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) return -1;
    return -11;
  }
  int one = 1;
  // Frames are written whole; waiting to merge them only adds latency.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

int64_t vh_recv(int64_t s, void* buffer, size_t length) {
  for (;;) {
    ssize_t n = recv(static_cast<int>(s), buffer, length, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -11 : -1;
  }
}

int64_t vh_send(int64_t s, const void* bytes, size_t length) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the
    // program, whose own handling of the signal stays untouched.
    ssize_t n = send(static_cast<int>(s), bytes, length, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -11 : -1;
  }
}

void vh_shutdown_send(int64_t s) { shutdown(static_cast<int>(s), SHUT_WR); }

bool vh_file_is_regular(int64_t fd) {
  struct stat st;
  return fd >= 0 && fd <= INT_MAX && fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t vh_spill_file(const void* bytes, size_t length) {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  // Never linked into the directory: the file goes with its last descriptor.
  const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const auto* at = static_cast<const unsigned char*>(bytes);
  for (size_t done = 0; done < length;) {
    const ssize_t n = write(fd, at + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void vh_memory_trim() { malloc_trim(0); }

int64_t vh_file_read(int64_t fd, void* buffer, size_t length) {
  for (;;) {
    ssize_t n = read(static_cast<int>(fd), buffer, length);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool vh_remote_address(int64_t s, vh_address* out) {
  socklen_t len = sizeof(out->bytes);
  if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(out->bytes), &len) != 0) return false;
  out->length = len;
  return true;
}

int64_t vh_datagram_recv(int64_t s, void* buffer, size_t length, vh_address* from) {
  for (;;) {
    socklen_t len = from != nullptr ? sizeof(from->bytes) : 0;
    ssize_t n = recvfrom(static_cast<int>(s), buffer, length, 0,
                         from != nullptr ? reinterpret_cast<sockaddr*>(from->bytes) : nullptr,
                         from != nullptr ? &len : nullptr);
    if (n >= 0) {
      if (from != nullptr) from->length = len;
      return n;
    }
    if (errno == EINTR) continue;
    // A refused earlier datagram (ICMP) is reported here.  From a listener
    // the next may be fine; on a connected socket nobody serves the port.
    if (errno == ECONNREFUSED && from != nullptr) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -11 : -1;
  }
}

namespace {
int64_t send_one(int s, const void* bytes, size_t length, size_t segment, const vh_address* to) {
  iovec iov = {const_cast<void*>(bytes), length};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (to != nullptr) {
    m.msg_name = const_cast<unsigned char*>(to->bytes);
    m.msg_namelen = to->length;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
  if (segment != 0 && segment < length) {
    // The kernel cuts the batch into datagrams: one system call for many.
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = static_cast<uint16_t>(segment);
    memcpy(CMSG_DATA(c), &size, sizeof size);
  }
  for (;;) {
    ssize_t n = sendmsg(s, &m, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? -11 : -1;
  }
}
}  // namespace

int64_t vh_datagram_send(int64_t s, const void* bytes, size_t length, size_t segment, const vh_address* to) {
  const int fd = static_cast<int>(s);
  if (segment == 0 || segment >= length) return send_one(fd, bytes, length, 0, to);
  int64_t n = send_one(fd, bytes, length, segment, to);
  if (n != -1) return n;
  // No segmentation here (an old kernel, a device without it): one by one.
  size_t done = 0;
  while (done < length) {
    const size_t piece = length - done < segment ? length - done : segment;
    n = send_one(fd, static_cast<const unsigned char*>(bytes) + done, piece, 0, to);
    if (n < 0) return done != 0 ? static_cast<int64_t>(done) : n;
    done += piece;
  }
  return static_cast<int64_t>(done);
}
