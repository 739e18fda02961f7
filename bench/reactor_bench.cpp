// Reactor figures: a ping-pong between two tasks over a socketpair while
// 0, 1,000 or 10,000 other sockets sit parked, and echo throughput over
// loopback TCP with 100 connections.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "core/scheduler.h"

namespace {

int64_t wait_read(int fd) {
  int64_t s = fd, r = 0;
  return vn_reactor_wait_sockets(&s, 1, VN_WAIT_READ, -1, &r);
}

struct PingPong {
  int a, b;
  int64_t rounds;
};

int64_t VN_CALLBACK pinger(void* arg) {
  auto* p = static_cast<PingPong*>(arg);
  char c = 'x';
  for (int64_t i = 0; i < p->rounds; i++) {
    if (write(p->a, &c, 1) != 1 || wait_read(p->a) != 1 || read(p->a, &c, 1) != 1) return -1;
  }
  return 0;
}

int64_t VN_CALLBACK ponger(void* arg) {
  auto* p = static_cast<PingPong*>(arg);
  char c;
  for (int64_t i = 0; i < p->rounds; i++) {
    if (wait_read(p->b) != 1 || read(p->b, &c, 1) != 1 || write(p->b, &c, 1) != 1) return -1;
  }
  return 0;
}

struct Idle {
  std::vector<int64_t> socks;
  std::vector<int64_t> results;
};

int64_t VN_CALLBACK idle_waiter(void* arg) {
  auto* idle = static_cast<Idle*>(arg);
  return vn_reactor_wait_sockets(idle->socks.data(), idle->socks.size(), VN_WAIT_READ, -1, idle->results.data());
}

void BM_PingPong(benchmark::State& state) {
  const int64_t idle_count = state.range(0);
  std::vector<int> fds;
  Idle idle;
  for (int64_t i = 0; i < idle_count; i++) {
    // An unbound datagram socket never becomes readable: idle for good.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      state.SkipWithError("socket failed (descriptor limit?)");
      for (int f : fds) close(f);
      return;
    }
    fds.push_back(fd);
    idle.socks.push_back(fd);
  }
  idle.results.resize(idle.socks.size());
  vn_task* parked = idle_count > 0 ? vn_async_spawn1(idle_waiter, &idle) : nullptr;
  vn_sleep_ms(100);  // let the idle sockets settle on the reactor
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  PingPong pp{sv[0], sv[1], 2000};
  for (auto _ : state) {
    vn_task* b = vn_async_spawn1(ponger, &pp);
    vn_task* a = vn_async_spawn1(pinger, &pp);
    vn_async_await(a);
    vn_async_await(b);
  }
  state.SetItemsProcessed(state.iterations() * pp.rounds);
  state.counters["round_trip_us"] =
      benchmark::Counter(static_cast<double>(state.iterations() * pp.rounds),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (parked != nullptr) {
    vn_async_cancel(parked);
    vn_async_await(parked);
  }
  close(sv[0]);
  close(sv[1]);
  for (int fd : fds) close(fd);
}
BENCHMARK(BM_PingPong)->Arg(0)->Arg(1000)->Arg(10000)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

constexpr int kConnections = 100;
constexpr int kMessage = 4096;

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

struct Client {
  int fd;
  int64_t rounds;
};

int64_t VN_CALLBACK echo_client(void* arg) {
  auto* c = static_cast<Client*>(arg);
  char msg[kMessage] = {};
  char buf[kMessage];
  for (int64_t i = 0; i < c->rounds; i++) {
    if (write(c->fd, msg, sizeof msg) != kMessage) return -1;
    for (size_t got = 0; got < sizeof msg;) {
      if (wait_read(c->fd) != 1) return -1;
      ssize_t n = read(c->fd, buf, sizeof buf);
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
  }
  return 0;
}

void BM_EchoLoopbackTcp(benchmark::State& state) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(l, kConnections);
  getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> clients, servers;
  std::vector<vn_task*> server_tasks;
  for (int i = 0; i < kConnections; i++) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int s = accept(l, nullptr, nullptr);
    clients.push_back(c);
    servers.push_back(s);
    server_tasks.push_back(vn_async_spawn1(echo_server, reinterpret_cast<void*>(static_cast<intptr_t>(s))));
  }
  std::vector<Client> cs(kConnections);
  for (auto _ : state) {
    std::vector<vn_task*> ts;
    for (int i = 0; i < kConnections; i++) {
      cs[i] = {clients[i], 200};
      ts.push_back(vn_async_spawn1(echo_client, &cs[i]));
    }
    for (vn_task* t : ts) vn_async_await(t);
  }
  state.SetBytesProcessed(state.iterations() * kConnections * 200 * kMessage * 2);
  for (int c : clients) shutdown(c, SHUT_WR);  // servers see the end and return
  for (vn_task* t : server_tasks) vn_async_await(t);
  for (int c : clients) close(c);
  for (int s : servers) close(s);
  close(l);
}
BENCHMARK(BM_EchoLoopbackTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vn_async_shutdown();
  return 0;
}
