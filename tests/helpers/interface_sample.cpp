// Runs the steps named on its command line, in order, in whatever network
// namespace it was started in:
//   sample             one sample: "result identity received sent name",
//                      on a stack left dirty by an earlier call
//   send ADDR COUNT    COUNT UDP datagrams of 1000 bytes to ADDR, port 9
//   tun NAME           opens tun device NAME and holds it (carrier up)
//   sh COMMAND         runs COMMAND with /bin/sh; a failure ends the run
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vnrt.h"

namespace {

// Leaves a pattern where the next call's locals will lie, as a program's
// earlier calls leave theirs: a local the sample forgot to set holds it
// instead of the zero a fresh stack would give.
__attribute__((noinline)) void scribble() {
  volatile unsigned char used[64 * 1024];
  for (auto& b : used) b = 0xA5;
}

void sample() {
  scribble();
  vn_net_interface_stats s = {0, 0, 0};
  char name[800];
  int64_t r = vn_net_interface_sample(&s, name, sizeof name);
  std::printf("%lld %llu %llu %llu %s\n", static_cast<long long>(r), static_cast<unsigned long long>(s.identity),
              static_cast<unsigned long long>(s.received_octets), static_cast<unsigned long long>(s.sent_octets),
              r == 1 ? name : "");
  std::fflush(stdout);
}

bool send(const char* addr, int count) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  if (inet_pton(AF_INET, addr, &to.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  char payload[1000];
  std::memset(payload, 'v', sizeof payload);
  bool ok = true;
  for (int i = 0; i < count && ok; i++)
    ok = sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof payload;
  close(fd);
  return ok;
}

// The descriptor stays open until the program ends: the device keeps its
// carrier as long as someone holds it.
bool tun(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  return ioctl(fd, TUNSETIFF, &req) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Binds the export before the first sample: the dynamic linker's
  // first-call resolution runs where the sample's locals then lie and would
  // leave its own values there instead of the scribble's.
  vn_net_interface_sample(nullptr, nullptr, 0);
  for (int i = 1; i < argc; i++) {
    std::string op = argv[i];
    bool ok = true;
    if (op == "sample") {
      sample();
    } else if (op == "send" && i + 2 < argc) {
      ok = send(argv[i + 1], std::atoi(argv[i + 2]));
      i += 2;
    } else if (op == "tun" && i + 1 < argc) {
      ok = tun(argv[++i]);
    } else if (op == "sh" && i + 1 < argc) {
      ok = std::system(argv[++i]) == 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "step %d (%s) failed\n", i, op.c_str());
      return 1;
    }
  }
  return 0;
}
