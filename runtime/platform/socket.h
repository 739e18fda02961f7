// Sockets as the runtime's programs expect them from Winsock: every
// descriptor close-on-exec, no SIGPIPE on a send to a closed peer (each
// send carries MSG_NOSIGNAL), interrupted calls retried, and failures kept
// as Winsock error numbers in a last-error slot of the calling thread.  The
// slot is written only when a system call fails, so a refused argument or a
// success leaves it as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/resolve.h"

// The platform's own values for lookup hints.
enum : int32_t {
  VNP_SOCK_STREAM = 1,
  VNP_SOCK_DGRAM = 2,
  VNP_IPPROTO_TCP = 6,
  VNP_IPPROTO_UDP = 17,
  VNP_AI_PASSIVE = 1,
  VNP_AI_NUMERICHOST = 4,
};

// Boolean socket options, one 32-bit integer each.
enum vnp_sock_option : int32_t {
  VNP_SO_KEEPALIVE,
  VNP_SO_REUSEADDR,
  VNP_TCP_NODELAY,
  VNP_IPV6_V6ONLY,
};

// ---- Last error ----
int32_t vnp_sock_last_error();
void vnp_sock_set_last_error(int32_t wsa);

// ---- Creating and ending ----
// A socket of a Winsock address family (2 IPv4, 23 IPv6, 1 local), type and
// protocol; -1 with 10047 for any other family.
int64_t vnp_sock_open(int64_t family, int64_t type, int64_t protocol);
// A socket of the address's own family, type and protocol.
int64_t vnp_sock_open_for(const vnp_addrinfo* ai);
// Shuts both directions down (a thread blocked in accept, recv or poll on it
// returns, as a closed Winsock socket makes it), then closes.  0, or -1.
// errno is close's own.
int vnp_sock_close(int64_t fd);
int vnp_sock_shutdown(int64_t fd, int how);  // 0 receive, 1 send, 2 both

// ---- Addresses ----
int vnp_sock_bind(int64_t fd, const vnp_addrinfo* ai);
// 0 connected, 1 under way (wait for writability, then vnp_sock_connected),
// -1 failed.
int vnp_sock_connect(int64_t fd, const vnp_addrinfo* ai);
// After a connect under way reported writability: 0 when the socket is
// connected, else -1 with the reason.
int vnp_sock_connected(int64_t fd);
int vnp_sock_listen(int64_t fd, int backlog);
// The accepted socket keeps the listener's blocking mode, as on Winsock.
int64_t vnp_sock_accept(int64_t fd);
// The same without ever waiting, whatever the listener's mode: -1 with
// 10035 when no connection is queued.  For the runtime's own
// wait-then-accept loops, which go back to waiting on 10035.
int64_t vnp_sock_accept_now(int64_t fd);

// ---- Data ----
// On a non-blocking socket a call that would wait fails with 10035; on a
// blocking one whose receive or send timeout ran out, with 10060.
int64_t vnp_sock_send(int64_t fd, const void* buf, size_t len);
// A datagram longer than the buffer is consumed and fails with 10040.
int64_t vnp_sock_recv(int64_t fd, void* buf, size_t len);
// One send or receive that never waits, whatever the socket's mode: -1 with
// 10035 when it would have to.
int64_t vnp_sock_send_now(int64_t fd, const void* buf, size_t len);
int64_t vnp_sock_recv_now(int64_t fd, void* buf, size_t len);
int64_t vnp_sock_sendto(int64_t fd, const void* buf, size_t len, const vnp_addrinfo* ai);
// One datagram with its sender's numeric host (NUL-terminated, must fit
// host_cap) and port; -1 after the receive leaves the datagram consumed.
int64_t vnp_sock_recvfrom(int64_t fd, void* buf, size_t len, char* host, size_t host_cap, int64_t* port);

// ---- Options ----
int vnp_sock_set_blocking(int64_t fd, bool blocking);
int vnp_sock_set_option(int64_t fd, vnp_sock_option opt, int32_t value);
// Receive and send timeouts in milliseconds (0: none).
int vnp_sock_set_timeouts(int64_t fd, int64_t ms);
// The socket's type and protocol, in the platform's values, for lookup hints.
int vnp_sock_kind(int64_t fd, int32_t* type, int32_t* protocol);
// The connected peer's Winsock family (2 IPv4, 23 IPv6, 0 any other), or -1
// when the socket has no peer.
int vnp_sock_peer_family(int64_t fd);

// ---- Lookup results ----
const vnp_addrinfo* vnp_addrinfo_next(const vnp_addrinfo* ai);
bool vnp_addrinfo_is_ipv6(const vnp_addrinfo* ai);
// The numeric host text of the address; false when it cannot be formatted.
bool vnp_addrinfo_host(const vnp_addrinfo* ai, char* out, size_t cap);
