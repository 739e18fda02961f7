// Tasks at scale, in the plain build only (the sanitizers multiply their
// memory many times): hundreds of thousands of parked tasks at once, and a
// million spawns that reuse their stacks.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

#include "core/scheduler.h"
#include "platform/clock.h"
#include "support/vn_test.h"

namespace {

int64_t mapping_limit() {
  long long limit = 65530;
  if (FILE* f = fopen("/proc/sys/vm/max_map_count", "re")) {
    if (fscanf(f, "%lld", &limit) != 1) limit = 65530;
    fclose(f);
  }
  return limit;
}

std::atomic<bool> g_go{false};
std::atomic<int64_t> g_waiting{0};

// Parks on a timer until the test lets everyone go.
int64_t VN_CALLBACK sleeper(void* id) {
  g_waiting++;
  while (!g_go.load()) {
    if (vn_sleep_ms(200) != 0) return -1;
  }
  return reinterpret_cast<intptr_t>(id);
}

struct SocketWait {
  int fd;
  int64_t id;
};

// Parks on a socket until the test writes to its peer.
int64_t VN_CALLBACK socket_waiter(void* arg) {
  auto* s = static_cast<SocketWait*>(arg);
  g_waiting++;
  int64_t sock = s->fd, result = 0;
  if (vn_reactor_wait_sockets(&sock, 1, VN_WAIT_READ, -1, &result) != 1 || result != VN_READY_READ) return -1;
  return s->id;
}

// Parks in an await of a sleeper of its own.
int64_t VN_CALLBACK awaiter(void* id) {
  vn_task* child = vn_async_spawn1(sleeper, id);
  if (child == nullptr) return -1;
  g_waiting++;
  return vn_async_await(child) + 1;
}

}  // namespace

TEST(Scale, TwoHundredThousandParkedTasksEachEndWithTheirOwnResult) {
  vn_test::raise_descriptor_limit();
  // A third sleep, a third wait on sockets (many waiters share a socket:
  // descriptors are scarcer than tasks), a third await a sleeper of their own.
  constexpr int64_t kPerKind = 66667;
  constexpr int kPairs = 2000;
  std::vector<int> pairs(2 * kPairs);
  for (int i = 0; i < kPairs; i++) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, &pairs[2 * i]), 0);
  std::vector<SocketWait> socket_args(kPerKind);
  std::vector<vn_task*> tasks;
  tasks.reserve(3 * kPerKind);
  for (int64_t i = 0; i < kPerKind; i++) {
    socket_args[i] = {pairs[2 * (i % kPairs)], 3 * i + 1};
    tasks.push_back(vn_async_spawn1(sleeper, reinterpret_cast<void*>(3 * i)));
    tasks.push_back(vn_async_spawn1(socket_waiter, &socket_args[i]));
    tasks.push_back(vn_async_spawn1(awaiter, reinterpret_cast<void*>(3 * i + 1)));
  }
  for (vn_task* t : tasks) ASSERT_NE(t, nullptr);
  // Every task and every awaited child is parked (or about to park) at once.
  while (g_waiting.load() < 4 * kPerKind) vnp_sleep_ms(10);
  const int64_t mappings = vn_test::mapping_count();
  EXPECT_LT(mappings, mapping_limit() / 4) << "fiber stacks must not cost a mapping each";
  EXPECT_GE(vnp_fiber_stacks_stats().reserved, 4 * kPerKind);

  g_go = true;
  for (int i = 0; i < kPairs; i++) ASSERT_EQ(write(pairs[2 * i + 1], "x", 1), 1);
  int64_t wrong = 0;
  for (int64_t i = 0; i < 3 * kPerKind; i++) {
    int64_t want = i % 3 == 2 ? i - 1 + 1 : i;  // an awaiter gives its child's result plus one
    wrong += vn_async_await(tasks[i]) != want;
  }
  EXPECT_EQ(wrong, 0);
  for (int fd : pairs) close(fd);
  EXPECT_EQ(vn_async_shutdown(), 0);
}

TEST(Scale, AMillionSpawnsReuseTheirStacks) {
  // Spawned and awaited one at a time by a task: the same few stacks come
  // back from the pool every time, so the process's mappings do not grow.
  // One worker, so that no idle worker steals a child and takes stacks of
  // its own.
  setenv("VN_ASYNC_THREADS", "1", 1);
  auto cycles = [](int64_t n) {
    vn_task* driver = vn_async_spawn1(
        [](void* count) VN_CALLBACK -> int64_t {
          const int64_t n = reinterpret_cast<intptr_t>(count);
          for (int64_t i = 0; i < n; i++) {
            vn_task* t = vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t { return reinterpret_cast<intptr_t>(a); },
                                         reinterpret_cast<void*>(i));
            if (vn_async_await(t) != i) return 0;
          }
          return 1;
        },
        reinterpret_cast<void*>(n));
    return vn_async_await(driver) == 1;
  };
  ASSERT_TRUE(cycles(1000));
  const int64_t mappings = vn_test::mapping_count();
  const int64_t reserved = vnp_fiber_stacks_stats().reserved;
  ASSERT_TRUE(cycles(1000000));
  EXPECT_LE(vn_test::mapping_count(), mappings + 2);  // malloc may add an arena or so, never a mapping per task
  EXPECT_EQ(vnp_fiber_stacks_stats().reserved, reserved);
}
