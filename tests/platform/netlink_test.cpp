// vn-sanitize: address
// Parsing the kernel's replies: link dumps and route answers built byte by
// byte, well-formed and malformed, and a live read of this namespace.
#include "platform/netlink.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The sequence number that the parsers are told to expect. Messages carry it by default; the cases
// for a foreign answer use kSeq + 1 instead.
constexpr uint32_t kSeq = 7;

// Builds one datagram of netlink messages.
class Datagram {
 public:
  // Starts a message; its fixed header part follows as raw bytes.
  Datagram& message(uint16_t type, const void* fixed, size_t len, uint32_t seq = kSeq) {
    // Remembers where this header begins, before anything is appended, because later attributes
    // and length changes patch the header at this offset.
    start_ = bytes_.size();
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    h.nlmsg_flags = NLM_F_MULTI;
    append(&h, sizeof h);
    append(fixed, len);
    // Padding comes before the length is set, so the length covers it: a 2-byte fixed part makes
    // 16 + 2 = 18 bytes, padded and recorded as 20.
    pad();
    return fix_length();
  }
  Datagram& link(int32_t index, uint16_t type, uint32_t flags) {
    ifinfomsg i{};
    i.ifi_index = index;
    i.ifi_type = type;
    i.ifi_flags = flags;
    return message(RTM_NEWLINK, &i, sizeof i);
  }
  Datagram& route() {
    rtmsg r{};
    r.rtm_family = AF_INET;
    return message(RTM_NEWROUTE, &r, sizeof r);
  }
  // The body is just the 4-byte error code, without the copy of the request header that the kernel
  // puts after it in an NLMSG_ERROR. The same body serves NLMSG_DONE, where 0 means that the dump
  // ended well.
  Datagram& error(int32_t err, uint16_t type = NLMSG_ERROR) { return message(type, &err, sizeof err); }
  // Adds an attribute to the current message; `declared` overrides its length.
  Datagram& attr(uint16_t type, const void* data, size_t len, int declared = -1) {
    // A declared length changes only the header field; the data is still appended in full, which
    // is how malformed attributes are made. By default "eth0" with its terminator declares 4 + 5 =
    // 9 bytes and takes up 12 after padding.
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<unsigned short>(declared >= 0 ? declared : RTA_LENGTH(len));
    append(&a, sizeof a);
    append(data, len);
    pad();
    return fix_length();
  }
  // The extra byte sends the terminating zero along with the text.
  Datagram& text(uint16_t type, const std::string& s) { return attr(type, s.c_str(), s.size() + 1); }
  template <class T>
  Datagram& value(uint16_t type, const T& v) {
    return attr(type, &v, sizeof v);
  }
  // Sets the current message's length field.
  Datagram& length(uint32_t len) {
    // The length is the first field of nlmsghdr, so copying four bytes to the message's start sets
    // it. A false length must be set last, since a following attr() would compute the true one
    // again.
    std::memcpy(bytes_.data() + start_, &len, sizeof len);
    return *this;
  }

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  void append(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  // Rounds up to a multiple of 4; the bytes added by resize are zero.
  void pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size())); }
  Datagram& fix_length() { return length(static_cast<uint32_t>(bytes_.size() - start_)); }

  std::vector<uint8_t> bytes_;
  // An offset and not a pointer, because bytes_ may move its storage as it grows.
  size_t start_ = 0;
};

rtnl_link_stats64 stats(uint64_t rx, uint64_t tx) {
  rtnl_link_stats64 s{};
  s.rx_bytes = rx;
  s.tx_bytes = tx;
  s.rx_packets = 1;  // neighbours that must not be taken for the bytes
  s.tx_packets = 2;
  return s;
}

vnp_netlink_status parse_links(const Datagram& d, vnp_link_table* t) {
  return vnp_netlink_parse_links(d.data(), d.size(), kSeq, t);
}

}  // namespace

TEST(NetlinkLinks, RowsKeepWhatTheKernelSaid) {
  // Held in a single byte because value() sends sizeof(T) bytes, and the bare enum constant would
  // normally go out as four.
  const uint8_t up = IF_OPER_UP;
  Datagram d;
  d.link(1, ARPHRD_LOOPBACK, IFF_UP | IFF_LOOPBACK).text(IFLA_IFNAME, "lo").value(IFLA_STATS64, stats(10, 20));
  d.link(4, ARPHRD_ETHER, IFF_UP | IFF_LOWER_UP)
      .text(IFLA_IFNAME, "eth0")
      .text(IFLA_IFALIAS, "uplink")
      .value(IFLA_OPERSTATE, up)
      .value(IFLA_STATS64, stats(uint64_t{1} << 40, 99))
      .text(IFLA_PARENT_DEV_NAME, "0000:00:03.0");
  d.error(0, NLMSG_DONE);
  vnp_link_table t{};
  ASSERT_EQ(parse_links(d, &t), VNP_NL_DONE);
  ASSERT_EQ(t.count, 2u);
  EXPECT_EQ(t.rows[0].index, 1u);
  EXPECT_STREQ(t.rows[0].name, "lo");
  EXPECT_EQ(t.rows[0].oper_state, IF_OPER_UNKNOWN);  // absent
  EXPECT_FALSE(t.rows[0].has_parent);
  EXPECT_TRUE(vnp_link_is_loopback(t.rows[0]));
  const vnp_link& eth = t.rows[1];
  EXPECT_EQ(eth.index, 4u);
  EXPECT_EQ(eth.type, ARPHRD_ETHER);
  EXPECT_STREQ(eth.name, "eth0");
  EXPECT_STREQ(eth.alias, "uplink");
  // 2^40 does not fit in 32 bits, so a counter narrowed on the way would show here.
  EXPECT_EQ(eth.rx_bytes, uint64_t{1} << 40);
  EXPECT_EQ(eth.tx_bytes, 99u);
  EXPECT_TRUE(eth.has_parent);
  EXPECT_TRUE(vnp_link_oper_up(eth));
  EXPECT_TRUE(vnp_link_is_hardware(eth));
  EXPECT_FALSE(vnp_link_is_loopback(eth));
  vnp_link_table_free(&t);
}

TEST(NetlinkLinks, DumpContinuesUntilDone) {
  vnp_link_table t{};
  Datagram first;
  first.link(1, ARPHRD_ETHER, 0).text(IFLA_IFNAME, "a");
  Datagram last;
  last.link(2, ARPHRD_ETHER, 0).text(IFLA_IFNAME, "b").error(0, NLMSG_DONE);
  // Without NLMSG_DONE the parser asks for more. The second call goes on filling the same table,
  // which is why the count ends at 2.
  EXPECT_EQ(parse_links(first, &t), VNP_NL_MORE);
  EXPECT_EQ(parse_links(last, &t), VNP_NL_DONE);
  EXPECT_EQ(t.count, 2u);
  vnp_link_table_free(&t);
}

// Values that do not fit their field are left out, never cut or overrun.
TEST(NetlinkLinks, OversizedOrShortAttributesAreIgnored) {
  // These 16 bytes cover only rx_packets and tx_packets of rtnl_link_stats64. rx_bytes begins at
  // offset 16, so reading it would run past the attribute's data.
  const uint32_t short_stats[4] = {1, 2, 3, 4};
  Datagram d;
  // The name has 16 characters and needs 17 bytes with its terminator, one more than IFNAMSIZ. The
  // alias needs 257 in the same way. The operational state comes with no data at all.
  d.link(3, ARPHRD_ETHER, 0)
      .text(IFLA_IFNAME, "sixteen-bytes-xx")
      .text(IFLA_IFALIAS, std::string(256, 'a'))
      .attr(IFLA_STATS64, short_stats, sizeof short_stats)
      .attr(IFLA_OPERSTATE, nullptr, 0);
  d.error(0, NLMSG_DONE);
  vnp_link_table t{};
  ASSERT_EQ(parse_links(d, &t), VNP_NL_DONE);
  ASSERT_EQ(t.count, 1u);
  EXPECT_STREQ(t.rows[0].name, "");
  EXPECT_STREQ(t.rows[0].alias, "");
  EXPECT_EQ(t.rows[0].rx_bytes, 0u);
  EXPECT_EQ(t.rows[0].oper_state, IF_OPER_UNKNOWN);
  vnp_link_table_free(&t);
}

TEST(NetlinkLinks, MalformedOrForeignRepliesFail) {
  struct Case {
    // The false lengths lie on both sides of what is valid: 4096 runs past the datagram and 8 is
    // less than the 16-byte message header; 64 runs past the message and 2 is less than the 4-byte
    // attribute header. The "ab" body is padded to 4 bytes, still short of an ifinfomsg.
    const char* what;
    Datagram d;
  } cases[] = {
      {"message longer than the datagram", Datagram().link(1, ARPHRD_ETHER, 0).length(4096)},
      {"message shorter than its header", Datagram().link(1, ARPHRD_ETHER, 0).length(8)},
      {"link message without its fixed part", Datagram().message(RTM_NEWLINK, "ab", 2)},
      {"attribute longer than its message", Datagram().link(1, ARPHRD_ETHER, 0).attr(IFLA_IFNAME, "eth0", 5, 64)},
      {"attribute shorter than its header", Datagram().link(1, ARPHRD_ETHER, 0).attr(IFLA_IFNAME, "eth0", 5, 2)},
      {"answer to another request", Datagram().message(RTM_NEWLINK, "", 0, kSeq + 1)},
      {"error reply", Datagram().error(-ENOBUFS)},
      {"dump ended by an error", Datagram().link(1, ARPHRD_ETHER, 0).error(-EINTR, NLMSG_DONE)},
  };
  for (const Case& c : cases) {
    vnp_link_table t{};
    EXPECT_EQ(parse_links(c.d, &t), VNP_NL_FAILED) << c.what;
    // The table is released after a failure too, since an error can follow a link message that was
    // well-formed, as in the last case.
    vnp_link_table_free(&t);
  }
}

TEST(NetlinkRoute, OutputInterfaceOrFailure) {
  const uint32_t oif = 7, table = RT_TABLE_MAIN;
  struct Case {
    // RTA_TABLE stands before RTA_OIF in the first case, so the parser has to step over an
    // attribute to reach the interface. The short case supplies 2 of the index's 4 bytes.
    const char* what;
    Datagram d;
    vnp_netlink_status status;
  } cases[] = {
      {"route with its interface", Datagram().route().value(RTA_TABLE, table).value(RTA_OIF, oif), VNP_NL_DONE},
      {"route without an interface", Datagram().route().value(RTA_TABLE, table), VNP_NL_FAILED},
      {"unreachable", Datagram().error(-ENETUNREACH), VNP_NL_FAILED},
      {"short interface attribute", Datagram().route().attr(RTA_OIF, &oif, 2), VNP_NL_FAILED},
      {"answer to another request", Datagram().message(RTM_NEWROUTE, "", 0, kSeq + 1), VNP_NL_FAILED},
      {"empty datagram", Datagram(), VNP_NL_FAILED},
  };
  for (const Case& c : cases) {
    // Starts at 0 so that the check below also shows that a failed parse leaves no index behind.
    uint32_t index = 0;
    EXPECT_EQ(vnp_netlink_parse_route(c.d.data(), c.d.size(), kSeq, &index), c.status) << c.what;
    EXPECT_EQ(index, c.status == VNP_NL_DONE ? oif : 0u) << c.what;
  }
}

// This namespace always has a loopback interface.
TEST(NetlinkLive, TableHoldsLoopback) {
  vnp_netlink nl;
  ASSERT_TRUE(vnp_netlink_open(&nl));
  vnp_link_table t{};
  ASSERT_TRUE(vnp_link_table_read(&nl, &t));
  const uint8_t nowhere[4] = {0, 0, 0, 0};
  // The result is ignored because a namespace without a matching route may refuse the lookup.
  vnp_route_interface(&nl, nowhere, sizeof nowhere);  // the socket stays usable after any answer
  vnp_link_table again{};
  EXPECT_TRUE(vnp_link_table_read(&nl, &again));
  vnp_netlink_close(&nl);
  bool loopback = false;
  for (size_t i = 0; i < t.count; i++) loopback |= vnp_link_is_loopback(t.rows[i]) && t.rows[i].index > 0;
  EXPECT_TRUE(loopback);
  // Holds as long as no interface comes or goes between the two dumps.
  EXPECT_EQ(again.count, t.count);
  vnp_link_table_free(&t);
  vnp_link_table_free(&again);
}

// One link asked by index is the dump's row for it; an index no interface
// has, and 0, give nothing.
TEST(NetlinkLive, OneLinkIsTheDumpsRow) {
  vnp_netlink nl;
  ASSERT_TRUE(vnp_netlink_open(&nl));
  vnp_link_table all{};
  ASSERT_TRUE(vnp_link_table_read(&nl, &all));
  // Keeps the loop from passing without a single comparison, and makes the later use of rows[0]
  // valid.
  ASSERT_GT(all.count, 0u);
  for (size_t i = 0; i < all.count; i++) {
    const vnp_link& row = all.rows[i];
    vnp_link_table one{};
    ASSERT_TRUE(vnp_link_read(&nl, row.index, &one)) << row.name;
    ASSERT_EQ(one.count, 1u);
    EXPECT_EQ(one.rows[0].index, row.index);
    EXPECT_STREQ(one.rows[0].name, row.name);
    EXPECT_STREQ(one.rows[0].alias, row.alias);
    EXPECT_EQ(one.rows[0].type, row.type);
    EXPECT_EQ(one.rows[0].has_parent, row.has_parent);
    EXPECT_GE(one.rows[0].rx_bytes, row.rx_bytes);  // counters only rise
    vnp_link_table_free(&one);
  }
  uint32_t unused = 1;
  // Ends one above the highest index: with links 1 and 4, unused goes from 1 to 2 and then to 5.
  for (size_t i = 0; i < all.count; i++)
    if (all.rows[i].index >= unused) unused = all.rows[i].index + 1;
  // 0x80000000 has the top bit set and would turn negative in the signed ifi_index of the request.
  for (const uint32_t index : {unused, 0u, 0x80000000u}) {
    vnp_link_table none{};
    EXPECT_FALSE(vnp_link_read(&nl, index, &none)) << index;
    EXPECT_EQ(none.count, 0u);
    // A refused read leaves no rows allocated, so this table needs no free.
    EXPECT_EQ(none.rows, nullptr);
  }
  // The socket still answers after a refusal.
  vnp_link_table again{};
  EXPECT_TRUE(vnp_link_read(&nl, all.rows[0].index, &again));
  vnp_link_table_free(&again);
  vnp_netlink_close(&nl);
  vnp_link_table_free(&all);
}
