// Routes and network interfaces of the caller's network namespace, asked of
// the kernel over rtnetlink.  Never read from /sys/class/net or
// /proc/net/dev: sysfs shows the namespace it was mounted in, not the
// caller's.
#pragma once

#include <cstddef>
#include <cstdint>

// One interface as the kernel reports it.  Link type, flags and state keep
// the kernel's values (ARPHRD_*, IFF_*, IF_OPER_*); the predicates below
// read them.
struct vnp_link {
  uint32_t index;      // ifindex, never 0
  uint16_t type;       // ARPHRD_ link type
  uint8_t oper_state;  // IF_OPER_ state
  bool has_parent;     // the kernel names a parent bus device
  uint32_t flags;      // IFF_ flags
  uint64_t rx_bytes;   // cumulative, 0 when the kernel sent no counters
  uint64_t tx_bytes;
  char name[16];    // IFLA_IFNAME, NUL-terminated
  char alias[256];  // IFLA_IFALIAS, NUL-terminated; empty when unset
};

struct vnp_link_table {
  vnp_link* rows;  // in the kernel's order
  size_t count;
  size_t cap;
};

// One socket for the requests of one caller, closed when it is done: no
// socket stays open between calls.
struct vnp_netlink {
  int fd;
  uint32_t seq;  // of the last request
  uint8_t* buf;  // replies are read here
};

// Close-on-exec; false when the socket or its buffer cannot be had.
bool vnp_netlink_open(vnp_netlink* nl);
void vnp_netlink_close(vnp_netlink* nl);

// The interface the route toward `address` (4 or 16 bytes, network order)
// leaves through, as `ip route get` finds it: nothing is sent.  0 when there
// is no such route or the kernel cannot be asked.
uint32_t vnp_route_interface(vnp_netlink* nl, const uint8_t* address, size_t len);

// Every interface; false (and an empty table) when the kernel cannot be
// asked or its reply is malformed.  Released with vnp_link_table_free.
bool vnp_link_table_read(vnp_netlink* nl, vnp_link_table* table);
// The one interface with this index, as the table's only row; false (and an
// empty table) when there is none or the kernel cannot be asked.  The
// kernel fills in one interface's counters instead of every one's.
bool vnp_link_read(vnp_netlink* nl, uint32_t index, vnp_link_table* table);
void vnp_link_table_free(vnp_link_table* table);

// Carries traffic.  Tunnels (tun, WireGuard, PPP) report their state as
// unknown, so up and lower-up stand in for it there.
bool vnp_link_oper_up(const vnp_link& link);
bool vnp_link_is_loopback(const vnp_link& link);
// A device on a bus (PCI, USB, virtio), not a software one (veth, bridge,
// tun, dummy).
bool vnp_link_is_hardware(const vnp_link& link);

// ---- Reply parsing, for the readers above and the fuzz targets ----

enum vnp_netlink_status : int32_t { VNP_NL_FAILED = -1, VNP_NL_MORE = 0, VNP_NL_DONE = 1 };

// One datagram of a link dump answering request `seq`: appends its rows to
// the table.  VNP_NL_MORE until the end of the dump is seen.
vnp_netlink_status vnp_netlink_parse_links(const uint8_t* data, size_t len, uint32_t seq, vnp_link_table* table);
// The datagram answering route request `seq`: the route's output interface
// in *index.  VNP_NL_FAILED for an error reply or a route without one.
vnp_netlink_status vnp_netlink_parse_route(const uint8_t* data, size_t len, uint32_t seq, uint32_t* index);
