// Network namespaces for tests that need interfaces of their own: two
// namespaces joined by a veth pair, made with iproute2 and deleted again.
// Names carry the process id, so tests running side by side never meet.
// Needs root; traffic only ever goes between the two namespaces.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/vn_test.h"

namespace vn_test {

// Full path of a program in the usual system directories; empty when absent.
inline std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// A at 192.0.2.1/24 on veth `a_dev`, B at 192.0.2.2/24 on `b_dev`, with fixed
// hardware addresses and permanent neighbour entries so that the first
// datagram leaves at once instead of waiting for address resolution.
class VethPair {
 public:
  // Empty when it could be set up; otherwise why not.
  std::string setup() {
    if (geteuid() != 0) return "needs root";
    ip_ = find_program("ip");
    if (ip_.empty()) return "ip (iproute2) is not installed";
    std::string id = std::to_string(getpid());
    a = "vnA" + id;
    b = "vnB" + id;
    a_dev = "vna" + id;
    b_dev = "vnb" + id;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", a},
        {"netns", "add", b},
        {"-n", a, "link", "add", a_dev, "address", "02:00:00:00:00:01", "type", "veth", "peer", "name", b_dev, "netns",
         b, "address", "02:00:00:00:00:02"},
        {"-n", a, "addr", "add", "192.0.2.1/24", "dev", a_dev},
        {"-n", b, "addr", "add", "192.0.2.2/24", "dev", b_dev},
        {"-n", a, "link", "set", a_dev, "up"},
        {"-n", b, "link", "set", b_dev, "up"},
        {"-n", a, "neigh", "replace", "192.0.2.2", "lladdr", "02:00:00:00:00:02", "dev", a_dev, "nud", "permanent"},
        {"-n", b, "neigh", "replace", "192.0.2.1", "lladdr", "02:00:00:00:00:01", "dev", b_dev, "nud", "permanent"},
        {"-n", a, "route", "add", "default", "via", "192.0.2.2"},
    };
    made_ = true;  // whatever part was made goes in teardown
    for (const auto& s : steps) {
      std::string err = ip(s);
      if (!err.empty()) return err;
    }
    // The kernel reports the pair as up a moment after both ends are.
    if (!wait_up(a, a_dev) || !wait_up(b, b_dev)) return "the veth pair never came up";
    return "";
  }

  // A second pair beside the first: C at 198.51.100.1/24 on `c_dev` in A,
  // D at 198.51.100.2/24 on `d_dev` in B, both up.  Empty when it could be
  // set up; otherwise why not.
  std::string add_second_pair() {
    std::string id = std::to_string(getpid());
    c_dev = "vnc" + id;
    d_dev = "vnd" + id;
    const std::vector<std::vector<std::string>> steps = {
        {"-n", a, "link", "add", c_dev, "type", "veth", "peer", "name", d_dev, "netns", b},
        {"-n", a, "addr", "add", "198.51.100.1/24", "dev", c_dev},
        {"-n", b, "addr", "add", "198.51.100.2/24", "dev", d_dev},
        {"-n", a, "link", "set", c_dev, "up"},
        {"-n", b, "link", "set", d_dev, "up"},
    };
    for (const auto& s : steps) {
      std::string err = ip(s);
      if (!err.empty()) return err;
    }
    if (!wait_up(a, c_dev) || !wait_up(b, d_dev)) return "the second veth pair never came up";
    return "";
  }

  ~VethPair() {
    if (!made_) return;
    ip({"netns", "del", a});
    ip({"netns", "del", b});
  }

  // Runs ip with these arguments; empty on success, else its error text.
  std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), ip_);
    ChildResult r = run_child(args);
    return r.exit_code == 0 ? "" : "ip failed: " + r.err;
  }

  // Runs argv in namespace `ns`.
  ChildResult exec_in(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {ip_, "netns", "exec", ns});
    return run_child(argv);
  }

  std::string a, b, a_dev, b_dev;
  std::string c_dev, d_dev;  // the second pair's, once added

 private:
  bool wait_up(const std::string& ns, const std::string& dev) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      ChildResult r = run_child({ip_, "-n", ns, "-o", "link", "show", "dev", dev});
      if (r.out.find("state UP") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string ip_;
  bool made_ = false;
};

}  // namespace vn_test
