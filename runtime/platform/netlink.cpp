// Route lookups, the link dump and single links over a NETLINK_ROUTE socket, and the
// parsers of their replies.  Every length in a reply is checked against the
// bytes that hold it before anything is read.
#include "platform/netlink.h"

#include <errno.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Replies are read in pieces of this size; the kernel fits each datagram of
// a dump to the reader's buffer, up to 32 KiB.  A datagram that still does
// not fit fails the read instead of losing rows.
constexpr size_t kReplyBuffer = 32768;

// ---- Walking messages and attributes ----

struct message {
  uint16_t type;
  const uint8_t* payload;
  size_t len;
};

// The messages of one datagram.  next() gives 1 with the next message, 0 at
// the end, -1 for a length that leaves the datagram or a message that
// answers another request.
class message_reader {
 public:
  message_reader(const uint8_t* data, size_t len, uint32_t seq) : p_(data), left_(len), seq_(seq) {}

  int next(message* m) {
    if (left_ < sizeof(nlmsghdr)) return 0;  // what the kernel pads with
    nlmsghdr h;
    std::memcpy(&h, p_, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > left_ || h.nlmsg_seq != seq_) return -1;
    m->type = h.nlmsg_type;
    m->payload = p_ + sizeof h;
    m->len = h.nlmsg_len - sizeof h;
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step > left_) step = left_;
    p_ += step;
    left_ -= step;
    return 1;
  }

 private:
  const uint8_t* p_;
  size_t left_;
  uint32_t seq_;
};

// Calls fn(type, payload, len) for each attribute in [p, p + len); false when
// an attribute's length leaves that range.
template <class Fn>
bool each_attribute(const uint8_t* p, size_t len, Fn&& fn) {
  while (len >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, p, sizeof a);
    if (a.rta_len < sizeof a || a.rta_len > len) return false;
    fn(static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK), p + sizeof a, a.rta_len - sizeof a);
    size_t step = RTA_ALIGN(a.rta_len);
    if (step > len) step = len;
    p += step;
    len -= step;
  }
  return true;
}

// Copies a string attribute that fits `cap` with its NUL; otherwise leaves
// `out` empty.
void copy_string(char* out, size_t cap, const uint8_t* p, size_t len) {
  size_t n = strnlen(reinterpret_cast<const char*>(p), len);
  if (n >= cap) return;
  std::memcpy(out, p, n);
  out[n] = '\0';
}

// The error carried by NLMSG_ERROR or NLMSG_DONE (0 when it carries none).
int carried_error(const message& m) {
  int err = 0;
  if (m.len >= sizeof err) std::memcpy(&err, m.payload, sizeof err);
  return err;
}

bool table_push(vnp_link_table* t, const vnp_link& row) {
  if (t->count == t->cap) {
    size_t cap = t->cap ? t->cap * 2 : 16;
    auto* rows = static_cast<vnp_link*>(std::realloc(t->rows, cap * sizeof(vnp_link)));
    if (!rows) return false;
    t->rows = rows;
    t->cap = cap;
  }
  t->rows[t->count++] = row;
  return true;
}

// A link message: false when it is malformed or the row cannot be kept.
bool parse_link(const message& m, vnp_link_table* t) {
  if (m.len < sizeof(ifinfomsg)) return false;
  ifinfomsg info;
  std::memcpy(&info, m.payload, sizeof info);
  vnp_link row{};
  row.type = info.ifi_type;
  row.flags = info.ifi_flags;
  row.oper_state = IF_OPER_UNKNOWN;
  bool ok =
      each_attribute(m.payload + NLMSG_ALIGN(sizeof info), m.len - NLMSG_ALIGN(sizeof info),
                     [&](uint16_t type, const uint8_t* p, size_t len) {
                       switch (type) {
                         case IFLA_IFNAME: copy_string(row.name, sizeof row.name, p, len); break;
                         case IFLA_IFALIAS: copy_string(row.alias, sizeof row.alias, p, len); break;
                         case IFLA_OPERSTATE:
                           if (len >= 1) row.oper_state = p[0];
                           break;
                         case IFLA_STATS64:
                           if (len >= offsetof(rtnl_link_stats64, tx_bytes) + sizeof(uint64_t)) {
                             std::memcpy(&row.rx_bytes, p + offsetof(rtnl_link_stats64, rx_bytes), sizeof row.rx_bytes);
                             std::memcpy(&row.tx_bytes, p + offsetof(rtnl_link_stats64, tx_bytes), sizeof row.tx_bytes);
                           }
                           break;
                         case IFLA_PARENT_DEV_NAME: row.has_parent = true; break;
                         default: break;
                       }
                     });
  if (!ok) return false;
  if (info.ifi_index <= 0) return true;  // not an interface a route can name
  row.index = static_cast<uint32_t>(info.ifi_index);
  return table_push(t, row);
}

// ---- Talking to the kernel ----

bool send_request(int fd, const void* request, size_t len) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = sendto(fd, request, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(len)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The next datagram from the kernel; its length, or -1 on failure or
// truncation.  Datagrams from other senders are dropped.
ssize_t receive(int fd, uint8_t* buf, size_t cap) {
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, cap};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (msg.msg_flags & MSG_TRUNC)) return -1;
    if (from.nl_pid != 0) continue;
    return n;
  }
}

// A link request: every interface (NLM_F_DUMP, index 0) or one.
bool send_link_request(vnp_netlink* nl, uint16_t flags, int32_t index) {
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  req.h.nlmsg_seq = ++nl->seq;
  req.i.ifi_family = AF_UNSPEC;
  req.i.ifi_index = index;
  return send_request(nl->fd, &req, req.h.nlmsg_len);
}

}  // namespace

vnp_netlink_status vnp_netlink_parse_links(const uint8_t* data, size_t len, uint32_t seq, vnp_link_table* table) {
  message_reader reader(data, len, seq);
  message m;
  int r;
  while ((r = reader.next(&m)) > 0) {
    switch (m.type) {
      case NLMSG_DONE: return carried_error(m) < 0 ? VNP_NL_FAILED : VNP_NL_DONE;
      case NLMSG_ERROR:
      case NLMSG_OVERRUN: return VNP_NL_FAILED;
      case RTM_NEWLINK:
        if (!parse_link(m, table)) return VNP_NL_FAILED;
        break;
      default: break;
    }
  }
  return r < 0 ? VNP_NL_FAILED : VNP_NL_MORE;
}

vnp_netlink_status vnp_netlink_parse_route(const uint8_t* data, size_t len, uint32_t seq, uint32_t* index) {
  message_reader reader(data, len, seq);
  message m;
  while (reader.next(&m) > 0) {
    if (m.type != RTM_NEWROUTE) return VNP_NL_FAILED;  // an error reply, or not an answer
    if (m.len < sizeof(rtmsg)) return VNP_NL_FAILED;
    uint32_t oif = 0;
    bool ok = each_attribute(m.payload + NLMSG_ALIGN(sizeof(rtmsg)), m.len - NLMSG_ALIGN(sizeof(rtmsg)),
                             [&](uint16_t type, const uint8_t* p, size_t n) {
                               if (type == RTA_OIF && n >= sizeof oif) std::memcpy(&oif, p, sizeof oif);
                             });
    if (!ok || oif == 0) return VNP_NL_FAILED;
    *index = oif;
    return VNP_NL_DONE;
  }
  return VNP_NL_FAILED;
}

bool vnp_netlink_open(vnp_netlink* nl) {
  nl->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  nl->seq = 0;
  nl->buf = nullptr;
  if (nl->fd < 0) return false;
  nl->buf = static_cast<uint8_t*>(std::malloc(kReplyBuffer));
  if (nl->buf) return true;
  vnp_netlink_close(nl);
  return false;
}

void vnp_netlink_close(vnp_netlink* nl) {
  if (nl->fd >= 0) close(nl->fd);
  std::free(nl->buf);
  nl->fd = -1;
  nl->buf = nullptr;
}

uint32_t vnp_route_interface(vnp_netlink* nl, const uint8_t* address, size_t len) {
  if (len != 4 && len != 16) return 0;
  struct {
    nlmsghdr h;
    rtmsg r;
    rtattr dst;
    uint8_t addr[16];
  } req{};
  static_assert(offsetof(decltype(req), dst) == NLMSG_LENGTH(sizeof(rtmsg)), "request without padding");
  req.h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(len));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = ++nl->seq;
  req.r.rtm_family = len == 4 ? AF_INET : AF_INET6;
  req.r.rtm_dst_len = static_cast<unsigned char>(len * 8);
  req.dst.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  req.dst.rta_type = RTA_DST;
  std::memcpy(req.addr, address, len);
  if (!send_request(nl->fd, &req, req.h.nlmsg_len)) return 0;
  ssize_t n = receive(nl->fd, nl->buf, kReplyBuffer);
  uint32_t index = 0;
  if (n < 0 || vnp_netlink_parse_route(nl->buf, static_cast<size_t>(n), nl->seq, &index) != VNP_NL_DONE) return 0;
  return index;
}

bool vnp_link_table_read(vnp_netlink* nl, vnp_link_table* table) {
  *table = {};
  if (send_link_request(nl, NLM_F_DUMP, 0)) {
    for (;;) {
      ssize_t n = receive(nl->fd, nl->buf, kReplyBuffer);
      if (n < 0) break;
      vnp_netlink_status s = vnp_netlink_parse_links(nl->buf, static_cast<size_t>(n), nl->seq, table);
      if (s == VNP_NL_DONE) return true;
      if (s == VNP_NL_FAILED) break;
    }
  }
  vnp_link_table_free(table);
  return false;
}

bool vnp_link_read(vnp_netlink* nl, uint32_t index, vnp_link_table* table) {
  *table = {};
  // The answer is one datagram: the link, or an error when there is none.
  if (index > 0 && index <= INT32_MAX && send_link_request(nl, 0, static_cast<int32_t>(index))) {
    const ssize_t n = receive(nl->fd, nl->buf, kReplyBuffer);
    if (n >= 0 && vnp_netlink_parse_links(nl->buf, static_cast<size_t>(n), nl->seq, table) == VNP_NL_MORE &&
        table->count == 1 && table->rows[0].index == index)
      return true;
  }
  vnp_link_table_free(table);
  return false;
}

void vnp_link_table_free(vnp_link_table* table) {
  std::free(table->rows);
  *table = {};
}

bool vnp_link_oper_up(const vnp_link& link) {
  if (link.oper_state == IF_OPER_UP) return true;
  return link.oper_state == IF_OPER_UNKNOWN && (link.flags & IFF_UP) && (link.flags & IFF_LOWER_UP);
}

bool vnp_link_is_loopback(const vnp_link& link) { return link.type == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK); }

bool vnp_link_is_hardware(const vnp_link& link) { return link.has_parent; }
