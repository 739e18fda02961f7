// Reactor figures beside plain C programs doing the same with epoll and
// threads (bench/anchors/epoll_anchor.c), each run a process of its own,
// ours taking turns with the anchor's (bench/turns.h):
//   the ping-pong round trip of two tasks over a socket pair on one worker,
//   the best of three runs in a process on both sides;
//   echo over loopback TCP, 100 connections of 4 KiB messages, at 1 and 8
//   workers (and threads), both ends of a connection on one worker as on
//   one thread of the anchor, in two forms: tasks that wait and then read
//   (the reactor's own wait), and tasks that use the public
//   vn_net_recv_ready / vn_net_send_ready calls (a try, then a wait only
//   when it would block; a receive whose tries lately would have blocked
//   waits first); the anchor in its plain best form, edge- and
//   level-triggered, the faster of the two in each turn;
//   system calls per echo round trip, counted by the kernel (perf stat, when
//   perf is present) over two runs of different length, so that setting up
//   cancels out, for ours and the anchor's alike;
// then the ping-pong while 0, 1,000 or 10,000 other sockets sit parked.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "anchor.h"
#include "turns.h"
#include "core/scheduler.h"
#include "vnrt/net.h"

#ifndef VN_EPOLL_ANCHOR
#define VN_EPOLL_ANCHOR ""
#endif

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kConnections = 100;
constexpr int kMessage = 4096;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

int64_t wait_read(int fd) {
  int64_t s = fd, r = 0;
  return vn_reactor_wait_sockets(&s, 1, VN_WAIT_READ, -1, &r);
}

// Closes a socket as the socket layer does: the reactor hears of it first.
void close_socket(int fd) {
  vn_reactor_socket_closing(fd);
  close(fd);
}

// ---- Ping-pong ----

struct ping_pong {
  int a, b;
  int64_t rounds;
};

int64_t VN_CALLBACK pinger(void* arg) {
  auto* p = static_cast<ping_pong*>(arg);
  char c = 'x';
  for (int64_t i = 0; i < p->rounds; i++) {
    if (write(p->a, &c, 1) != 1 || wait_read(p->a) != 1 || read(p->a, &c, 1) != 1) return -1;
  }
  return 0;
}

int64_t VN_CALLBACK ponger(void* arg) {
  auto* p = static_cast<ping_pong*>(arg);
  char c;
  for (int64_t i = 0; i < p->rounds; i++) {
    if (wait_read(p->b) != 1 || read(p->b, &c, 1) != 1 || write(p->b, &c, 1) != 1) return -1;
  }
  return 0;
}

// Microseconds per round trip, best of three.
double ping_pong_us(int64_t rounds) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  ping_pong pp{sv[0], sv[1], rounds};
  double best = 1e9;
  for (int run = 0; run < 3; run++) {
    auto start = clock_type::now();
    vn_task* b = vn_async_spawn1(ponger, &pp);
    vn_task* a = vn_async_spawn1(pinger, &pp);
    if (vn_async_await(a) != 0 || vn_async_await(b) != 0) return -1;
    best = std::min(best, seconds_since(start) / static_cast<double>(rounds) * 1e6);
  }
  close_socket(sv[0]);
  close_socket(sv[1]);
  return best;
}

// ---- Echo ----

int64_t VN_CALLBACK echo_server(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  char buf[kMessage];
  for (;;) {
    if (wait_read(fd) != 1) return -1;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(fd, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) return -1;
      off += w;
    }
  }
}

enum class echo_form { wait_then_read, ready_calls };

// One connection: its sending end (client) and its echoing end (server).
struct connection {
  int client, server;
  int64_t rounds;
  echo_form form;
};

int64_t echo_client(const connection* c) {
  char msg[kMessage] = {};
  char buf[kMessage];
  for (int64_t i = 0; i < c->rounds; i++) {
    if (write(c->client, msg, sizeof msg) != kMessage) return -1;
    for (size_t got = 0; got < sizeof msg;) {
      if (wait_read(c->client) != 1) return -1;
      ssize_t n = read(c->client, buf, sizeof buf);
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
  }
  return 0;
}

// The same two ends through the public calls: a receive tries first and
// waits only when the socket would block, or, once its tries have lately
// found nothing, waits first.
int64_t VN_CALLBACK ready_echo_server(void* arg) {
  int64_t fd = reinterpret_cast<intptr_t>(arg);
  char buf[kMessage];
  for (;;) {
    int64_t n = vn_net_recv_ready(fd, buf, sizeof buf, -1);
    if (n <= 0) return n == 0 ? 0 : -1;
    for (int64_t off = 0; off < n;) {
      int64_t w = vn_net_send_ready(fd, buf + off, n - off, -1);
      if (w <= 0) return -1;
      off += w;
    }
  }
}

int64_t ready_echo_client(const connection* c) {
  char msg[kMessage] = {};
  char buf[kMessage];
  for (int64_t i = 0; i < c->rounds; i++) {
    for (int64_t off = 0; off < kMessage;) {
      int64_t w = vn_net_send_ready(c->client, msg + off, kMessage - off, -1);
      if (w <= 0) return -1;
      off += w;
    }
    for (int64_t got = 0; got < kMessage;) {
      int64_t n = vn_net_recv_ready(c->client, buf, sizeof buf, -1);
      if (n <= 0) return -1;
      got += n;
    }
  }
  return 0;
}

// A connection's task: it spawns the echoing end, which its worker starts
// next (a task spawned in a task goes to its spawner's worker), and drives
// the sending end itself.  So both ends share a worker as they share a
// thread in the anchor, and the data between them wakes no other worker.
int64_t VN_CALLBACK echo_connection(void* arg) {
  auto* c = static_cast<connection*>(arg);
  const bool ready = c->form == echo_form::ready_calls;
  vn_task* server = vn_async_spawn1(ready ? ready_echo_server : echo_server,
                                    reinterpret_cast<void*>(static_cast<intptr_t>(c->server)));
  if (server == nullptr) return -1;
  int64_t rc = ready ? ready_echo_client(c) : echo_client(c);
  shutdown(c->client, SHUT_WR);  // the echoing end sees the end and returns
  int64_t served = vn_async_await(server);
  return rc != 0 ? rc : served;
}

// Megabytes per second moved (both directions) by `rounds` round trips on
// every connection.
double echo_mb_s(int64_t rounds, echo_form form = echo_form::wait_then_read) {
  const bool ready = form == echo_form::ready_calls;
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(l, kConnections);
  getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<connection> conns;
  for (int i = 0; i < kConnections; i++) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int s = accept(l, nullptr, nullptr);
    int one = 1;  // as the anchor does: no waiting for acknowledgements of partial echoes
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (ready) {  // the public calls never block in the kernel, but sockets from vn_net_ are non-blocking too
      fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    }
    conns.push_back({c, s, rounds, form});
  }
  auto start = clock_type::now();
  std::vector<vn_task*> ts;
  for (connection& c : conns) ts.push_back(vn_async_spawn1(echo_connection, &c));
  int64_t failed = 0;
  for (vn_task* t : ts) failed += t == nullptr || vn_async_await(t) != 0;
  const double mb_s = static_cast<double>(kConnections * rounds * kMessage * 2) / seconds_since(start) / 1e6;
  for (const connection& c : conns) {
    close_socket(c.client);
    close_socket(c.server);
  }
  close(l);
  return failed == 0 ? mb_s : -1;
}

// ---- Tables ----

vn_bench::child_run in_child(int64_t workers, const std::function<double()>& fn) {
  return vn_bench::run_forked({"VN_ASYNC_THREADS=" + std::to_string(workers)}, [&] {
    printf("%.4f\n", fn());
    fflush(stdout);
    vn_async_shutdown();
  });
}

void ping_pong_table() {
  constexpr int kRuns = 5;
  vn_bench::turns one, two;
  std::string how;
  for (int run = 0; run < kRuns; run++) {
    vn_bench::child_run ours = in_child(1, [] { return ping_pong_us(20000); });
    vn_bench::child_run c1 = vn_bench::run_program(VN_EPOLL_ANCHOR, {"pingpong", "20000"}, {});
    vn_bench::child_run c2 = vn_bench::run_program(VN_EPOLL_ANCHOR, {"pingpong2", "20000"}, {});
    one.add(ours.ok ? ours.value : -1, c1.ok ? c1.value : -1);
    two.add(ours.ok ? ours.value : -1, c2.ok ? c2.value : -1);
  }
  printf("ping-pong round trip over a socket pair, microseconds, each the best of 3 runs in one process;\n"
         "%d processes of each taking turns, medians (load %.1f-%.1f)\n",
         kRuns, one.load_min(), one.load_max());
  printf("  two tasks on one worker   vnrt %7.2f  |  C, one thread %7.2f, two threads %7.2f  |  %.2fx one thread's time\n",
         one.ours_median(), one.anchor_median(), two.anchor_median(), one.ratio());
}

// The anchor's echo in one form (trigger "et" or "lt") at n threads.
vn_bench::child_run anchor_echo(const char* trigger, int64_t n, int64_t rounds) {
  return vn_bench::run_program(VN_EPOLL_ANCHOR,
                               {"echo", trigger, std::to_string(n), std::to_string(kConnections),
                                std::to_string(rounds), std::to_string(kMessage)},
                               {});
}

void echo_table() {
  constexpr int kRuns = 5;
  printf("echo over loopback TCP, %d connections of %d-byte messages, MB/s; each run a process of its own, ours\n"
         "taking turns with the C epoll server in both its forms (edge- and level-triggered, reads until short or\n"
         "EAGAIN, echo written at once), the faster of the two in each turn its figure; medians of %d turns and\n"
         "the medians of the per-turn ratios\n",
         kConnections, kMessage, kRuns);
  for (int64_t n : {1, 8}) {
    vn_bench::turns waits, readies;
    std::vector<double> et, lt;
    std::string how;
    for (int run = 0; run < kRuns; run++) {
      vn_bench::child_run w = in_child(n, [] { return echo_mb_s(400); });
      vn_bench::child_run e = anchor_echo("et", n, 400);
      vn_bench::child_run r = in_child(n, [] { return echo_mb_s(400, echo_form::ready_calls); });
      vn_bench::child_run l = anchor_echo("lt", n, 400);
      const double ev = e.ok ? e.value : -1, lv = l.ok ? l.value : -1, c = std::max(ev, lv);
      if (ev > 0) et.push_back(ev);
      if (lv > 0) lt.push_back(lv);
      if (how.empty() && e.ok) how = e.out.substr(e.out.find('(') == std::string::npos ? 0 : e.out.find('('));
      waits.add(w.ok ? w.value : -1, c);
      readies.add(r.ok ? r.value : -1, c);
    }
    printf("  %lld worker(s) / thread(s), load %.1f-%.1f:  vnrt wait+read %7.1f (%.2fx)  |  vnrt _ready calls %7.1f "
           "(%.2fx)  |  C epoll edge %7.1f, level %7.1f\n",
           static_cast<long long>(n), waits.load_min(), waits.load_max(), waits.ours_median(), waits.ratio(),
           readies.ours_median(), readies.ratio(), vn_bench::median(et), vn_bench::median(lt));
  }
}

// System calls made by a command, counted by the kernel; -1 without perf.
double count_syscalls(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> args{"stat", "-x,", "-e", "raw_syscalls:sys_enter", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  // perf writes its count on standard error: send it to standard output.
  vn_bench::child_run r = vn_bench::run_forked(env, [&] {
    dup2(1, 2);
    std::vector<char*> a{const_cast<char*>("perf")};
    for (std::string& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    execvp("perf", a.data());
    _exit(127);
  });
  if (!r.ok) return -1;
  // The count is the first field of the line naming the event.
  size_t at = r.out.find("raw_syscalls:sys_enter");
  if (at == std::string::npos) return -1;
  size_t line = r.out.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  return strtod(r.out.c_str() + line, nullptr);
}

void syscall_table(const std::string& self) {
  printf("system calls per echo round trip (client and server ends together), counted by perf\n");
  const int64_t trips = int64_t{kConnections} * 200;
  for (int64_t n : {1, 8}) {
    std::string w = std::to_string(n);
    auto per_trip = [&](const char* form) {
      return (count_syscalls({self, form, "400"}, {"VN_ASYNC_THREADS=" + w}) -
              count_syscalls({self, form, "200"}, {"VN_ASYNC_THREADS=" + w})) /
             static_cast<double>(trips);
    };
    auto anchor_trip = [&](const char* trigger) {
      std::string anchor = VN_EPOLL_ANCHOR;
      if (anchor.empty()) return -1.0;
      auto args = [&](const char* rounds) {
        return std::vector<std::string>{anchor, "echo", trigger, w, std::to_string(kConnections), rounds, "4096"};
      };
      return (count_syscalls(args("400"), {}) - count_syscalls(args("200"), {})) / static_cast<double>(trips);
    };
    double ours = per_trip("--echo"), ready = per_trip("--echo-ready");
    if (ours < 0) {
      printf("  (perf is not available)\n");
      return;
    }
    printf("  %lld worker(s) / thread(s):  vnrt wait+read %5.2f  |  vnrt _ready calls %5.2f  |  C epoll edge %5.2f, "
           "level %5.2f\n",
           static_cast<long long>(n), ours, ready, anchor_trip("et"), anchor_trip("lt"));
  }
}

// ---- Ping-pong beside parked sockets (Google Benchmark) ----

struct idle_sockets {
  std::vector<int64_t> socks;
  std::vector<int64_t> results;
};

int64_t VN_CALLBACK idle_waiter(void* arg) {
  auto* idle = static_cast<idle_sockets*>(arg);
  return vn_reactor_wait_sockets(idle->socks.data(), idle->socks.size(), VN_WAIT_READ, -1, idle->results.data());
}

void BM_PingPongBesideParkedSockets(benchmark::State& state) {
  const int64_t idle_count = state.range(0);
  idle_sockets idle;
  for (int64_t i = 0; i < idle_count; i++) {
    // An unbound datagram socket never becomes readable: idle for good.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      state.SkipWithError("socket failed (descriptor limit?)");
      for (int64_t f : idle.socks) close(static_cast<int>(f));
      return;
    }
    idle.socks.push_back(fd);
  }
  idle.results.resize(idle.socks.size());
  vn_task* parked = idle_count > 0 ? vn_async_spawn1(idle_waiter, &idle) : nullptr;
  while (parked != nullptr && !vn_reactor_parked(parked)) vn_sleep_ms(1);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  ping_pong pp{sv[0], sv[1], 2000};
  for (auto _ : state) {
    vn_task* b = vn_async_spawn1(ponger, &pp);
    vn_task* a = vn_async_spawn1(pinger, &pp);
    vn_async_await(a);
    vn_async_await(b);
  }
  state.SetItemsProcessed(state.iterations() * pp.rounds);
  state.counters["round_trip_us"] = benchmark::Counter(static_cast<double>(state.iterations() * pp.rounds),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (parked != nullptr) {
    vn_async_cancel(parked);
    vn_async_await(parked);
  }
  close_socket(sv[0]);
  close_socket(sv[1]);
  for (int64_t fd : idle.socks) close_socket(static_cast<int>(fd));
}
BENCHMARK(BM_PingPongBesideParkedSockets)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (argc == 3 && (std::string(argv[1]) == "--echo" || std::string(argv[1]) == "--echo-ready")) {
    // A run to count the system calls of (see syscall_table); prints its
    // megabytes per second.
    double mb = echo_mb_s(atoll(argv[2]),
                          std::string(argv[1]) == "--echo" ? echo_form::wait_then_read : echo_form::ready_calls);
    printf("%.1f\n", mb);
    vn_async_shutdown();
    return mb > 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (std::string(VN_EPOLL_ANCHOR).empty()) printf("(C anchors not built)\n");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  ping_pong_table();
  echo_table();
  syscall_table(self);
  fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vn_async_shutdown();
  return 0;
}
