// The vn_net_ family: TCP and UDP sockets as plain 64-bit handles.  The
// family keeps no record per socket; arguments are checked before anything
// reaches the system, and system failures leave their Winsock number in the
// thread's last error.
#include <climits>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/socket.h"

namespace {

// Arguments are held at or below this before they are narrowed, so a cast such as the backlog's to
// int cannot change the value.
constexpr int64_t kIntMax = INT_MAX;

// A null buffer passes only with a length of zero: (nullptr, 0) is accepted and (nullptr, 1)
// refused.
bool bad_buffer(const void* buf, int64_t len) { return len < 0 || len > kIntMax || (buf == nullptr && len > 0); }
bool bad_flag(int64_t v) { return v != 0 && v != 1; }

// Winsock needs no separate start on Linux; the flag keeps the calls' shape.
constinit int32_t g_started = 0;

// The hints of one operation (all else zero).
vnp_addrinfo_hints hints_for(int32_t socktype, int32_t protocol, const char* host) {
  // Null and "" mean the same here. Without the passive flag, a lookup with no host gives the
  // loopback address instead of the wildcard.
  bool wildcard = host == nullptr || *host == '\0';
  return vnp_addrinfo_hints{wildcard ? VNP_AI_PASSIVE : 0, 0, socktype, protocol};
}

// A null or empty host is the wildcard for the lookup.
const char* lookup_host(const char* host) { return host == nullptr || *host == '\0' ? nullptr : host; }

struct on_socket {
  int64_t socket;
};

int64_t bind_one(const vnp_addrinfo* ai, void* ctx) { return vnp_sock_bind(static_cast<on_socket*>(ctx)->socket, ai); }

// Any non-zero result becomes -1, because vn_net_connect reads every answer of 0 or more as
// success.
int64_t connect_one(const vnp_addrinfo* ai, void* ctx) {
  return vnp_sock_connect(static_cast<on_socket*>(ctx)->socket, ai) == 0 ? 0 : -1;
}

// A new socket bound to the address (and listening when backlog >= 0).
struct bound_socket {
  int64_t backlog;  // -1: no listen (UDP)
};

// On success the new handle is the result and passes to the caller; on each failure after the open
// the socket is closed here, so a failed address leaves no descriptor behind.
int64_t open_bound(const vnp_addrinfo* ai, void* ctx) {
  int64_t backlog = static_cast<bound_socket*>(ctx)->backlog;
  int64_t s = vnp_sock_open_for(ai);
  if (s < 0) return -1;
  // The option has to be set before the bind, which is when the system consults it. It lets a
  // listener restart on a port whose old connections still linger.
  bool ok = vnp_sock_set_option(s, VNP_SO_REUSEADDR, 1) == 0;
  // A TCP listener on IPv6 takes IPv4 peers too (mapped addresses).
  if (ok && backlog >= 0 && vnp_addrinfo_is_ipv6(ai)) vnp_sock_set_option(s, VNP_IPV6_V6ONLY, 0);
  ok = ok && vnp_sock_bind(s, ai) == 0;
  // Only a negative backlog skips the listen: -1 leaves a bound UDP socket, while 0 still listens.
  ok = ok && (backlog < 0 || vnp_sock_listen(s, static_cast<int>(backlog)) == 0);
  if (ok) return s;
  vn_net_close_socket(s);
  return -1;
}

struct datagram {
  int64_t socket;
  const void* data;
  int64_t len;
};

// The context holds a borrowed pointer to the caller's data, which has to stay valid until the
// address walk ends.
int64_t send_one(const vnp_addrinfo* ai, void* ctx) {
  auto* d = static_cast<datagram*>(ctx);
  return vnp_sock_sendto(d->socket, d->data, static_cast<size_t>(d->len), ai);
}

// The socket's own type and protocol as lookup hints, so that glibc lists
// each address once, not once per socket type.
bool hints_of_socket(int64_t socket, const char* host, vnp_addrinfo_hints* out) {
  // On failure *out is left unset, so callers return before they use the hints.
  int32_t type = 0, protocol = 0;
  if (vnp_sock_kind(socket, &type, &protocol) != 0) return false;
  *out = hints_for(type, protocol, host);
  return true;
}

}  // namespace

// The flag is written under vn_runtime_lock, here and in vn_net_cleanup. Calling this again is
// harmless and the answer is always 0.
int64_t vn_net_ensure_init() {
  vnp_mutex_lock(&vn_runtime_lock);
  g_started = 1;
  vnp_mutex_unlock(&vn_runtime_lock);
  return 0;
}

// The close goes through the reactor, which is handed the real close function, because tasks may
// be parked there waiting on this socket.
int64_t vn_net_close_socket(int64_t socket) { return vn_reactor_close(socket, vnp_sock_close); }

// ---- Library, creation and ending ----

VN_API int64_t vn_net_init(void) { return vn_net_ensure_init(); }

// Only the flag is cleared: open sockets stay open, and the next call that ensures the start sets
// it again.
VN_API int64_t vn_net_cleanup(void) {
  vnp_mutex_lock(&vn_runtime_lock);
  g_started = 0;
  vnp_mutex_unlock(&vn_runtime_lock);
  return 0;
}

VN_API int64_t vn_net_socket(int64_t family, int64_t type, int64_t protocol) {
  if (family < 0 || family > kIntMax || type < 0 || type > kIntMax || protocol < 0 || protocol > kIntMax) return -1;
  if (vn_net_ensure_init() != 0) return -1;
  return vnp_sock_open(family, type, protocol);
}

VN_API int64_t vn_net_close(int64_t socket) {
  if (socket == -1) return -1;
  return vn_net_close_socket(socket);
}

VN_API int64_t vn_net_shutdown(int64_t socket, int64_t how) {
  // 0 ends receiving, 1 ends sending and 2 ends both.
  if (socket == -1 || how < 0 || how > 2) return -1;
  return vnp_sock_shutdown(socket, static_cast<int>(how));
}

// ---- Addresses ----

VN_API int64_t vn_net_bind(int64_t socket, const char* host, int64_t port) {
  // Port 0 is allowed for a bind and lets the system pick a free port; connect and sendto need a
  // real one and start at 1.
  if (socket == -1 || port < 0 || port > 65535 || vn_net_ensure_init() != 0) return -1;
  vnp_addrinfo_hints hints;
  if (!hints_of_socket(socket, host, &hints)) return -1;
  on_socket ctx{socket};
  return vn_net_each_address(lookup_host(host), port, &hints, false, bind_one, &ctx) >= 0 ? 0 : -1;
}

VN_API int64_t vn_net_connect(int64_t socket, const char* host, int64_t port) {
  if (socket == -1 || host == nullptr || *host == '\0' || port < 1 || port > 65535 || vn_net_ensure_init() != 0)
    return -1;
  vnp_addrinfo_hints hints;
  if (!hints_of_socket(socket, host, &hints)) return -1;
  on_socket ctx{socket};
  return vn_net_each_address(host, port, &hints, false, connect_one, &ctx) >= 0 ? 0 : -1;
}

VN_API int64_t vn_net_listen(int64_t socket, int64_t backlog) {
  if (socket == -1 || backlog < 0 || backlog > kIntMax) return -1;
  return vnp_sock_listen(socket, static_cast<int>(backlog));
}

VN_API int64_t vn_net_accept(int64_t socket) {
  if (socket == -1) return -1;
  return vnp_sock_accept(socket);
}

// Returns the listening socket itself, not a status; the caller owns it and ends it with
// vn_net_close.
VN_API int64_t vn_net_tcp_listen(const char* host, int64_t port, int64_t backlog) {
  if (vn_net_ensure_init() != 0 || port < 0 || port > 65535 || backlog < 0 || backlog > kIntMax) return -1;
  vnp_addrinfo_hints hints = hints_for(VNP_SOCK_STREAM, VNP_IPPROTO_TCP, host);
  bound_socket ctx{backlog};
  // glibc lists 0.0.0.0 before ::, and a listener on 0.0.0.0 would take
  // IPv4 only: the IPv6 wildcard, which takes both, goes first.
  bool wildcard = lookup_host(host) == nullptr;
  return vn_net_each_address(lookup_host(host), port, &hints, wildcard, open_bound, &ctx);
}

VN_API int64_t vn_net_udp_bind(const char* host, int64_t port) {
  if (vn_net_ensure_init() != 0 || port < 0 || port > 65535) return -1;
  vnp_addrinfo_hints hints = hints_for(VNP_SOCK_DGRAM, VNP_IPPROTO_UDP, host);
  // A backlog of -1 makes open_bound skip both the listen and the IPv6-only change, so a UDP
  // socket on an IPv6 address keeps the system's default there.
  bound_socket ctx{-1};
  return vn_net_each_address(lookup_host(host), port, &hints, false, open_bound, &ctx);
}

// ---- Data ----

VN_API int64_t vn_net_send(int64_t socket, const void* buf, int64_t len) {
  if (socket == -1 || bad_buffer(buf, len)) return -1;
  if (len == 0) return 0;
  return vnp_sock_send(socket, buf, static_cast<size_t>(len));
}

VN_API int64_t vn_net_recv(int64_t socket, void* buf, int64_t len) {
  if (socket == -1 || bad_buffer(buf, len)) return -1;
  // This 0 comes back without touching the socket, so after a zero-length call it does not mean
  // that the peer has closed.
  if (len == 0) return 0;
  return vnp_sock_recv(socket, buf, static_cast<size_t>(len));
}

VN_API int64_t vn_net_sendto(int64_t socket, const char* host, int64_t port, const void* data, int64_t len) {
  if (socket == -1 || host == nullptr || *host == '\0' || port < 1 || port > 65535 || bad_buffer(data, len) ||
      vn_net_ensure_init() != 0)
    return -1;
  // The lookup assumes UDP instead of asking the socket for its kind, as bind and connect do.
  vnp_addrinfo_hints hints = hints_for(VNP_SOCK_DGRAM, VNP_IPPROTO_UDP, host);
  datagram ctx{socket, data, len};
  // A length of 0 is passed on, unlike in vn_net_send, since an empty datagram is a valid message.
  return vn_net_each_address(host, port, &hints, false, send_one, &ctx);
}

VN_API int64_t vn_net_sendto_ex(int64_t socket, const char* host, int64_t port, const void* data, int64_t len) {
  return vn_net_sendto(socket, host, port, data, len);
}

VN_API int64_t vn_net_recvfrom(int64_t socket, void* buf, int64_t len, char* host, int64_t host_cap, int64_t* port) {
  // The sender's address is not optional: both host and port must be given, with room for at least
  // one byte of host text.
  if (socket == -1 || bad_buffer(buf, len) || host == nullptr || host_cap < 1 || host_cap > kIntMax || port == nullptr)
    return -1;
  return vnp_sock_recvfrom(socket, buf, static_cast<size_t>(len), host, static_cast<size_t>(host_cap), port);
}

VN_API int64_t vn_net_recvfrom_ex(int64_t socket, void* buf, int64_t len, char* host, int64_t host_cap, int64_t* port) {
  return vn_net_recvfrom(socket, buf, len, host, host_cap, port);
}

// ---- Options ----

VN_API int64_t vn_net_set_blocking(int64_t socket, int64_t blocking) {
  if (bad_flag(blocking)) return -1;
  return vnp_sock_set_blocking(socket, blocking == 1);
}

VN_API int64_t vn_net_set_keepalive(int64_t socket, int64_t on) {
  if (socket == -1 || bad_flag(on)) return -1;
  return vnp_sock_set_option(socket, VNP_SO_KEEPALIVE, static_cast<int32_t>(on));
}

VN_API int64_t vn_net_set_nodelay(int64_t socket, int64_t on) {
  if (socket == -1 || bad_flag(on)) return -1;
  return vnp_sock_set_option(socket, VNP_TCP_NODELAY, static_cast<int32_t>(on));
}

VN_API int64_t vn_net_set_reuseaddr(int64_t socket, int64_t on) {
  if (socket == -1 || bad_flag(on)) return -1;
  return vnp_sock_set_option(socket, VNP_SO_REUSEADDR, static_cast<int32_t>(on));
}

VN_API int64_t vn_net_set_timeout(int64_t socket, int64_t ms) {
  // There is no -1 for "no limit" here, unlike the timeouts of the wait and poll calls.
  if (socket == -1 || ms < 0 || ms > kIntMax) return -1;
  return vnp_sock_set_timeouts(socket, ms);
}

// Calls refused by the argument checks above return -1 without setting this, so the number may
// stem from an earlier failure.
VN_API int64_t vn_net_last_error(void) { return vnp_sock_last_error(); }

// ---- Constants (the Winsock values) ----

#define VN_NET_CONSTANTS(X) \
  X(vn_net_af_inet, 2)      \
  X(vn_net_af_inet6, 23)    \
  X(vn_net_sock_dgram, 2)   \
  X(vn_net_ipproto_tcp, 6)  \
  X(vn_net_ipproto_udp, 17)

// Each entry becomes an exported function, so vn_net_af_inet() returns 2. The numbers are not all
// Linux's own: AF_INET6 is 23 here but 10 there.
#define VN_NET_CONSTANT(name, value) \
  VN_API int64_t name(void) { return value; }
VN_NET_CONSTANTS(VN_NET_CONSTANT)
#undef VN_NET_CONSTANT
