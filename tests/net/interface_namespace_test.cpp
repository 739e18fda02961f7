// The interface sample end to end, as root, in network namespaces the test
// makes: counters that rise with real traffic over a veth pair, the alias as
// name, nothing without a route or hardware, and a tunnel that carries the
// default route.
#include <linux/if_arp.h>

#include <gtest/gtest.h>
#include <sstream>

#include "net/namespaces.h"

namespace {

struct Sample {
  int64_t result = -9;
  uint64_t identity = 0, received = 0, sent = 0;
  std::string name;
};

// The "sample" lines a helper run printed, in order.
std::vector<Sample> samples(const vn_test::ChildResult& r) {
  std::vector<Sample> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    Sample s;
    std::istringstream in(line);
    in >> s.result >> s.identity >> s.received >> s.sent;
    std::getline(in >> std::ws, s.name);
    out.push_back(s);
  }
  return out;
}

class InterfaceNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = net.setup();
    if (why == "needs root" || why.find("not installed") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
  }

  std::vector<Sample> run_in(const std::string& ns, std::vector<std::string> steps) {
    steps.insert(steps.begin(), helper);
    vn_test::ChildResult r = net.exec_in(ns, steps);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return samples(r);
  }

  vn_test::VethPair net;
  const std::string helper = vn_test::helper_path("interface_sample");
};

}  // namespace

TEST_F(InterfaceNamespaces, CountersRiseWithTrafficOnTheRouteInterface) {
  auto s = run_in(net.a, {"sample", "send", "192.0.2.2", "100", "sample"});
  ASSERT_EQ(s.size(), 2u);
  // veth has no parent device: it is chosen through the route alone.
  EXPECT_EQ(s[0].result, 1);
  EXPECT_EQ(s[0].name, net.a_dev);
  EXPECT_EQ(s[0].identity >> 48, uint64_t{ARPHRD_ETHER});
  EXPECT_EQ(s[1].identity, s[0].identity);
  EXPECT_EQ(s[1].name, s[0].name);
  EXPECT_GE(s[1].sent - s[0].sent, 100000u);

  run_in(net.b, {"send", "192.0.2.1", "50"});
  auto after = run_in(net.a, {"sample"});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].identity, s[0].identity);
  EXPECT_GE(after[0].received - s[1].received, 50000u);
  EXPECT_GE(after[0].sent, s[1].sent);
}

TEST_F(InterfaceNamespaces, AliasIsTheName) {
  auto before = run_in(net.a, {"sample"});
  const std::string alias = "uplink to B \xc3\xbc";
  ASSERT_EQ(net.ip({"-n", net.a, "link", "set", "dev", net.a_dev, "alias", alias}), "");
  auto after = run_in(net.a, {"sample"});
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].result, 1);
  EXPECT_EQ(after[0].name, alias);
  EXPECT_EQ(after[0].identity, before[0].identity);
}

TEST_F(InterfaceNamespaces, NoRouteAndNoHardwareGivesNothing) {
  ASSERT_EQ(net.ip({"-n", net.a, "route", "del", "default"}), "");
  auto s = run_in(net.a, {"sample"});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].result, 0);
  EXPECT_EQ(s[0].name, "");
}

// Where the sample lands when the default route's link goes, as a cable
// pulled or a network left makes it go, or when only IPv6 has a route.  A
// holds the first pair's link (@a, carrying the IPv4 default route) and the
// second pair's (@c), both up, before the case's ip steps run there.
TEST(InterfaceRoutes, TheSampleFollowsTheRouteAsLinksGo) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> steps;  // ip arguments, run in A
    int64_t result;
    std::string chosen;  // "@a", "@c" or "" for none
  } cases[] = {
      {"the route's link down beside another link up", {{"link", "set", "@a", "down"}}, 0, ""},
      {"the route's link down beside another with a default route of its own",
       {{"route", "add", "default", "via", "198.51.100.2", "metric", "200"}, {"link", "set", "@a", "down"}},
       1,
       "@c"},
      {"an IPv6 default route alone",
       {{"route", "del", "default"},
        {"addr", "add", "2001:db8::1/64", "dev", "@a", "nodad"},
        {"-6", "route", "add", "default", "via", "2001:db8::2", "dev", "@a"}},
       1,
       "@a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vn_test::VethPair net;
    std::string why = net.setup();
    if (why == "needs root" || why.find("not installed") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    ASSERT_EQ(net.add_second_pair(), "");
    const auto link = [&](const std::string& word) {
      return word == "@a" ? net.a_dev : word == "@c" ? net.c_dev : word;
    };
    for (std::vector<std::string> step : c.steps) {
      for (std::string& word : step) word = link(word);
      step.insert(step.begin(), {"-n", net.a});
      ASSERT_EQ(net.ip(step), "");
    }
    vn_test::ChildResult r = net.exec_in(net.a, {vn_test::helper_path("interface_sample"), "sample"});
    ASSERT_EQ(r.exit_code, 0) << "signal " << r.signal << ": " << r.err;
    auto s = samples(r);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].result, c.result);
    EXPECT_EQ(s[0].name, link(c.chosen));
  }
}

// A namespace with nothing but loopback, as a container without a network
// has: no route, and nothing that qualifies.
TEST(InterfaceRoutes, LoopbackAloneGivesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string unshare = vn_test::find_program("unshare");
  std::string ip = vn_test::find_program("ip");
  if (unshare.empty() || ip.empty()) GTEST_SKIP() << "unshare (util-linux) or ip (iproute2) is not installed";
  vn_test::ChildResult r = vn_test::run_child({unshare, "-n", "--", vn_test::helper_path("interface_sample"), "sample",
                                               "sh", ip + " link set lo up", "sample"});
  ASSERT_EQ(r.exit_code, 0) << "signal " << r.signal << ": " << r.err;
  auto s = samples(r);
  ASSERT_EQ(s.size(), 2u);
  for (const Sample& one : s) {
    EXPECT_EQ(one.result, 0);
    EXPECT_EQ(one.name, "");
  }
}

// A tunnel reports its state as unknown; with carrier and the default route
// it is the interface, as a VPN's is.
TEST(InterfaceTunnel, TunnelCarryingTheDefaultRouteIsChosen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string unshare = vn_test::find_program("unshare");
  std::string ip = vn_test::find_program("ip");
  if (unshare.empty() || ip.empty()) GTEST_SKIP() << "unshare (util-linux) or ip (iproute2) is not installed";
  const std::string dev = "vnt" + std::to_string(getpid());
  vn_test::ChildResult r =
      vn_test::run_child({unshare, "-n", "--", vn_test::helper_path("interface_sample"), "tun", dev, "sh",
                          ip + " link set " + dev + " up && " + ip + " route add default dev " + dev, "sample"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto s = samples(r);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].result, 1);
  EXPECT_EQ(s[0].name, dev);
  EXPECT_EQ(s[0].identity >> 48, uint64_t{ARPHRD_NONE});
}
