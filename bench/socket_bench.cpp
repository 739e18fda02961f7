// Socket figures beside outside programs, each run a process of its own,
// taking turns (bench/turns.h):
//   one loopback TCP stream through vn_net_send and vn_net_recv (64 KiB
//   writes, 4 GiB) beside iperf3 with the same write size and amount;
//   a 100-connection echo of 16 KiB messages, a task per connection with
//   the _ready calls, beside a libuv echo server in its plain best form
//   (bench/anchors/uv_echo.c), both under the same client
//   (bench/anchors/echo_client.c): throughput and the 99th percentile
//   round trip.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "anchor.h"
#include "turns.h"
#include "net/net.h"
#include "vnrt/core.h"

#ifndef VN_ECHO_CLIENT
#define VN_ECHO_CLIENT ""
#endif
#ifndef VN_UV_ECHO
#define VN_UV_ECHO ""
#endif

namespace {

constexpr int64_t kWrite = 64 * 1024;
constexpr int64_t kStreamBytes = int64_t{4} << 30;
constexpr int kConnections = 100;
constexpr int kMessage = 16 * 1024;
constexpr int kRounds = 600;

int64_t port_of(int64_t s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// ---- One stream ----

// Gbit/s of one stream from a sending thread to this one.
double stream_gbit_s() {
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 1);
  int64_t c = vn_net_tcp_connect("127.0.0.1", port_of(l), -1);
  int64_t s = vn_net_accept(l);
  if (l < 0 || c < 0 || s < 0) return -1;
  auto start = std::chrono::steady_clock::now();
  std::thread sender([c] {
    std::vector<char> buf(kWrite, 'x');
    for (int64_t sent = 0; sent < kStreamBytes;) {
      int64_t n = vn_net_send(c, buf.data(), std::min(kWrite, kStreamBytes - sent));
      if (n <= 0) return;
      sent += n;
    }
  });
  std::vector<char> buf(kWrite);
  int64_t got = 0;
  while (got < kStreamBytes) {
    int64_t n = vn_net_recv(s, buf.data(), kWrite);
    if (n <= 0) break;
    got += n;
  }
  sender.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int64_t x : {c, s, l}) vn_net_close(x);
  return got == kStreamBytes ? static_cast<double>(got) * 8 / secs / 1e9 : -1;
}

// A program started in the background; its first output line is read.
struct background {
  pid_t pid = -1;
  std::string first_line;
};

background start_background(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(p[1]);
  background b;
  b.pid = pid;
  char ch;
  while (read(p[0], &ch, 1) == 1 && ch != '\n') b.first_line += ch;
  close(p[0]);
  return b;
}

void stop_background(background& b) {
  if (b.pid <= 0) return;
  kill(b.pid, SIGTERM);
  waitpid(b.pid, nullptr, 0);
}

// iperf3's receiver figure, same write size and amount; *how: its version
// and settings.
double iperf3_gbit_s(std::string* how) {
  const std::string port = "5291";
  background server = start_background({"iperf3", "-s", "-1", "-p", port, "--forceflush"});
  if (server.pid <= 0) return -1;
  // The server prints its banner once it listens.
  vn_bench::child_run r =
      vn_bench::run_program("/usr/bin/iperf3", {"-c", "127.0.0.1", "-p", port, "-n", "4G", "-l", "64K", "-J"}, {});
  stop_background(server);
  size_t at = r.out.find("\"sum_received\"");
  if (!r.ok || at == std::string::npos) return -1;
  size_t v = r.out.find("\"version\"");
  if (v != std::string::npos) {
    size_t q = r.out.find('"', r.out.find(':', v) + 1);
    *how = r.out.substr(q + 1, r.out.find('"', q + 1) - q - 1) + ", one stream, -l 64K -n 4G";
  }
  at = r.out.find("\"bits_per_second\"", at);
  if (at == std::string::npos) return -1;
  return strtod(r.out.c_str() + r.out.find(':', at) + 1, nullptr) / 1e9;
}

// ---- Echo ----

int64_t VN_CALLBACK echo_connection(void* arg) {
  int64_t s = reinterpret_cast<int64_t>(arg);
  std::vector<char> buf(kMessage);
  for (;;) {
    int64_t n = vn_net_recv_ready(s, buf.data(), kMessage, -1);
    if (n <= 0) break;
    for (int64_t off = 0; off < n;) {
      int64_t w = vn_net_send_ready(s, buf.data() + off, n - off, -1);
      if (w <= 0) return -1;
      off += w;
    }
  }
  vn_net_close(s);
  return 0;
}

struct echo_figures {
  double mb_s = -1, p99_us = -1;
};

echo_figures run_client(int64_t port) {
  vn_bench::child_run r = vn_bench::run_program(
      VN_ECHO_CLIENT,
      {std::to_string(port), std::to_string(kConnections), std::to_string(kRounds), std::to_string(kMessage)}, {});
  echo_figures f;
  if (r.ok) sscanf(r.out.c_str(), "%lf %lf", &f.mb_s, &f.p99_us);
  return f;
}

// Our server in this process: an accepting thread hands each connection
// to a task of its own.
echo_figures vnrt_echo() {
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 1024);
  if (l < 0) return {};
  std::vector<vn_task*> tasks;
  std::thread acceptor([&] {
    for (int i = 0; i < kConnections; i++) {
      int64_t s = vn_net_accept(l);
      if (s < 0) return;
      vn_net_set_nodelay(s, 1);
      vn_net_set_blocking(s, 0);
      tasks.push_back(vn_async_spawn1(echo_connection, reinterpret_cast<void*>(s)));
    }
  });
  echo_figures f = run_client(port_of(l));
  acceptor.join();
  for (vn_task* t : tasks) vn_async_await(t);
  vn_net_close(l);
  return f;
}

// *how: the server's version and settings, from its first line.
echo_figures uv_echo(std::string* how) {
  background server = start_background({VN_UV_ECHO});
  if (server.pid <= 0 || server.first_line.empty()) return {};
  size_t sp = server.first_line.find(' ');
  if (sp != std::string::npos) *how = server.first_line.substr(sp + 1);
  echo_figures f = run_client(atoll(server.first_line.c_str()));
  stop_background(server);
  return f;
}

echo_figures vnrt_echo_in_child(int workers) {
  // In a child each: the worker count is read once per process.
  vn_bench::child_run r = vn_bench::run_forked({"VN_ASYNC_THREADS=" + std::to_string(workers)}, [] {
    echo_figures v = vnrt_echo();
    printf("%.1f %.1f\n", v.mb_s, v.p99_us);
    vn_async_shutdown();
  });
  echo_figures v;
  if (r.ok) sscanf(r.out.c_str(), "%lf %lf", &v.mb_s, &v.p99_us);
  return v;
}

constexpr int kTurns = 3;

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  // Ours in this process (the runtime's first use), iperf3 in its own;
  // taking turns.
  vn_bench::turns stream;
  std::string iperf_how;
  for (int run = 0; run < kTurns; run++) {
    vn_bench::child_run ours = vn_bench::run_forked({}, [] { printf("%.4f\n", stream_gbit_s()); });
    stream.add(ours.ok ? ours.value : -1, iperf3_gbit_s(&iperf_how));
  }
  printf("one loopback TCP stream, 64 KiB writes, 4 GiB, Gbit/s; %d runs taking turns, medians (load %.1f-%.1f)\n",
         kTurns, stream.load_min(), stream.load_max());
  printf("  vn_net_send/recv %6.2f  |  iperf3 %6.2f (%s)  |  %.2fx\n", stream.ours_median(), stream.anchor_median(),
         iperf_how.c_str(), stream.ratio());

  vn_bench::turns mb[2], p99[2];
  std::string uv_how;
  for (int run = 0; run < kTurns; run++) {
    echo_figures u = uv_echo(&uv_how);
    for (int i = 0; i < 2; i++) {
      echo_figures v = vnrt_echo_in_child(i == 0 ? 1 : 8);
      mb[i].add(v.mb_s, u.mb_s);
      p99[i].add(v.p99_us, u.p99_us);
    }
  }
  printf("echo, %d connections of %d-byte messages, %d rounds each, one epoll client (bench/anchors/echo_client.c);\n"
         "%d runs taking turns, medians and medians of the per-run ratios (load %.1f-%.1f)\n",
         kConnections, kMessage, kRounds, kTurns, mb[0].load_min(), mb[1].load_max());
  printf("  libuv                      %8.1f MB/s  p99 %8.1f us  (%s)\n", mb[0].anchor_median(), p99[0].anchor_median(),
         uv_how.c_str());
  for (int i = 0; i < 2; i++)
    printf("  vnrt, %d worker(s)          %8.1f MB/s  p99 %8.1f us  |  %.2fx throughput, %.2fx p99\n", i == 0 ? 1 : 8,
           mb[i].ours_median(), p99[i].ours_median(), mb[i].ratio(), p99[i].ratio());
  return 0;
}
