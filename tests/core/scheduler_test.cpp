// vn-sanitize: address thread
// Spawning, running order, fibers' floating-point state, awaiting from every
// kind of thread, cancellation, detaching, timed waits and shutdown.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <cfenv>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler.h"
#include "platform/clock.h"

namespace {

// An ordered record of what tasks did, safe to append from any worker.
struct Log {
  std::mutex mu;
  std::vector<std::string> items;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    items.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(mu);
    return items;
  }
};

Log g_log;
std::atomic<int> g_counter{0};
std::atomic<bool> g_release{false};

void one_worker() { setenv("VN_ASYNC_THREADS", "1", 1); }

int64_t VN_CALLBACK return_arg(void* a) { return reinterpret_cast<intptr_t>(a); }
int64_t VN_CALLBACK count_and_return_arg(void* a) {
  g_counter++;
  return reinterpret_cast<intptr_t>(a);
}
int64_t VN_CALLBACK log_name(void* a) {
  g_log.add(static_cast<const char*>(a));
  return 0;
}
int64_t VN_CALLBACK dtor_count(void*) {
  g_counter++;
  return 0;
}
// Holds its worker until the test releases it.
int64_t VN_CALLBACK hold_worker(void*) {
  while (!g_release.load()) std::this_thread::yield();
  return 7;
}

}  // namespace

TEST(Settings, WorkerAndPoolCountsFromTheEnvironment) {
  const int32_t cpus = vnp_processor_count();
  struct Case {
    const char* value;
    int32_t workers;
    int32_t pool;
  } cases[] = {
      {nullptr, cpus, 2}, {"", cpus, 2},         {"0", cpus, 2},      {"-3", cpus, 2},
      {"abc", cpus, 2},   {"8x", 8, 2},          {"33", 33, 2},       {"32", 32, 32},
      {" 7", 7, 7},       {"4 5", 4, 2},         {"+3", 3, 3},        {"4x", 4, 2},
      {"1", 1, 1},        {"99999999999999999999", cpus, 2},        {"2147483648", cpus, 2},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("VN_ASYNC_THREADS");
      unsetenv("VN_BLOCKING_THREADS");
    } else {
      setenv("VN_ASYNC_THREADS", c.value, 1);
      setenv("VN_BLOCKING_THREADS", c.value, 1);
    }
    EXPECT_EQ(vn_worker_count_setting(), c.workers) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(vn_pool_size_setting(), c.pool) << (c.value ? c.value : "(unset)");
  }
}

TEST(Spawn, WorkerCountFollowsTheSetting) {
  setenv("VN_ASYNC_THREADS", "3", 1);
  EXPECT_EQ(vn_async_workers(), 3);
  EXPECT_EQ(vn_async_workers(), 3);
}

TEST(Spawn, EveryFormRunsItsEntryWithItsArguments) {
  vn_task* t0 = vn_async_spawn([]() VN_CALLBACK -> int64_t { return 11; });
  vn_task* t1 = vn_async_spawn1(return_arg, reinterpret_cast<void*>(12));
  vn_task* tp = vn_async_spawn_ptr(return_arg, reinterpret_cast<void*>(13));
  vn_task* t2 = vn_async_spawn2([](void* a, void* b) VN_CALLBACK -> int64_t {
    return reinterpret_cast<intptr_t>(a) * 100 + reinterpret_cast<intptr_t>(b);
  }, reinterpret_cast<void*>(3), reinterpret_cast<void*>(4));
  vn_task* to = vn_async_spawn_ptr_owned(return_arg, reinterpret_cast<void*>(15), dtor_count);
  ASSERT_TRUE(t0 && t1 && tp && t2 && to);
  EXPECT_EQ(vn_async_await(t0), 11);
  EXPECT_EQ(vn_async_await(t1), 12);
  EXPECT_EQ(vn_async_await(tp), 13);
  EXPECT_EQ(vn_async_await(t2), 304);
  EXPECT_EQ(vn_async_await(to), 15);
  EXPECT_EQ(g_counter.load(), 1);  // the owned argument's destructor, once
}

TEST(Spawn, NullEntriesAndOwnedArguments) {
  EXPECT_EQ(vn_async_spawn(nullptr), nullptr);
  EXPECT_EQ(vn_async_spawn1(nullptr, nullptr), nullptr);
  EXPECT_EQ(vn_async_spawn2(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(vn_blocking_spawn_ptr(nullptr, nullptr), nullptr);
  struct Case {
    vn_task_fn1 entry;
    void* arg;
    vn_task_dtor dtor;
    int dtor_calls;
  } cases[] = {
      {nullptr, &g_counter, dtor_count, 1},   // destructor at once
      {return_arg, &g_counter, nullptr, 0},   // nothing called
      {return_arg, nullptr, dtor_count, 0},   // nothing called
      {nullptr, nullptr, dtor_count, 0},
  };
  for (const Case& c : cases) {
    for (bool blocking : {false, true}) {
      g_counter = 0;
      vn_task* t = blocking ? vn_blocking_spawn_ptr_owned(c.entry, c.arg, c.dtor)
                            : vn_async_spawn_ptr_owned(c.entry, c.arg, c.dtor);
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(g_counter.load(), c.dtor_calls);
    }
  }
}

TEST(Order, OwnWorkerRunsNewestFirstAndTheDequeGrowsInOrder) {
  one_worker();
  vn_task* parent = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    static char names[130][8];
    std::vector<vn_task*> kids;
    for (int i = 0; i < 130; i++) {  // beyond the first 64 slots
      snprintf(names[i], sizeof names[i], "%d", i);
      kids.push_back(vn_async_spawn1(log_name, names[i]));
    }
    int64_t bad = 0;
    for (vn_task* k : kids) bad += vn_async_await(k) != 0;
    return bad;
  });
  EXPECT_EQ(vn_async_await(parent), 0);
  std::vector<std::string> expect;
  for (int i = 129; i >= 0; i--) expect.push_back(std::to_string(i));
  EXPECT_EQ(g_log.get(), expect);
}

TEST(Order, ReadyFibersAndNewTasksAlternate) {
  one_worker();
  vn_task* parent = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    static const char* names[] = {"A", "B", "C"};
    vn_task* kids[3];
    for (int i = 0; i < 3; i++) kids[i] = vn_async_spawn1(log_name, const_cast<char*>(names[i]));
    for (const char* step : {"P1", "P2", "P3"}) {
      vn_async_yield();
      g_log.add(step);
    }
    for (vn_task* k : kids) vn_async_await(k);
    return 0;
  });
  vn_async_await(parent);
  EXPECT_EQ(g_log.get(), (std::vector<std::string>{"P1", "C", "P2", "B", "P3", "A"}));
}

TEST(Order, IdleWorkersStealOldestFirst) {
  setenv("VN_ASYNC_THREADS", "2", 1);
  // The first outside spawn lands on worker 0, which then stays busy.
  vn_task* parent = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    static const char* names[] = {"A", "B", "C", "D"};
    vn_task* kids[4];
    for (int i = 0; i < 4; i++) kids[i] = vn_async_spawn1(log_name, const_cast<char*>(names[i]));
    while (g_log.get().size() < 4) std::this_thread::yield();  // only the thief can run them
    for (vn_task* k : kids) vn_async_await(k);
    return 0;
  });
  vn_async_await(parent);
  EXPECT_EQ(g_log.get(), (std::vector<std::string>{"A", "B", "C", "D"}));
}

namespace {

int64_t VN_CALLBACK worker_of_caller(void*) { return vn_thread_ctx()->worker_index; }

// Tasks spawned from a plain thread are dealt to the workers in turn:
// spawns until the next one goes to `worker`.
void turn_to(int64_t worker) {
  while (vn_sched.round_robin.load() % vn_sched.worker_count != worker)
    vn_async_await(vn_async_spawn1(worker_of_caller, nullptr));
}

std::atomic<int> g_parked{0};

// Notes its worker in *where, then parks until it is cancelled.
int64_t VN_CALLBACK note_worker_and_park(void* where) {
  static_cast<std::atomic<int64_t>*>(where)->store(vn_thread_ctx()->worker_index);
  g_parked++;
  return vn_sleep_ms(int64_t{3600} * 1000);
}

void cancel_and_await(const std::vector<vn_task*>& tasks) {
  for (vn_task* t : tasks) vn_async_cancel(t);
  for (vn_task* t : tasks) EXPECT_EQ(vn_async_await(t), kCancelledResult);
}

}  // namespace

TEST(Placement, TasksDealtFromAPlainThreadThatParkEndUpEvenlyOnTheWorkers) {
  // A started fiber stays on its worker, so where each dealt task starts is
  // where it lives; the workers that get up first must not collect the
  // shares of the others.  A worker still without any fiber may take one
  // task from an owner without any either, so a share may end one off.
  setenv("VN_ASYNC_THREADS", "8", 1);
  ASSERT_EQ(vn_async_workers(), 8);
  constexpr int kPerWorker = 6;
  static std::atomic<int64_t> where[8 * kPerWorker];
  std::vector<vn_task*> tasks;
  for (auto& w : where) tasks.push_back(vn_async_spawn1(note_worker_and_park, &w));
  while (g_parked.load() < 8 * kPerWorker) std::this_thread::yield();
  std::vector<int> per_worker(8);
  for (auto& w : where) per_worker[w.load()]++;
  for (int n : per_worker) {
    EXPECT_GE(n, kPerWorker - 1) << testing::PrintToString(per_worker);
    EXPECT_LE(n, kPerWorker + 1) << testing::PrintToString(per_worker);
  }
  cancel_and_await(tasks);
}

TEST(Placement, IdleWorkersTakeTheBatchDealtToAnOwnerHeldBusy) {
  setenv("VN_ASYNC_THREADS", "8", 1);
  ASSERT_EQ(vn_async_workers(), 8);
  constexpr int kBatch = 64;  // 8 of them dealt to the held worker
  static std::atomic<int> ran{0};
  static std::atomic<int64_t> held_on{-1};
  vn_task* hold = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    held_on = vn_thread_ctx()->worker_index;
    while (ran.load() < kBatch) std::this_thread::yield();  // only the others can run them
    return 0;
  });
  while (held_on.load() < 0) std::this_thread::yield();
  std::vector<vn_task*> batch;
  for (int i = 0; i < kBatch; i++)
    batch.push_back(vn_async_spawn1([](void*) VN_CALLBACK -> int64_t {
      ran++;
      return vn_thread_ctx()->worker_index;
    }, nullptr));
  EXPECT_EQ(vn_async_await(hold), 0);
  for (vn_task* t : batch) EXPECT_NE(vn_async_await(t), held_on.load());
}

namespace {

// Two workers: one (returned) held in a task that waits for g_release and
// then runs `then`, the other holding `parked` fibers parked until
// cancelled (in *sleepers), spawned there by a task of its own.
std::atomic<int64_t (*)()> g_then{nullptr};

int64_t hold_one_and_load_the_other(int parked, std::vector<vn_task*>* sleepers) {
  setenv("VN_ASYNC_THREADS", "2", 1);
  EXPECT_EQ(vn_async_workers(), 2);
  static std::atomic<int64_t> held_on{-1};
  static std::vector<vn_task*> spawned;
  static int to_park;
  static std::atomic<int64_t> where[16];
  to_park = parked;
  *sleepers = {};
  vn_task* hold = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    held_on = vn_thread_ctx()->worker_index;
    while (!g_release.load()) std::this_thread::yield();
    int64_t (*then)() = g_then.load();
    return then != nullptr ? then() : 0;
  });
  while (held_on.load() < 0) std::this_thread::yield();
  // The other worker alone can run the parker and its children.
  vn_task* parker = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    for (int i = 0; i < to_park; i++) spawned.push_back(vn_async_spawn1(note_worker_and_park, &where[i]));
    return 0;
  });
  EXPECT_EQ(vn_async_await(parker), 0);
  while (g_parked.load() < parked) std::this_thread::yield();
  for (int i = 0; i < parked; i++) EXPECT_EQ(where[i].load(), 1 - held_on.load());
  *sleepers = spawned;
  sleepers->push_back(hold);  // awaited last, for its result
  return held_on.load();
}

}  // namespace

TEST(Placement, ChildrenOfATaskSpreadToAnIdleWorkerHoldingMoreFibers) {
  // The held worker spawns them, then waits until they all ran: only the
  // other one, with eight fibers parked against the spawner's one, can run
  // them.
  static std::atomic<int> ran{0};
  g_then = []() -> int64_t {
    std::vector<vn_task*> kids;
    for (int i = 0; i < 4; i++) kids.push_back(vn_async_spawn1([](void*) VN_CALLBACK -> int64_t {
      ran++;
      return 0;
    }, nullptr));
    while (ran.load() < 4) std::this_thread::yield();
    for (vn_task* k : kids) vn_async_await(k);
    return 7;
  };
  std::vector<vn_task*> tasks;
  hold_one_and_load_the_other(8, &tasks);
  g_release = true;
  vn_task* hold = tasks.back();
  tasks.pop_back();
  EXPECT_EQ(vn_async_await(hold), 7);
  cancel_and_await(tasks);
}

TEST(Placement, TasksDealtToABusyOwnerStayThereWhenTheIdleWorkerHoldsMore) {
  std::vector<vn_task*> tasks;
  const int64_t held = hold_one_and_load_the_other(8, &tasks);
  const int64_t other = 1 - held;
  std::vector<vn_task*> dealt;
  for (int i = 0; i < 4; i++) {
    turn_to(held);
    dealt.push_back(vn_async_spawn1(worker_of_caller, nullptr));
  }
  // The other worker runs a task after the deals and then sleeps: it has
  // looked at the held worker's deque and left them there.
  turn_to(other);
  EXPECT_EQ(vn_async_await(vn_async_spawn1(worker_of_caller, nullptr)), other);
  while (vn_sched.workers[other].sleeping.load() == 0) std::this_thread::yield();
  g_release = true;
  for (vn_task* t : dealt) EXPECT_EQ(vn_async_await(t), held);
  vn_task* hold = tasks.back();
  tasks.pop_back();
  EXPECT_EQ(vn_async_await(hold), 0);
  cancel_and_await(tasks);
}

TEST(Fibers, FloatingPointModesStayWithTheirTask) {
  one_worker();
  auto rounding = [] { return _mm_getcsr() & 0x6000; };
  std::fesetround(FE_TOWARDZERO);
  struct Mode {
    int mode;
    unsigned csr;
  };
  static Mode modes[] = {{FE_UPWARD, 0x4000}, {FE_DOWNWARD, 0x2000}};
  auto body = [](void* arg) VN_CALLBACK -> int64_t {
    auto* m = static_cast<Mode*>(arg);
    int64_t bad = 0;
    bad += std::fegetround() != FE_TONEAREST;  // a new fiber starts from the default state
    bad += (_mm_getcsr() & 0x6000) != 0;
    std::fesetround(m->mode);
    for (int i = 0; i < 5; i++) {
      vn_async_yield();
      bad += std::fegetround() != m->mode;  // x87 control word
      bad += (_mm_getcsr() & 0x6000) != m->csr;
    }
    return bad;
  };
  vn_task* a = vn_async_spawn1(body, &modes[0]);
  vn_task* b = vn_async_spawn1(body, &modes[1]);
  EXPECT_EQ(vn_async_await(a), 0);
  EXPECT_EQ(vn_async_await(b), 0);
  EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
  EXPECT_EQ(rounding(), 0x6000u);
  std::fesetround(FE_TONEAREST);
}

namespace {
// Recurses as a runaway recursion would; the depth only keeps the compiler
// from seeing an endless one.
__attribute__((noinline)) int64_t descend(int64_t depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  return depth > (int64_t{1} << 40) ? frame[0] : descend(depth + 1) + frame[0];
}
}  // namespace

TEST(FibersDeathTest, ARunawayRecursionEndsTheProcessWithASignal) {
  // Whether the stack has a guard page or sits among unguarded ones past the
  // guard budget, the overrun faults before a parked neighbour runs again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int64_t guard_budget : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(guard_budget);
    EXPECT_EXIT(
        {
          one_worker();
          if (guard_budget >= 0) vnp_fiber_stacks_set_guard_budget(guard_budget);
          vn_task* neighbour = vn_async_spawn([]() VN_CALLBACK -> int64_t { return vn_sleep_ms(3600000); });
          while (!vn_reactor_parked(neighbour)) vnp_sleep_ms(1);
          vn_async_await(vn_async_spawn([]() VN_CALLBACK -> int64_t { return descend(0); }));
          fprintf(stderr, "the overrun went unnoticed\n");
          _exit(0);
        },
        [](int status) { return WIFSIGNALED(status); }, "");
  }
}

TEST(Await, NullAndSelf) {
  EXPECT_EQ(vn_async_await(nullptr), 0);
  static std::atomic<vn_task*> self{nullptr};
  vn_task* t = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    vn_task* me;
    while ((me = self.load()) == nullptr) vn_async_yield();
    return vn_async_await(me) * 10 + vn_async_wait_timeout(nullptr, 0);  // -1 and -1
  });
  self = t;
  EXPECT_EQ(vn_async_await(t), -11);
}

TEST(Await, FromAFiberTheAwaitedTaskRunsOnTheSameWorker) {
  one_worker();
  vn_task* t = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    vn_task* c = vn_async_spawn1(return_arg, reinterpret_cast<void*>(5));
    return vn_async_await(c) + 1;
  });
  EXPECT_EQ(vn_async_await(t), 6);
}

TEST(Await, FromAWorkerOutsideAFiberTheWorkerKeepsRunningTasks) {
  one_worker();
  // The destructor runs as the cleanup, on the worker itself, outside any
  // fiber; its await must let the only worker run the child.
  static std::atomic<int64_t> seen{0};
  vn_task* t = vn_async_spawn_ptr_owned(return_arg, reinterpret_cast<void*>(1), [](void*) VN_CALLBACK -> int64_t {
    vn_task* c = vn_async_spawn1(return_arg, reinterpret_cast<void*>(42));
    seen = vn_async_await(c);
    return 0;
  });
  EXPECT_EQ(vn_async_await(t), 1);
  EXPECT_EQ(seen.load(), 42);
}

TEST(Await, OnAPoolThreadAQueuedBlockingTaskRunsInline) {
  setenv("VN_BLOCKING_THREADS", "1", 1);
  vn_task* t = vn_blocking_spawn_ptr([](void*) VN_CALLBACK -> int64_t {
    vn_task* c = vn_blocking_spawn_ptr(count_and_return_arg, reinterpret_cast<void*>(9));
    int64_t r = vn_async_await(c);  // the only pool thread is this one
    return r + (vn_async_cancelled() == 0 ? 100 : 0);
  }, nullptr);
  EXPECT_EQ(vn_async_await(t), 109);
  EXPECT_EQ(g_counter.load(), 1);
}

TEST(Await, FromManyPlainThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; i++)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 200; j++) {
        vn_task* t = vn_async_spawn1(return_arg, reinterpret_cast<void*>(static_cast<intptr_t>(i * 1000 + j)));
        if (vn_async_await(t) == i * 1000 + j) good++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 1200);
}

TEST(Cancel, WhileQueuedTheEntryNeverRunsAndTheCleanupRunsOnce) {
  for (bool blocking : {false, true}) {
    g_release = false;
    g_counter = 0;
    setenv("VN_BLOCKING_THREADS", "1", 1);
    one_worker();
    // Occupy the only thread of its kind, so the next task stays queued.
    vn_task* hold = blocking ? vn_blocking_spawn_ptr(hold_worker, nullptr) : vn_async_spawn1(hold_worker, nullptr);
    while (vn_async_status(hold) != VN_TASK_RUNNING) std::this_thread::yield();  // the worker pops newest first
    vn_task* victim = blocking ? vn_blocking_spawn_ptr_owned(count_and_return_arg, &g_release, dtor_count)
                               : vn_async_spawn_ptr_owned(count_and_return_arg, &g_release, dtor_count);
    ASSERT_NE(victim, nullptr);
    EXPECT_EQ(vn_async_status(victim), VN_TASK_QUEUED);
    EXPECT_EQ(vn_async_cancel(victim), 1);
    EXPECT_EQ(vn_async_cancel(victim), 1);
    g_release = true;
    EXPECT_EQ(vn_async_await(victim), kCancelledResult);
    EXPECT_EQ(g_counter.load(), 1) << "destructor once, entry never";
    EXPECT_EQ(vn_async_await(hold), 7);
  }
}

TEST(Cancel, RunningTaskEndsCancelledWhateverItReturns) {
  g_release = false;
  vn_task* t = vn_async_spawn1(hold_worker, nullptr);
  while (vn_async_status(t) != VN_TASK_RUNNING) std::this_thread::yield();
  EXPECT_EQ(vn_async_cancel(t), 1);
  g_release = true;
  while (vn_async_wait_timeout(t, 1000) != 1) {
  }
  EXPECT_EQ(vn_async_status(t), VN_TASK_CANCELLED);
  EXPECT_EQ(vn_async_await(t), kCancelledResult);

  vn_task* seen = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    while (!vn_async_cancelled()) vn_async_yield();
    return 5;
  });
  vn_async_cancel(seen);
  EXPECT_EQ(vn_async_await(seen), kCancelledResult);
  EXPECT_EQ(vn_async_cancelled(), 0);  // no task is current here
}

TEST(Cancel, FinishedTaskKeepsItsStatus) {
  vn_task* t = vn_async_spawn1(return_arg, reinterpret_cast<void*>(3));
  EXPECT_EQ(vn_async_wait_timeout(t, 2147483647), 1);
  EXPECT_EQ(vn_async_cancel(t), 0);
  EXPECT_EQ(vn_async_status(t), VN_TASK_DONE);
  EXPECT_EQ(vn_async_await(t), 3);
  EXPECT_EQ(vn_async_cancel(nullptr), -1);
  EXPECT_EQ(vn_async_status(nullptr), -1);
}

TEST(Detach, OnceAndTheRuntimeFreesTheTask) {
  g_release = false;
  vn_task* running = vn_async_spawn1(hold_worker, nullptr);
  EXPECT_EQ(vn_async_detach(running), 0);
  EXPECT_EQ(vn_async_detach(running), -1);
  vn_task* finished = vn_async_spawn1(return_arg, nullptr);
  while (vn_async_wait_timeout(finished, 1000) != 1) {
  }
  EXPECT_EQ(vn_async_detach(finished), 0);  // freed at once (the leak checker would see otherwise)
  EXPECT_EQ(vn_async_detach(nullptr), -1);
  g_release = true;
  EXPECT_EQ(vn_async_shutdown(), 0);  // waits for the detached task
}

TEST(WaitTimeout, BoundsOutsideTasks) {
  g_release = false;
  vn_task* t = vn_async_spawn1(hold_worker, nullptr);
  for (int64_t bad : {int64_t{-1}, int64_t{-2147483647}, int64_t{2147483648}})
    EXPECT_EQ(vn_async_wait_timeout(t, bad), -1) << bad;
  EXPECT_EQ(vn_async_wait_timeout(nullptr, 10), -1);
  EXPECT_EQ(vn_async_wait_timeout(t, 0), 0);
  int64_t start = vnp_tick_ms();
  EXPECT_EQ(vn_async_wait_timeout(t, 60), 0);
  EXPECT_GE(vnp_tick_ms() - start, 60);
  g_release = true;
  EXPECT_EQ(vn_async_wait_timeout(t, 2147483647), 1);
  EXPECT_EQ(vn_async_wait_timeout(t, 0), 1);
  EXPECT_EQ(vn_async_await(t), 7);
}

TEST(Shutdown, RefusedFromTaskCodeThenFinal) {
  vn_task* t = vn_async_spawn([]() VN_CALLBACK -> int64_t { return vn_async_shutdown() * 10 + vn_async_shutdown_cancel(); });
  vn_task* b = vn_blocking_spawn_ptr([](void*) VN_CALLBACK -> int64_t { return vn_async_shutdown(); }, nullptr);
  EXPECT_EQ(vn_async_await(t), -11);
  EXPECT_EQ(vn_async_await(b), -1);
  EXPECT_EQ(vn_async_shutdown(), 0);
  EXPECT_EQ(vn_async_shutdown(), 0);
  EXPECT_EQ(vn_async_workers(), 0);
  g_counter = 0;
  EXPECT_EQ(vn_async_spawn1(return_arg, nullptr), nullptr);
  EXPECT_EQ(vn_async_spawn_ptr_owned(return_arg, &g_counter, dtor_count), nullptr);
  EXPECT_EQ(vn_blocking_spawn_ptr_owned(return_arg, &g_counter, dtor_count), nullptr);
  EXPECT_EQ(g_counter.load(), 2);  // each refused spawn ran its destructor once
  EXPECT_EQ(vn_async_pending(), 0);
}

TEST(Shutdown, RefusedFromTheCleanupOfABlockingTask) {
  // The destructor runs on the pool thread after the entry, while its task
  // is still unfinished work: a shutdown there would wait for itself.
  static std::atomic<int64_t> seen{12345};
  vn_task* t = vn_blocking_spawn_ptr_owned([](void*) VN_CALLBACK -> int64_t { return 4; }, &g_counter,
                                           [](void*) VN_CALLBACK -> int64_t {
                                             seen = vn_async_shutdown();
                                             return 0;
                                           });
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(vn_async_wait_timeout(t, 10000), 1);
  EXPECT_EQ(seen.load(), -1);
  EXPECT_EQ(vn_async_await(t), 4);
  EXPECT_EQ(vn_async_shutdown(), 0);
}

TEST(Shutdown, SpawnsFromOtherThreadsRacingItEitherRunOrAreRefused) {
  // Each spawn either runs its task or is refused; every owned argument is
  // destroyed once; no spawner touches a worker the shutdown has freed.
  static std::atomic<int64_t> ran{0}, destroyed{0};
  std::atomic<int64_t> accepted{0}, tried{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> spawners;
  ASSERT_GT(vn_async_workers(), 0);
  for (int i = 0; i < 4; i++)
    spawners.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        tried++;
        vn_task* t = vn_async_spawn_ptr_owned([](void*) VN_CALLBACK -> int64_t { return ++ran; }, &ran,
                                              [](void*) VN_CALLBACK -> int64_t { return ++destroyed; });
        if (t == nullptr) break;
        accepted++;
        vn_async_detach(t);
      }
    });
  go = true;
  while (accepted.load() < 100) std::this_thread::yield();  // the race is on
  EXPECT_EQ(vn_async_shutdown(), 0);
  for (auto& th : spawners) th.join();
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(destroyed.load(), tried.load());
}

TEST(Shutdown, BeforeAnyWorkerStartedIsFinalToo) {
  EXPECT_EQ(vn_async_shutdown_cancel(), 0);
  EXPECT_EQ(vn_async_spawn1(return_arg, nullptr), nullptr);
  EXPECT_EQ(vn_async_workers(), 0);
}

TEST(Shutdown, DrainsWorkSpawnedByTaskCodeWhileItWaits) {
  // A pool task spawns onto the workers after the drain began: that spawn
  // must wake a worker, not the thread waiting in the shutdown.
  setenv("VN_ASYNC_THREADS", "4", 1);
  ASSERT_EQ(vn_async_workers(), 4);
  vn_task* b = vn_blocking_spawn_ptr([](void*) VN_CALLBACK -> int64_t {
    while (!vn_sched.draining.load()) vnp_sleep_ms(1);
    vn_task* c = vn_async_spawn1(count_and_return_arg, reinterpret_cast<void*>(4));
    return c == nullptr ? -1 : vn_async_await(c);
  }, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(vn_async_detach(b), 0);
  EXPECT_EQ(vn_async_shutdown(), 0);
  EXPECT_EQ(g_counter.load(), 1);
}

TEST(Shutdown, ConcurrentShutdownsBothReturnAfterTheDrain) {
  g_release = false;
  vn_task* t = vn_async_spawn1(hold_worker, nullptr);
  vn_async_detach(t);
  std::atomic<int> done{0};
  std::thread a([&] { done += vn_async_shutdown() == 0; });
  std::thread b([&] { done += vn_async_shutdown() == 0; });
  while (!vn_sched.draining.load()) vnp_sleep_ms(1);  // one of them waits for the drain
  EXPECT_EQ(done.load(), 0);
  g_release = true;
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
}

TEST(Stress, SpawnAndAwaitFromEightThreadsWithNestedSpawns) {
  // Many short races between spawns, awaits and completions from plain
  // threads and fibers at once; a few thousand rounds per thread meet each
  // interleaving often enough, also under the thread sanitizer.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&] {
      int64_t local = 0;
      for (int j = 0; j < kPerThread; j += 2) {
        // Each task spawns and awaits a child of its own from its fiber.
        vn_task* t = vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t {
          vn_task* c = vn_async_spawn1(return_arg, a);
          return vn_async_await(c) + 1;
        }, reinterpret_cast<void*>(static_cast<intptr_t>(j)));
        local += vn_async_await(t);
      }
      sum += local;
    });
  for (auto& th : threads) th.join();
  int64_t per = 0;
  for (int j = 0; j < kPerThread; j += 2) per += j + 1;
  EXPECT_EQ(sum.load(), per * kThreads);
  EXPECT_EQ(vn_async_pending(), 0);
  EXPECT_EQ(vn_async_shutdown(), 0);
}
