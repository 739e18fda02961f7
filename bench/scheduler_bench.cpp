// Scheduler figures: spawn+await of an empty task at 1, 2 and 8 workers, the
// yield round trip and the bare fiber switch.  The worker count is fixed per
// process, so main runs each count in a child process of its own.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/scheduler.h"

namespace {

int64_t VN_CALLBACK empty_task(void*) { return 0; }

// One driver per worker, each spawning and awaiting `arg` empty tasks from
// its own fiber.
int64_t VN_CALLBACK driver(void* arg) {
  int64_t n = reinterpret_cast<intptr_t>(arg);
  for (int64_t i = 0; i < n; i++) vn_async_await(vn_async_spawn1(empty_task, nullptr));
  return 0;
}

void BM_SpawnAwaitInTasks(benchmark::State& state) {
  const int64_t workers = vn_async_workers();
  const int64_t per_driver = 20000;
  for (auto _ : state) {
    std::vector<vn_task*> drivers;
    for (int64_t w = 0; w < workers; w++)
      drivers.push_back(vn_async_spawn1(driver, reinterpret_cast<void*>(static_cast<intptr_t>(per_driver))));
    for (vn_task* d : drivers) vn_async_await(d);
  }
  state.SetItemsProcessed(state.iterations() * workers * per_driver);
  state.counters["workers"] = static_cast<double>(workers);
}
BENCHMARK(BM_SpawnAwaitInTasks)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpawnAwaitFromThread(benchmark::State& state) {
  const int64_t batch = 1000;
  std::vector<vn_task*> tasks(batch);
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; i++) tasks[i] = vn_async_spawn1(empty_task, nullptr);
    for (int64_t i = 0; i < batch; i++) vn_async_await(tasks[i]);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["workers"] = static_cast<double>(vn_async_workers());
}
BENCHMARK(BM_SpawnAwaitFromThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

int64_t VN_CALLBACK yielder(void* arg) {
  int64_t n = reinterpret_cast<intptr_t>(arg);
  for (int64_t i = 0; i < n; i++) vn_async_yield();
  return 0;
}

void BM_YieldRoundTrip(benchmark::State& state) {
  const int64_t n = 100000;
  for (auto _ : state) vn_async_await(vn_async_spawn1(yielder, reinterpret_cast<void*>(static_cast<intptr_t>(n))));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_YieldRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

vnp_fiber g_main, g_other;
void ping(void*) {
  for (;;) vnp_fiber_switch(&g_other, &g_main);
}

void BM_FiberSwitchRoundTrip(benchmark::State& state) {
  vnp_fiber_stack stack{};
  if (!vnp_fiber_stack_alloc(&stack)) {
    state.SkipWithError("no stack");
    return;
  }
  vnp_fiber_init_thread(&g_main);
  vnp_fiber_init(&g_other, stack, ping, nullptr);
  for (auto _ : state) vnp_fiber_switch(&g_main, &g_other);  // there and back
  state.SetItemsProcessed(state.iterations());
  vnp_fiber_fini(&g_other);
  vnp_fiber_stack_free(&stack);
}
BENCHMARK(BM_FiberSwitchRoundTrip);

}  // namespace

int main(int argc, char** argv) {
  for (const char* workers : {"1", "2", "8"}) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("VN_ASYNC_THREADS", workers, 1);
      printf("---- %s worker(s)\n", workers);
      fflush(stdout);
      benchmark::Initialize(&argc, argv);
      if (std::string(workers) != "1") benchmark::SetBenchmarkFilter("SpawnAwait");
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
