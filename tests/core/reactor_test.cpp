// vn-sanitize: address thread
// Parking task fibers on the reactor: socket readiness on real sockets,
// deadlines, closed sockets, sleeping, timed waits for tasks, cancellation
// and name lookups handed to the resolver threads.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler.h"
#include "support/in_task.h"
#include "platform/clock.h"
#include "support/vn_test.h"

namespace {

using vn_test::in_task;

// Closes a socket as the socket layer does: the reactor hears of it first.
void close_socket(int fd) {
  if (fd < 0) return;
  vn_reactor_socket_closing(fd);
  close(fd);
}

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~Pair() {
    close_socket(a);
    close_socket(b);
  }
};

// A connected loopback TCP pair: a is ours, b the peer.
struct TcpPair {
  int a = -1, b = -1;
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    b = accept(l, nullptr, nullptr);
    close(l);
  }
  ~TcpPair() {
    close_socket(a);
    close_socket(b);
  }
};

int64_t wait_one(int fd, uint64_t flags, int64_t timeout_ms, int64_t* result) {
  int64_t sock = fd;
  return vn_reactor_wait_sockets(&sock, 1, flags, timeout_ms, result);
}

// Waits for an event, not for time: until t's fiber is parked in a reactor
// wait that what the test does next can end.
void wait_parked(vn_task* t) {
  while (!vn_reactor_parked(t)) vnp_sleep_ms(1);
}

}  // namespace

TEST(Reactor, ReadinessOfRealSockets) {
  struct Case {
    const char* name;
    bool tcp;
    std::function<void(int peer)> provoke;
    uint64_t flags;
    int64_t must, must_not;  // bits that must and must not be set
  } cases[] = {
      {"data", false, [](int p) { (void)!write(p, "x", 1); }, VN_WAIT_READ, 1, 6},
      {"writable", false, [](int) {}, VN_WAIT_WRITE, 2, 5},
      {"data, both asked", false, [](int p) { (void)!write(p, "x", 1); }, VN_WAIT_READ | VN_WAIT_WRITE, 3, 4},
      {"peer closed, read", false, [](int p) { shutdown(p, SHUT_RDWR); }, VN_WAIT_READ, 1, 4},
      {"peer closed, write only", false, [](int p) { shutdown(p, SHUT_RDWR); }, VN_WAIT_WRITE, 4, 1},
      {"tcp data", true, [](int p) { (void)!send(p, "x", 1, 0); }, VN_WAIT_READ, 1, 6},
      {"tcp half close", true, [](int p) { shutdown(p, SHUT_WR); }, VN_WAIT_READ, 1, 4},
      {"tcp peer shut down", true, [](int p) { shutdown(p, SHUT_RDWR); }, VN_WAIT_READ, 1, 4},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair up;
    TcpPair tp;
    int ours = c.tcp ? tp.a : up.a, peer = c.tcp ? tp.b : up.b;
    c.provoke(peer);
    int64_t result = -7;
    int64_t n = in_task([&] { return wait_one(ours, c.flags, 5000, &result); });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(result & c.must, c.must) << result;
    EXPECT_EQ(result & c.must_not, 0) << result;
  }
}

TEST(Reactor, ResetConnectionReportsAnError) {
  TcpPair tp;
  linger lg{1, 0};
  setsockopt(tp.b, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(tp.b);  // sends a reset
  tp.b = -1;
  int64_t result = 0;
  EXPECT_EQ(in_task([&] { return wait_one(tp.a, VN_WAIT_READ, 5000, &result); }), 1);
  EXPECT_EQ(result, VN_READY_READ | VN_READY_ERROR);
}

TEST(Reactor, UrgentDataDoesNotPoisonTheSocket) {
  TcpPair tp;
  ASSERT_EQ(send(tp.b, "!", 1, MSG_OOB), 1);
  pollfd arrived{tp.a, POLLPRI, 0};
  ASSERT_EQ(poll(&arrived, 1, 30000), 1);
  int64_t result = 0;
  int64_t n = in_task([&] { return wait_one(tp.a, VN_WAIT_READ, 100, &result); });
  EXPECT_TRUE(n == 0 || (n == 1 && result == VN_READY_READ)) << n << " " << result;
  ASSERT_EQ(send(tp.b, "hello", 5, 0), 5);
  result = 0;
  EXPECT_EQ(in_task([&] { return wait_one(tp.a, VN_WAIT_READ, 5000, &result); }), 1);
  EXPECT_EQ(result, VN_READY_READ);
  char buf[16] = {};
  ASSERT_EQ(recv(tp.a, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");
  // Nothing left to read: the next wait runs into its deadline, no error.
  EXPECT_EQ(in_task([&] { return wait_one(tp.a, VN_WAIT_READ, 50, &result); }), 0);
  result = 0;
  EXPECT_EQ(in_task([&] { return wait_one(tp.a, VN_WAIT_WRITE, 5000, &result); }), 1);
  EXPECT_EQ(result, VN_READY_WRITE);
}

TEST(Reactor, SeveralSocketsAndPerSocketFlags) {
  Pair p1, p2, p3;
  (void)!write(p2.b, "x", 1);
  int64_t socks[3] = {p1.a, p2.a, p3.a};
  uint64_t flags[3] = {VN_WAIT_READ, VN_WAIT_READ, VN_WAIT_WRITE};
  int64_t results[3] = {-7, -7, -7};
  int64_t n = in_task([&] {
    vn_reactor_waiter w{};
    w.sockets = socks;
    w.socket_flags = flags;
    w.socket_results = results;
    w.socket_count = 3;
    w.deadline = -1;
    return vn_reactor_wait(&w);
  });
  EXPECT_EQ(n, 2);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], VN_READY_READ);
  EXPECT_EQ(results[2], VN_READY_WRITE);
}

TEST(Reactor, DeadlineGivesZeroAndInvalidSocketsGiveMinusOne) {
  Pair p;
  int64_t result = -7;
  int64_t start = vnp_tick_ms();
  EXPECT_EQ(in_task([&] { return wait_one(p.a, VN_WAIT_READ, 50, &result); }), 0);
  EXPECT_GE(vnp_tick_ms() - start, 50);
  int closed = dup(p.a);
  close(closed);
  for (int64_t bad : {int64_t{-1}, int64_t{closed}, int64_t{1} << 40}) {
    result = -7;
    EXPECT_EQ(in_task([&] {
                int64_t s = bad;
                return vn_reactor_wait_sockets(&s, 1, VN_WAIT_READ, 1000, &result);
              }), -1) << bad;
    EXPECT_EQ(result, -7);  // per-socket results untouched
  }
  EXPECT_EQ(wait_one(p.a, VN_WAIT_READ, 0, &result), -1) << "outside a task fiber";
}

TEST(Reactor, ADeadlineAlreadyPassedStillLooksAtTheSocketsOnce) {
  // A ready socket is reported even when the time is up before the wait
  // begins; only a socket that is not ready gives the deadline's 0.
  struct Case {
    const char* name;
    bool data;
    int64_t timeout_ms;
    int64_t n, result;
  } cases[] = {
      {"ready, timeout 0", true, 0, 1, VN_READY_READ},
      {"ready, deadline in the past", true, -2, 1, VN_READY_READ},
      {"not ready, timeout 0", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.data) {
      ASSERT_EQ(write(p.b, "x", 1), 1);
    }
    int64_t result = -7;
    int64_t n = in_task([&] {
      vn_reactor_waiter w{};
      int64_t s = p.a;
      w.sockets = &s;
      w.socket_count = 1;
      w.flags = VN_WAIT_READ;
      w.socket_results = &result;
      w.deadline = vnp_tick_ms() + c.timeout_ms;
      if (w.deadline < 0) w.deadline = 0;
      return vn_reactor_wait(&w);
    });
    EXPECT_EQ(n, c.n);
    if (c.n > 0) {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST(Reactor, ClosingAParkedSocketEndsItsWaitWithMinusOne) {
  Pair p;
  std::atomic<int64_t> result{-7};
  std::pair<int, std::atomic<int64_t>*> arg(p.a, &result);
  vn_task* t = vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
    auto* pr = static_cast<std::pair<int, std::atomic<int64_t>*>*>(a);
    int64_t r = -7;
    int64_t n = wait_one(pr->first, VN_WAIT_READ, -1, &r);
    pr->second->store(r);
    return n;
  }, &arg);
  wait_parked(t);
  vn_reactor_socket_closing(p.a);
  close(p.a);
  p.a = -1;
  EXPECT_EQ(vn_async_await(t), -1);
  EXPECT_EQ(result.load(), -7);
}

TEST(Reactor, AClosingRightAfterACancelLeavesTheReactorNoStaleWaiter) {
  // The cancel asks the reactor to judge the waiter again; the close ends
  // the wait before it does.  The waiter lives in a scope of the task that
  // has ended when the reactor next runs (AddressSanitizer sees any touch).
  static std::atomic<int> left{0};
  for (int round = 0; round < 10; round++) {
    Pair p;
    left = 0;
    vn_task* t = vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
      int64_t n;
      {
        vn_reactor_waiter w{};
        int64_t s = reinterpret_cast<intptr_t>(a), r = 0;
        w.sockets = &s;
        w.socket_count = 1;
        w.flags = VN_WAIT_READ;
        w.socket_results = &r;
        w.deadline = -1;
        n = vn_reactor_wait(&w);
      }
      left = 1;
      vn_sleep_ms(20);  // one more reactor cycle while this frame is still live
      return n;
    }, reinterpret_cast<void*>(static_cast<intptr_t>(p.a)));
    // Taken in, so that the close below finds the waiter: a close before
    // that would leave it to wait while this thread holds the reactor out.
    wait_parked(t);
    EXPECT_EQ(vn_async_cancel(t), 1);
    vn_reactor_socket_closing(p.a);
    // Keep the reactor out until the task has left the waiter's scope.
    vnp_mutex_lock(&vn_reactor_lock);
    while (left.load() == 0) std::this_thread::yield();
    vnp_mutex_unlock(&vn_reactor_lock);
    EXPECT_EQ(vn_async_await(t), kCancelledResult);
  }
}

TEST(Reactor, WaitersSharingOneSocketAllWake) {
  Pair p;
  std::vector<vn_task*> tasks;
  for (int i = 0; i < 3; i++)
    tasks.push_back(vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
      int64_t r = 0;
      int64_t n = wait_one(static_cast<int>(reinterpret_cast<intptr_t>(a)), VN_WAIT_READ, 10000, &r);
      return n * 10 + r;
    }, reinterpret_cast<void*>(static_cast<intptr_t>(p.a))));
  for (vn_task* t : tasks) wait_parked(t);
  (void)!write(p.b, "x", 1);
  for (vn_task* t : tasks) EXPECT_EQ(vn_async_await(t), 11);
}

TEST(Reactor, ManyParkedFibersResumeOnTheWorkerThatParkedThem) {
  ASSERT_GE(vn_test::raise_descriptor_limit(), 2100);
  setenv("VN_ASYNC_THREADS", "4", 1);
  constexpr int kTasks = 1000;
  std::vector<Pair> pairs(kTasks);
  std::vector<vn_task*> tasks;
  for (int i = 0; i < kTasks; i++) {
    ASSERT_GE(pairs[i].a, 0);
    // No deadline: on a loaded machine any deadline could pass first.
    tasks.push_back(vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
      int32_t before = vn_thread_ctx()->worker_index;
      int64_t r = 0;
      int64_t n = wait_one(static_cast<int>(reinterpret_cast<intptr_t>(a)), VN_WAIT_READ, -1, &r);
      int32_t after = vn_thread_ctx()->worker_index;
      return n == 1 && r == VN_READY_READ && before == after && before >= 0 ? 1 : 0;
    }, reinterpret_cast<void*>(static_cast<intptr_t>(pairs[i].a))));
  }
  for (vn_task* t : tasks) wait_parked(t);
  for (int i = kTasks - 1; i >= 0; i--) (void)!write(pairs[i].b, "x", 1);
  int good = 0;
  for (vn_task* t : tasks) good += static_cast<int>(vn_async_await(t));
  EXPECT_EQ(good, kTasks);
}

TEST(Sleep, BoundsInsideAndOutsideTasks) {
  struct Case {
    int64_t ms;
    int64_t result;
    int64_t min_elapsed;
  } cases[] = {{0, 0, 0}, {-5, 0, 0}, {2147483648, -1, 0}, {30, 0, 30}};
  for (const Case& c : cases) {
    int64_t start = vnp_tick_ms();
    EXPECT_EQ(in_task([&] { return vn_sleep_ms(c.ms); }), c.result) << c.ms;
    EXPECT_GE(vnp_tick_ms() - start, c.min_elapsed) << c.ms;
  }
  int64_t start = vnp_tick_ms();
  EXPECT_EQ(vn_sleep_ms(20), 0);
  EXPECT_GE(vnp_tick_ms() - start, 20);
}

TEST(Sleep, PumpingSleepCallsThePumpOnlyForAPositiveTime) {
  static std::atomic<int> pumps{0};
  vn_sleep_pump = [] { pumps++; };
  vn_sleep_pumping(0);
  vn_sleep_pumping(-3);
  EXPECT_EQ(pumps.load(), 0);
  vn_sleep_pumping(30);
  EXPECT_GE(pumps.load(), 2);  // at least every 8 ms while it sleeps
  vn_sleep_pump = nullptr;
}

TEST(Cancel, EndsReactorWaitsButNotAnAwait) {
  Pair p;
  static std::atomic<int64_t> seen{0};
  struct Case {
    const char* name;
    vn_task_fn1 body;
    int64_t inner;
    bool parks_on_reactor = true;
  } cases[] = {
      {"sleep", [](void*) VN_CALLBACK -> int64_t { return seen = vn_sleep_ms(3600000); }, kCancelledResult},
      {"socket",
       [](void* a) VN_CALLBACK -> int64_t {
         int64_t r = 0;
         return seen = wait_one(static_cast<int>(reinterpret_cast<intptr_t>(a)), VN_WAIT_READ, -1, &r);
       },
       kCancelledResult},
      {"timed wait for a task",
       [](void* a) VN_CALLBACK -> int64_t {
         // Runs for as long as the test keeps the socket quiet.
         vn_task* slow = vn_async_spawn1([](void* s) VN_CALLBACK -> int64_t {
           int64_t r = 0;
           return wait_one(static_cast<int>(reinterpret_cast<intptr_t>(s)), VN_WAIT_READ, -1, &r);
         }, a);
         seen = vn_async_wait_timeout(slow, 2147483647);
         vn_async_cancel(slow);
         vn_async_await(slow);
         return seen;
       },
       -1},
      {"await",
       [](void*) VN_CALLBACK -> int64_t {
         vn_task* slow = vn_async_spawn([]() VN_CALLBACK -> int64_t { return vn_sleep_ms(200) + 9; });
         return seen = vn_async_await(slow);  // the cancel does not end it
       },
       9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = 12345;
    vn_task* t = vn_async_spawn1(c.body, reinterpret_cast<void*>(static_cast<intptr_t>(p.a)));
    if (c.parks_on_reactor) {
      wait_parked(t);
    } else {
      while (vn_async_status(t) == VN_TASK_QUEUED) vnp_sleep_ms(1);
    }
    EXPECT_EQ(vn_async_cancel(t), 1);
    EXPECT_EQ(vn_async_await(t), kCancelledResult);
    EXPECT_EQ(seen.load(), c.inner);
  }
}

TEST(WaitTimeout, InsideATaskFiber) {
  // The awaited task runs until the test writes to its socket, so the
  // timed waits before that time out however slowly the machine runs.
  Pair p;
  int64_t r = in_task([&] {
    vn_task* slow = vn_async_spawn1([](void* s) VN_CALLBACK -> int64_t {
      int64_t result = 0;
      return wait_one(static_cast<int>(reinterpret_cast<intptr_t>(s)), VN_WAIT_READ, -1, &result);
    }, reinterpret_cast<void*>(static_cast<intptr_t>(p.a)));
    int64_t code = 0;
    code = code * 10 + (vn_async_wait_timeout(slow, 0) == 0);
    int64_t start = vnp_tick_ms();
    code = code * 10 + (vn_async_wait_timeout(slow, 20) == 0);
    code = code * 10 + (vnp_tick_ms() - start >= 20);
    if (send(p.b, "x", 1, MSG_NOSIGNAL) != 1) return int64_t{-1};
    code = code * 10 + (vn_async_wait_timeout(slow, 10000) == 1);
    code = code * 10 + (vn_async_wait_timeout(slow, 0) == 1);
    code = code * 10 + (vn_async_wait_timeout(slow, -1) == -1);
    vn_async_await(slow);
    return code;
  });
  EXPECT_EQ(r, 111111);
}

TEST(WaitTimeout, ParkedWaiterOutlivesTheOwnersAwait) {
  // The owner awaits (and frees) the task while another fiber's timed wait
  // for it is still parked on the reactor: the target ends only once the
  // watcher is parked, and the owner's await follows its end at once.
  for (int round = 0; round < 20; round++) {
    Pair p;
    vn_task* target = vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
      int64_t r = 0;
      return wait_one(static_cast<int>(reinterpret_cast<intptr_t>(a)), VN_WAIT_READ, -1, &r) + 2;
    }, reinterpret_cast<void*>(static_cast<intptr_t>(p.a)));
    vn_task* watcher = vn_async_spawn1([](void* t) VN_CALLBACK -> int64_t {
      return vn_async_wait_timeout(static_cast<vn_task*>(t), 2147483647);
    }, target);
    wait_parked(watcher);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    EXPECT_EQ(vn_async_await(target), 3);
    EXPECT_EQ(vn_async_await(watcher), 1);
  }
}

TEST(Shutdown, CancellingShutdownEndsParkedWaits) {
  Pair p;
  vn_task* t = vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
    int64_t r = 0;
    return wait_one(static_cast<int>(reinterpret_cast<intptr_t>(a)), VN_WAIT_READ, -1, &r);
  }, reinterpret_cast<void*>(static_cast<intptr_t>(p.a)));
  vn_task* s = vn_async_spawn([]() VN_CALLBACK -> int64_t { return vn_sleep_ms(3600000); });
  wait_parked(t);
  wait_parked(s);
  vn_async_detach(t);
  vn_async_detach(s);
  EXPECT_EQ(vn_async_shutdown_cancel(), 0);
  EXPECT_EQ(vn_async_workers(), 0);
}

namespace {
std::atomic<int> g_lookups_started{0}, g_lookups_ended{0};
std::atomic<bool> g_lookup_release{false};

int32_t blocking_lookup(const char*, const char*, const vnp_addrinfo_hints*, vnp_addrinfo** out) {
  g_lookups_started++;
  while (!g_lookup_release.load()) vnp_sleep_ms(1);
  *out = nullptr;
  g_lookups_ended++;
  return 11001;
}

vn_resolve_request* new_request(const char* host) {
  auto* r = static_cast<vn_resolve_request*>(calloc(1, sizeof(vn_resolve_request)));
  r->host = strdup(host);
  std::strcpy(r->service, "80");
  return r;
}

int64_t VN_CALLBACK lookup_task(void* host) {
  vnp_addrinfo* out = nullptr;
  int64_t rc = vn_resolve_in_task(new_request(static_cast<const char*>(host)), &out);
  vnp_freeaddrinfo(out);
  return rc;
}
}  // namespace

TEST(Resolver, LooksUpOnAResolverThread) {
  int64_t r = in_task([] {
    vnp_addrinfo* out = nullptr;
    vn_resolve_request* req = new_request("127.0.0.1");
    req->hints.flags = AI_NUMERICHOST;
    req->hints.socktype = SOCK_STREAM;
    int64_t rc = vn_resolve_in_task(req, &out);
    bool have = out != nullptr;
    vnp_freeaddrinfo(out);
    return rc * 10 + (have ? 1 : 0);
  });
  EXPECT_EQ(r, 1);
}

TEST(Resolver, CancelledLookupsAreAbandonedAndFreedByTheResolver) {
  vn_resolver_lookup = blocking_lookup;
  // Two resolver threads: the first two lookups block, the third waits in
  // the queue and is abandoned before it begins.
  std::vector<vn_task*> tasks;
  for (int i = 0; i < 3; i++) tasks.push_back(vn_async_spawn1(lookup_task, const_cast<char*>("example.test")));
  for (vn_task* t : tasks) wait_parked(t);
  while (g_lookups_started.load() < 2) vnp_sleep_ms(1);
  for (vn_task* t : tasks) EXPECT_EQ(vn_async_cancel(t), 1);
  for (vn_task* t : tasks) EXPECT_EQ(vn_async_await(t), kCancelledResult);
  g_lookup_release = true;
  EXPECT_EQ(vn_async_shutdown(), 0);  // joins the resolvers after they freed the requests
  EXPECT_EQ(g_lookups_started.load(), 2);
  EXPECT_EQ(g_lookups_ended.load(), 2);
  vn_resolver_lookup = vnp_getaddrinfo;
}

TEST(WaitTimeout, ManyWatchersOfOneTaskWhileSomeAreCancelled) {
  // Completion and cancellation both ask the reactor to judge the same
  // waiters again, in any order; each must end exactly once.
  for (int round = 0; round < 30; round++) {
    vn_task* target = vn_async_spawn([]() VN_CALLBACK -> int64_t { return vn_sleep_ms(5); });
    std::vector<vn_task*> watchers;
    for (int i = 0; i < 6; i++)
      watchers.push_back(vn_async_spawn1([](void* t) VN_CALLBACK -> int64_t {
        return vn_async_wait_timeout(static_cast<vn_task*>(t), 10000);
      }, target));
    vnp_sleep_ms(round % 7);
    for (int i = 0; i < 6; i += 2) vn_async_cancel(watchers[i]);
    for (int i = 0; i < 6; i++) {
      int64_t r = vn_async_await(watchers[i]);
      if (i % 2 == 0)
        EXPECT_TRUE(r == kCancelledResult || r == 1) << r;  // cancelled, or finished before the cancel
      else
        EXPECT_EQ(r, 1);
    }
    EXPECT_EQ(vn_async_await(target), 0);
  }
}

TEST(Reactor, AReadySocketIsReportedWithoutParking) {
  // One worker: had the wait parked, the task spawned before it would have
  // run in between.
  setenv("VN_ASYNC_THREADS", "1", 1);
  static std::vector<std::string> order;  // the only worker writes it; the await orders the read
  Pair p;
  ASSERT_EQ(write(p.b, "x", 1), 1);
  vn_task* t = vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
    vn_task* other = vn_async_spawn([]() VN_CALLBACK -> int64_t {
      order.push_back("other");
      return 0;
    });
    order.push_back("before");
    int64_t r = 0;
    int64_t n = wait_one(static_cast<int>(reinterpret_cast<intptr_t>(a)), VN_WAIT_READ, -1, &r);
    order.push_back("after");
    vn_async_await(other);
    return n * 10 + r;
  }, reinterpret_cast<void*>(static_cast<intptr_t>(p.a)));
  EXPECT_EQ(vn_async_await(t), 11);
  EXPECT_EQ(order, (std::vector<std::string>{"before", "after", "other"}));
}

TEST(Reactor, ADescriptorNumberReusedAfterItsSocketClosedWaitsOnTheNewSocket) {
  // Closed through the socket layer, or behind the reactor's back while it
  // still watched the number: a new socket that gets the number is watched.
  for (bool told : {true, false}) {
    SCOPED_TRACE(told ? "closing announced" : "closed behind the reactor's back");
    int first[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
    int64_t r = 0;
    EXPECT_EQ(in_task([&] { return wait_one(first[0], VN_WAIT_READ, 10, &r); }), 0);  // parked: now watched
    if (told) vn_reactor_socket_closing(first[0]);
    close(first[0]);
    close(first[1]);
    Pair again;
    ASSERT_EQ(again.a, first[0]) << "the number is reused";
    vn_task* t = vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
      int64_t res = 0;
      return wait_one(static_cast<int>(reinterpret_cast<intptr_t>(a)), VN_WAIT_READ, -1, &res) * 10 + res;
    }, reinterpret_cast<void*>(static_cast<intptr_t>(again.a)));
    wait_parked(t);
    ASSERT_EQ(write(again.b, "x", 1), 1);
    EXPECT_EQ(vn_async_await(t), 11);
  }
}

TEST(Reactor, AThousandConnectionsThroughOneWorker) {
  ASSERT_GE(vn_test::raise_descriptor_limit(), 2100);
  setenv("VN_ASYNC_THREADS", "1", 1);
  constexpr int kConnections = 1000, kRounds = 20;
  std::vector<TcpPair> conns(kConnections);
  struct Conn {
    int fd;
    int64_t id;
  };
  std::vector<Conn> servers(kConnections), clients(kConnections);
  std::vector<vn_task*> tasks;
  for (int i = 0; i < kConnections; i++) {
    ASSERT_GE(conns[i].a, 0);
    ASSERT_GE(conns[i].b, 0);
    servers[i] = {conns[i].b, i};
    clients[i] = {conns[i].a, i};
    // The server echoes each message; the client sends its id and checks it comes back.
    tasks.push_back(vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
      auto* c = static_cast<Conn*>(a);
      for (int round = 0; round < kRounds; round++) {
        int64_t r = 0, v = 0;
        if (wait_one(c->fd, VN_WAIT_READ, -1, &r) != 1 || read(c->fd, &v, sizeof v) != sizeof v) return -1;
        if (write(c->fd, &v, sizeof v) != sizeof v) return -1;
      }
      return 0;
    }, &servers[i]));
    tasks.push_back(vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
      auto* c = static_cast<Conn*>(a);
      for (int round = 0; round < kRounds; round++) {
        int64_t r = 0, v = c->id * 1000 + round, back = -1;
        if (write(c->fd, &v, sizeof v) != sizeof v) return -1;
        if (wait_one(c->fd, VN_WAIT_READ, -1, &r) != 1 || read(c->fd, &back, sizeof back) != sizeof back) return -1;
        if (back != v) return -2;
      }
      return 1;
    }, &clients[i]));
  }
  int64_t servers_ok = 0, clients_ok = 0;
  for (size_t i = 0; i < tasks.size(); i++) {
    int64_t r = vn_async_await(tasks[i]);
    if (i % 2 == 0) {
      servers_ok += r == 0;
    } else {
      clients_ok += r == 1;
    }
  }
  EXPECT_EQ(servers_ok, kConnections);
  EXPECT_EQ(clients_ok, kConnections);
}

// Reads exactly one value as the socket layer's I/O does: a try first, and
// a wait only after a try that would block.
bool read_after_try(int fd, int64_t* v) {
  for (;;) {
    ssize_t n = recv(fd, v, sizeof *v, MSG_DONTWAIT);
    if (n == sizeof *v) return true;
    if (n >= 0 || errno != EAGAIN) return false;
    int64_t r = 0;
    if (wait_one(fd, VN_WAIT_READ, -1, &r) != 1 || r != VN_READY_READ) return false;
  }
}

// Reads one value the other way: a wait (with its look), then the read.
bool read_after_wait(int fd, int64_t* v) {
  int64_t r = 0;
  return wait_one(fd, VN_WAIT_READ, -1, &r) == 1 && read(fd, v, sizeof *v) == sizeof *v;
}

// Workers collect events at the same time, each from its own poller, and
// the pollers of two workers whose fibers wait on one socket both report it
// (room to write after the peer read, then the peer's reply), so the one
// that stores its events last must not hide the other's; a wait after a
// failed try must not miss the data that comes between its try and its
// link.  No deadline: a lost wake-up hangs.
TEST(Reactor, PingPongOnFewConnectionsWithEveryPollerBusyLosesNoWakeUp) {
  struct Case {
    const char* kind;
    bool tcp;
    bool (*read_one)(int fd, int64_t* v);
  };
  constexpr int kConnections = 3, kRounds = 20000;
  static bool (*read_one)(int fd, int64_t* v);
  for (const Case& c : {Case{"socketpair, wait then read", false, read_after_wait},
                        Case{"loopback TCP, wait then read", true, read_after_wait},
                        Case{"socketpair, try then wait", false, read_after_try},
                        Case{"loopback TCP, try then wait", true, read_after_try}}) {
    SCOPED_TRACE(c.kind);
    read_one = c.read_one;
    std::vector<Pair> pairs(c.tcp ? 0 : kConnections);
    std::vector<TcpPair> tcp(c.tcp ? kConnections : 0);
    std::vector<vn_task*> tasks;
    for (int i = 0; i < kConnections; i++) {
      const int a = c.tcp ? tcp[i].a : pairs[i].a, b = c.tcp ? tcp[i].b : pairs[i].b;
      ASSERT_GE(a, 0);
      ASSERT_GE(b, 0);
      // b echoes what a sends; a checks each value comes back before the next.
      tasks.push_back(vn_async_spawn1([](void* fd) VN_CALLBACK -> int64_t {
        const int s = static_cast<int>(reinterpret_cast<intptr_t>(fd));
        for (int round = 0; round < kRounds; round++) {
          int64_t v = 0;
          if (!read_one(s, &v)) return -1;
          if (write(s, &v, sizeof v) != sizeof v) return -1;
        }
        return 0;
      }, reinterpret_cast<void*>(static_cast<intptr_t>(b))));
      tasks.push_back(vn_async_spawn1([](void* fd) VN_CALLBACK -> int64_t {
        const int s = static_cast<int>(reinterpret_cast<intptr_t>(fd));
        for (int64_t round = 0; round < kRounds; round++) {
          int64_t back = -1;
          if (write(s, &round, sizeof round) != sizeof round) return -1;
          if (!read_one(s, &back)) return -1;
          if (back != round) return -2;
        }
        return 0;
      }, reinterpret_cast<void*>(static_cast<intptr_t>(a))));
    }
    for (vn_task* t : tasks) EXPECT_EQ(vn_async_await(t), 0);
  }
}

// One socket, two tasks on it: one only writes, the other only reads what
// the peer echoes, both held up by flow control again and again.  Spawned
// from outside, they start on different workers, so each edge of the
// socket reaches both workers' pollers and ends a wait of either side: the
// writer's room must not be taken for the reader's data, nor the other way
// round.  No deadline: a lost wake-up hangs.
TEST(Reactor, AWriterAndAReaderOfOneSocketOnTwoWorkersBothGoOnToTheEnd) {
  constexpr int64_t kTotal = int64_t{16} << 20;
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "loopback TCP" : "socketpair");
    Pair pair;
    TcpPair tcp_pair;
    const int a = tcp ? tcp_pair.a : pair.a, b = tcp ? tcp_pair.b : pair.b;
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Moves kTotal bytes through fd one way; which way is the flag.
    struct Mover {
      int fd;
      uint64_t flag;
    };
    auto move = [](void* arg) VN_CALLBACK -> int64_t {
      const Mover m = *static_cast<Mover*>(arg);
      static char buf[2][65536];  // contents never checked: each task its own
      char* data = buf[m.flag == VN_WAIT_READ];
      for (int64_t done = 0; done < kTotal;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kTotal - done, 65536));
        ssize_t n = m.flag == VN_WAIT_READ ? recv(m.fd, data, want, MSG_DONTWAIT) : send(m.fd, data, want, MSG_DONTWAIT);
        if (n > 0) {
          done += n;
          continue;
        }
        if (n == 0 || errno != EAGAIN) return -1;
        int64_t r = 0;
        if (wait_one(m.fd, m.flag, -1, &r) != 1) return -2;
      }
      return 0;
    };
    // The peer hands back whatever comes, waiting for data or room.
    auto echo = [](void* arg) VN_CALLBACK -> int64_t {
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
      char buf[65536];
      for (int64_t done = 0; done < kTotal;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        int64_t r = 0;
        if (n < 0 && errno == EAGAIN) {
          if (wait_one(fd, VN_WAIT_READ, -1, &r) != 1) return -2;
          continue;
        }
        if (n <= 0) return -1;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = send(fd, buf + off, static_cast<size_t>(n - off), MSG_DONTWAIT);
          if (w < 0 && errno == EAGAIN) {
            if (wait_one(fd, VN_WAIT_WRITE, -1, &r) != 1) return -2;
            continue;
          }
          if (w <= 0) return -1;
          off += w;
        }
        done += n;
      }
      return 0;
    };
    Mover writer{a, VN_WAIT_WRITE}, reader{a, VN_WAIT_READ};
    vn_task* tasks[] = {vn_async_spawn1(echo, reinterpret_cast<void*>(static_cast<intptr_t>(b))),
                        vn_async_spawn1(move, &writer), vn_async_spawn1(move, &reader)};
    for (vn_task* t : tasks) EXPECT_EQ(vn_async_await(t), 0);
  }
}

// A wait parks without looking at a socket its poller watches already, so
// readiness that came before it linked itself (and that a poll has even
// reported, ending the wait before) must still end it: nothing is consumed
// in between, and nothing new arrives.  Each case on a fresh socket, which
// the first wait starts to watch.  A parked wait makes sure now and then
// that its poller still watches its sockets (a fifth of a second at first),
// which would end such a wait too, only late: the waits repeat, so that
// relying on that would take far longer than the bound.
TEST(Reactor, ReadinessThatOutlivesTheWaitItEndedEndsTheNextWaitToo) {
  struct Case {
    const char* name;
    uint64_t flags;
    int64_t ready;
  };
  constexpr int64_t kBound = 20000;  // bounds a failure only: at it the wait looks and finds the socket ready
  constexpr int kRepeats = 200;
  for (const Case& c : {Case{"reading", VN_WAIT_READ, VN_READY_READ}, Case{"writing", VN_WAIT_WRITE, VN_READY_WRITE}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    static Pair* p;
    static uint64_t flags;
    p = &pair;
    flags = c.flags;
    static std::atomic<bool> watched;
    watched = false;
    if (c.flags == VN_WAIT_WRITE) {
      char fill[4096] = {};
      while (send(pair.a, fill, sizeof fill, MSG_DONTWAIT) > 0) {
      }
    }
    vn_task* t = vn_async_spawn([]() VN_CALLBACK -> int64_t {
      int64_t first = 0, second = 0, third = 0;
      const int64_t idle = wait_one(p->a, flags, 1, &first);  // not ready; watched from now on
      watched = true;
      const int64_t n = wait_one(p->a, flags, kBound, &second);  // parked: ended by the poller
      const int64_t start = vnp_tick_ms();
      for (int i = 0; i < kRepeats && vnp_tick_ms() - start < kBound; i++) {
        if (wait_one(p->a, flags, kBound, &third) != 1 || third != second) return -100;
      }
      return idle == 0 && n == 1 ? second : -100;
    });
    while (!watched) vnp_sleep_ms(1);
    wait_parked(t);
    if (c.flags == VN_WAIT_WRITE) {
      char drain[65536];
      while (recv(pair.b, drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
    } else {
      ASSERT_EQ(write(pair.b, "x", 1), 1);
    }
    const int64_t start = vnp_tick_ms();
    EXPECT_EQ(vn_async_await(t), c.ready);
    EXPECT_LT(vnp_tick_ms() - start, kBound) << "the waits ended late, by the recheck or the deadline";
  }
}

// Whether every thread of the process but the calling one sleeps in the
// kernel.
bool others_asleep() {
  const std::string self = std::to_string(gettid());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"), closedir);
  if (!dir) return false;
  while (dirent* d = readdir(dir.get())) {
    if (d->d_name[0] == '.' || self == d->d_name) continue;
    std::ifstream stat(std::string("/proc/self/task/") + d->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(") ");
    if (end != std::string::npos && text[end + 2] != 'S') return false;
  }
  return true;
}

// A worker's poller reports a socket for as long as it is ready: one that a
// task waited on and then left ready, with nobody waiting on it any more,
// must not end every sleep of the worker at once, which would keep it
// spinning for good.
TEST(Reactor, ASocketLeftReadyWithNobodyWaitingOnItLetsTheIdleWorkerSleep) {
  setenv("VN_ASYNC_THREADS", "1", 1);
  struct Case {
    const char* name;
    uint64_t flags;
    void (*leave)(int peer);
  };
  for (const Case& c : {Case{"data left unread", VN_WAIT_READ, [](int peer) { ASSERT_EQ(write(peer, "x", 1), 1); }},
                        Case{"room to write", VN_WAIT_WRITE, [](int) {}},
                        Case{"the peer hung up", VN_WAIT_READ, [](int peer) { shutdown(peer, SHUT_RDWR); }}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    int64_t r = 0;
    c.leave(p.b);
    ASSERT_EQ(in_task([&] { return wait_one(p.a, c.flags, 10000, &r); }), 1);  // watched from now on
    // At some moment every other thread sleeps at once (a sanitizer's own
    // thread wakes now and then); a worker that spins never does.
    const int64_t start = vnp_tick_ms();
    bool asleep = false;
    while (!(asleep = others_asleep()) && vnp_tick_ms() - start < 20000) vnp_sleep_ms(1);
    EXPECT_TRUE(asleep) << "a worker still runs with nothing to do";
  }
}

TEST(Reactor, AnErrorOnlyWaiterSharingASocketStillSeesTheHangUpOnceTheReaderLeaves) {
  // Flags 0 ask for neither reading nor writing: only an error or a hang-up
  // ends the wait, also after the socket's other waiter has gone.
  Pair p;
  auto waiter = [](void* a) VN_CALLBACK -> int64_t {
    auto* args = static_cast<int64_t*>(a);
    int64_t r = 0;
    int64_t n = wait_one(static_cast<int>(args[0]), static_cast<uint64_t>(args[1]), -1, &r);
    return n * 10 + r;
  };
  int64_t reader_args[2] = {p.a, VN_WAIT_READ}, error_args[2] = {p.a, 0};
  vn_task* reader = vn_async_spawn1(waiter, reader_args);
  vn_task* errors_only = vn_async_spawn1(waiter, error_args);
  wait_parked(reader);
  wait_parked(errors_only);
  EXPECT_EQ(vn_async_cancel(reader), 1);
  EXPECT_EQ(vn_async_await(reader), kCancelledResult);
  close_socket(p.b);
  p.b = -1;
  EXPECT_EQ(vn_async_await(errors_only), 1 * 10 + VN_READY_ERROR);
}

TEST(Reactor, ASocketClosedAfterAWaitBeganFailsItEvenWhenANewSocketTakesItsNumber) {
  // The close lands after the wait has started but before it has linked
  // itself to the socket; the number then belongs to a socket with data.
  static Pair p, other;
  ASSERT_EQ(write(other.b, "x", 1), 1);
  vn_reactor_before_attach = [](const vn_reactor_waiter*) {
    vn_reactor_before_attach = nullptr;
    close_socket(p.a);
    ASSERT_EQ(dup2(other.a, p.a), p.a);
  };
  int64_t result = -7;
  EXPECT_EQ(in_task([&] { return wait_one(p.a, VN_WAIT_READ, 10000, &result); }), -1);
  EXPECT_EQ(result, -7);
}

TEST(Shutdown, PlainThreadsClosingSocketsWhileItStopsTheReactor) {
  // Each round in a fresh process: a shutdown happens once per process.
  for (int round = 0; round < 20; round++) {
    vn_test::ChildResult r = vn_test::run_child({vn_test::helper_path("close_during_shutdown")});
    ASSERT_EQ(r.exit_code, 0) << "round " << round << ": " << r.err;
  }
}

TEST(Reactor, AWaitThatBeginsWhileItsSocketIsBeingClosedFails) {
  // Between the announcement and the close the number still names the old
  // socket: a wait that links itself to it then would never hear of it.
  static Pair p;
  static int64_t seen = 7;
  // Some wait has begun before (the first one of a process is caught by
  // the recheck of the test below instead).
  int64_t first = 0;
  ASSERT_EQ(in_task([&] { return wait_one(p.b, VN_WAIT_WRITE, 1000, &first); }), 1);
  int rc = vn_reactor_close(p.a, [](int64_t fd) -> int {
    int64_t r = 0;
    seen = in_task([&] { return wait_one(static_cast<int>(fd), VN_WAIT_READ, 10000, &r); });
    return close(static_cast<int>(fd));
  });
  p.a = -1;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(seen, -1);
}

TEST(Reactor, AWaitOnASocketClosedBehindTheReactorsBackEndsWhenItIsRechecked) {
  Pair p;
  vn_task* t = vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
    int64_t r = 0;
    return wait_one(static_cast<int>(reinterpret_cast<intptr_t>(a)), VN_WAIT_READ, -1, &r);
  }, reinterpret_cast<void*>(static_cast<intptr_t>(p.a)));
  wait_parked(t);
  close(p.a);  // unannounced: the poller forgets it without a word
  p.a = -1;
  EXPECT_EQ(vn_async_await(t), -1);
}
