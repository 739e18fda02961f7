// vn-sanitize: address
// Choosing the interface that carries the default route, from tables of
// rows; the export's argument checks; and a sample of this machine's own
// namespace compared with what `ip route get` says.
#include <linux/if.h>
#include <linux/if_arp.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "net/namespaces.h"
#include "net/net.h"

namespace {

// The default counts differ from each other, so a sample that swapped received and sent would be
// caught.
vnp_link row(uint32_t index, uint16_t type, uint32_t flags, uint8_t oper, bool parent, const char* name,
             const char* alias = "", uint64_t rx = 1000, uint64_t tx = 2000) {
  // Zeroed first: strncpy is given one byte less than each array, so the last byte stays a
  // terminator even for a name that is too long.
  vnp_link r{};
  r.index = index;
  r.type = type;
  r.flags = flags;
  r.oper_state = oper;
  r.has_parent = parent;
  r.rx_bytes = rx;
  r.tx_bytes = tx;
  std::strncpy(r.name, name, sizeof r.name - 1);
  std::strncpy(r.alias, alias, sizeof r.alias - 1);
  return r;
}

// A row with IFF_UP alone counts as down, as kTunNoCarrier shows.
constexpr uint32_t kCarrier = IFF_UP | IFF_LOWER_UP | IFF_RUNNING;
const vnp_link kLo = row(1, ARPHRD_LOOPBACK, kCarrier | IFF_LOOPBACK, IF_OPER_UNKNOWN, false, "lo");
const vnp_link kEth0 = row(2, ARPHRD_ETHER, kCarrier, IF_OPER_UP, true, "eth0");
// Has a parent device like real hardware, so only its state keeps it from being chosen.
const vnp_link kEthDown = row(3, ARPHRD_ETHER, IFF_UP, IF_OPER_DOWN, true, "eth1");
const vnp_link kWifi = row(4, ARPHRD_ETHER, kCarrier, IF_OPER_UP, true, "wlan0");
// Its state is unknown and it has no parent, so it can be chosen only when the route names it.
const vnp_link kTun = row(5, ARPHRD_NONE, kCarrier | IFF_POINTOPOINT, IF_OPER_UNKNOWN, false, "tun0");
const vnp_link kTunNoCarrier = row(6, ARPHRD_NONE, IFF_UP | IFF_POINTOPOINT, IF_OPER_UNKNOWN, false, "tun1");
// Up but without a parent, so it is not hardware and is passed over when there is no route.
const vnp_link kVeth = row(7, ARPHRD_ETHER, kCarrier, IF_OPER_UP, false, "veth0");

// The type is widened before the shift, since a 48-bit shift would overflow an int. kEth0, type 1
// and index 2, gives 0x0001000000000002.
uint64_t identity(const vnp_link& r) { return uint64_t{r.type} << 48 | r.index; }

struct Sample {
  int64_t result;
  vn_net_interface_stats stats;
  std::string name;
};

// No row here has an identity of 7, so finding 7 afterwards means the record was not written.
constexpr vn_net_interface_stats kUntouched = {7, 7, 7};

Sample sample(const std::vector<vnp_link>& rows, uint32_t route, int64_t cap = 64) {
  Sample s{0, kUntouched, ""};
  // Allocated at exactly cap bytes, so the address sanitizer reports a write even one byte past
  // the capacity.
  std::vector<char> buf(static_cast<size_t>(cap), 'x');
  s.result = vn_interface_sample_rows(rows.data(), rows.size(), route, &s.stats, buf.data(), cap);
  // Bounded by the buffer, because a call that wrote no terminator would leave it full of 'x', and
  // that then fails the name check.
  s.name.assign(buf.data(), strnlen(buf.data(), buf.size()));
  return s;
}

}  // namespace

// A route's row wins when it is up and not loopback, hardware or not. Otherwise the lowest index
// among hardware rows that are up wins: with no route, wlan0 at 4 and eth0 at 2 give eth0, though
// wlan0 comes first in the table.
TEST(InterfaceSelection, RouteOrLowestHardwareRow) {
  vnp_link first = row(2, ARPHRD_ETHER, kCarrier, IF_OPER_UP, true, "first");
  vnp_link second = row(2, ARPHRD_ETHER, kCarrier, IF_OPER_UP, true, "second");
  struct Case {
    const char* what;
    std::vector<vnp_link> rows;
    uint32_t route;
    // Points at the original while rows holds copies, so the loop compares values and never
    // addresses.
    const vnp_link* chosen;  // null: none qualifies
  } cases[] = {
      {"a tunnel named by the route, though not hardware", {kLo, kEth0, kTun}, 5, &kTun},
      {"the route's own hardware row", {kLo, kWifi, kEth0}, 4, &kWifi},
      {"the route names loopback", {kLo, kWifi, kEth0}, 1, &kEth0},
      {"the route names a down row", {kLo, kEthDown, kWifi}, 3, &kWifi},
      {"a tunnel without carrier is down", {kTunNoCarrier, kWifi}, 6, &kWifi},
      {"offline: lowest hardware index, not table order", {kLo, kWifi, kVeth, kEth0}, 0, &kEth0},
      {"offline: a down hardware row never", {kEthDown, kWifi}, 0, &kWifi},
      {"offline: on a tie the earlier row", {second, first}, 0, &second},
      {"offline without hardware", {kLo, kVeth, kTun}, 0, nullptr},
      {"route to an index no row has", {kLo, kVeth}, 42, nullptr},
      {"no rows", {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    Sample s = sample(c.rows, c.route);
    // Finding nothing is result 0, not an error: the name is emptied and the record stays as it
    // was.
    if (!c.chosen) {
      EXPECT_EQ(s.result, 0) << c.what;
      EXPECT_EQ(s.name, "") << c.what;
      EXPECT_EQ(s.stats.identity, kUntouched.identity) << c.what;
      continue;
    }
    EXPECT_EQ(s.result, 1) << c.what;
    // The only check that settles the tie, since both rows there share index, type and counts.
    EXPECT_EQ(s.name, c.chosen->name) << c.what;
    EXPECT_EQ(s.stats.identity, identity(*c.chosen)) << c.what;
    EXPECT_EQ(s.stats.received_octets, c.chosen->rx_bytes) << c.what;
    EXPECT_EQ(s.stats.sent_octets, c.chosen->tx_bytes) << c.what;
  }
}

TEST(InterfaceSelection, IdentityHoldsTypeAndIndex) {
  // The index uses all four of its bytes, so a cut or a spill into the type would show. Type 512
  // is 0x200, which lands in the top 16 bits.
  Sample s = sample({row(0x12345678, ARPHRD_PPP, kCarrier, IF_OPER_UNKNOWN, false, "ppp0")}, 0x12345678);
  ASSERT_EQ(s.result, 1);
  EXPECT_EQ(s.stats.identity, 0x0200000012345678u);  // ARPHRD_PPP is 512
}

// An alias is taken whole or not at all. A stray 0xff, a three-byte character cut after two, and
// an encoded surrogate are not valid UTF-8, and each falls back to the kernel name.
TEST(InterfaceSelection, NameIsAValidAliasElseTheKernelName) {
  struct Case {
    const char* alias;
    const char* name;
  } cases[] = {
      {"uplink to the office", "uplink to the office"},
      {"Büro \xe2\x86\x91", "Büro \xe2\x86\x91"},
      {"", "eth0"},
      {"bad \xff byte", "eth0"},
      {"cut \xe2\x86", "eth0"},
      {"\xed\xa0\x80 surrogate", "eth0"},
  };
  for (const Case& c : cases) {
    Sample s = sample({row(2, ARPHRD_ETHER, kCarrier, IF_OPER_UP, true, "eth0", c.alias)}, 2);
    EXPECT_EQ(s.result, 1) << c.alias;
    EXPECT_EQ(s.name, c.name) << c.alias;
  }
}

TEST(InterfaceSelection, RefusalsEmptyTheNameAndLeaveTheRecord) {
  // 2 to the power 63, one more than INT64_MAX; kTop - 1 is therefore the largest count accepted.
  constexpr uint64_t kTop = uint64_t{1} << 63;
  struct Case {
    const char* what;
    vnp_link r;
    // Counts the terminator: "eth0" fits in 5 and is refused at 4 rather than shortened.
    int64_t cap;
    int64_t result;
    const char* name;
  } cases[] = {
      {"received count above INT64_MAX", row(2, ARPHRD_ETHER, kCarrier, IF_OPER_UP, true, "eth0", "", kTop, 0), 64, -1,
       ""},
      {"sent count above INT64_MAX", row(2, ARPHRD_ETHER, kCarrier, IF_OPER_UP, true, "eth0", "", 0, kTop), 64, -1, ""},
      {"counts at INT64_MAX", row(2, ARPHRD_ETHER, kCarrier, IF_OPER_UP, true, "eth0", "", kTop - 1, kTop - 1), 64, 1,
       "eth0"},
      {"name that just fits", kEth0, 5, 1, "eth0"},
      {"name one byte too long", kEth0, 4, -1, ""},
      {"capacity 1, a name", kEth0, 1, -1, ""},
      {"capacity 1, no name", row(2, ARPHRD_ETHER, kCarrier, IF_OPER_UP, true, ""), 1, 1, ""},
      {"kernel name not UTF-8", row(2, ARPHRD_ETHER, kCarrier, IF_OPER_UP, true, "et\xff"), 64, -1, ""},
  };
  for (const Case& c : cases) {
    Sample s = sample({c.r}, 2, c.cap);
    EXPECT_EQ(s.result, c.result) << c.what;
    EXPECT_EQ(s.name, c.name) << c.what;
    // A refusal still empties the name, checked above, but must leave all three fields of the
    // record at 7.
    if (c.result != 1) {
      EXPECT_EQ(s.stats.identity, kUntouched.identity) << c.what;
      EXPECT_EQ(s.stats.received_octets, kUntouched.received_octets) << c.what;
      EXPECT_EQ(s.stats.sent_octets, kUntouched.sent_octets) << c.what;
    }
  }
}

TEST(InterfaceSample, BadArgumentsTouchNothing) {
  struct Case {
    // False passes null in place of that pointer.
    bool stats, buf;
    int64_t cap;
  } cases[] = {
      {true, true, 0}, {true, true, -1}, {true, true, int64_t{2147483647} + 1}, {true, false, 64}, {false, true, 64}};
  for (const Case& c : cases) {
    vn_net_interface_stats stats = kUntouched;
    // Smaller than most of the capacities claimed, so the call has to refuse before it writes.
    // Unlike the refusals above, not even the name is emptied.
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(vn_net_interface_sample(c.stats ? &stats : nullptr, c.buf ? buf : nullptr, c.cap), -1) << c.cap;
    EXPECT_EQ(buf[0], 'x') << c.cap;
    EXPECT_EQ(stats.identity, kUntouched.identity) << c.cap;
  }
}

// Whenever `ip route get` names the interface toward the probe, the sample
// names the same one (or the route's interface does not qualify).
TEST(InterfaceSample, AgreesWithIpRouteGet) {
  std::string ip = vn_test::find_program("ip");
  if (ip.empty()) GTEST_SKIP() << "ip (iproute2) is not installed";
  vn_net_interface_stats stats = kUntouched;
  char name[800];
  int64_t r = vn_net_interface_sample(&stats, name, sizeof name);
  // 0 is a fair answer on a machine without a route or hardware; only an error fails here.
  ASSERT_GE(r, 0);
  // Only looks the route up and sends nothing to the address.
  vn_test::ChildResult route = vn_test::run_child({ip, "-o", "route", "get", "8.8.8.8"});
  size_t dev = route.out.find(" dev ");
  if (route.exit_code != 0 || dev == std::string::npos) GTEST_SKIP() << "no IPv4 route here: " << route.err;
  std::string ifname = route.out.substr(dev + 5);
  ifname = ifname.substr(0, ifname.find(' '));
  vn_test::ChildResult link = vn_test::run_child({ip, "-o", "link", "show", "dev", ifname});
  ASSERT_EQ(link.exit_code, 0) << link.err;
  // Tunnels report their state as UNKNOWN, so for them LOWER_UP, the carrier flag, decides.
  bool up = link.out.find("state UP") != std::string::npos ||
            (link.out.find("state UNKNOWN") != std::string::npos && link.out.find("LOWER_UP") != std::string::npos);
  if (!up) GTEST_SKIP() << ifname << " is not up";
  ASSERT_EQ(r, 1);
  // The line begins with the index, as in "2: eth0:", and stoul stops at the colon. The mask drops
  // the type from the identity.
  EXPECT_EQ(stats.identity & 0xffffffffu, std::stoul(link.out)) << link.out;
  // With an alias set, the sample may rightly give that instead of the kernel name.
  if (link.out.find(" alias ") == std::string::npos) {
    EXPECT_EQ(std::string(name), ifname);
  }
}
