// Scheduler figures beside the same patterns in Go (bench/anchors/tasks.go,
// built when `go` is present), each measured in a process of its own:
//   spawn+await of an empty task at 1, 2 and 8 workers: one at a time inside
//   tasks (a driver per worker), 1,000 at once inside tasks, and from a plain
//   thread 1,000 at once and one at a time;
//   100,000 tasks sleeping 100 ms and 1,000,000 sleeping 2 s, spawned then
//   awaited: wall time and the peak of resident memory plus page tables
//   (each stack's reservation costs page tables of its own), medians of
//   runs alternating with Go's;
// then the yield round trip and the bare fiber switch.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anchor.h"
#include "core/scheduler.h"

#ifndef VN_GO_TASKS
#define VN_GO_TASKS ""
#endif

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

int64_t VN_CALLBACK empty_task(void*) { return 0; }

struct drive {
  int64_t rounds, batch;
};

// Spawns and awaits `batch` empty tasks at a time, `rounds` times.
int64_t VN_CALLBACK driver(void* arg) {
  auto* d = static_cast<drive*>(arg);
  std::vector<vn_task*> kids(static_cast<size_t>(d->batch));
  for (int64_t r = 0; r < d->rounds; r++) {
    for (vn_task*& k : kids) k = vn_async_spawn1(empty_task, nullptr);
    for (vn_task* k : kids) vn_async_await(k);
  }
  return 0;
}

// Millions of spawn+await per second: a driver task per worker, or the
// calling thread itself; the best of three runs.
double spawn_rate(bool in_tasks, int64_t batch, int64_t per_driver) {
  const int64_t workers = vn_async_workers();
  double best = 0;
  for (int run = 0; run < 3; run++) {
    drive d{per_driver / batch, batch};
    auto start = clock_type::now();
    int64_t drivers = 1;
    if (in_tasks) {
      drivers = workers;
      std::vector<vn_task*> ts;
      for (int64_t w = 0; w < workers; w++) ts.push_back(vn_async_spawn1(driver, &d));
      for (vn_task* t : ts) vn_async_await(t);
    } else {
      driver(&d);
    }
    best = std::max(best, static_cast<double>(drivers * d.rounds * batch) / seconds_since(start) / 1e6);
  }
  return best;
}

int64_t VN_CALLBACK sleeper(void* ms) { return vn_sleep_ms(reinterpret_cast<intptr_t>(ms)); }

// Seconds from the first spawn to the last await of n sleeping tasks.
double sleep_all(int64_t n, int64_t ms) {
  vn_async_workers();
  auto start = clock_type::now();
  std::vector<vn_task*> ts(static_cast<size_t>(n));
  for (vn_task*& t : ts) t = vn_async_spawn1(sleeper, reinterpret_cast<void*>(ms));
  int64_t failed = 0;
  for (vn_task* t : ts) failed += vn_async_await(t) != 0;
  double s = seconds_since(start);
  return failed == 0 ? s : -1;
}

double best_of_go(const std::vector<std::string>& args, int64_t procs) {
  double best = 0;
  for (int run = 0; run < 3; run++) {
    vn_bench::child_run r = vn_bench::run_program(VN_GO_TASKS, args, {"GOMAXPROCS=" + std::to_string(procs)});
    if (!r.ok) return -1;
    best = std::max(best, r.value);
  }
  return best;
}

void print_row(const char* what, const char* who, const std::vector<double>& v) {
  printf("  %-30s %-5s", what, who);
  for (double x : v) {
    if (x < 0)
      printf("  %8s", "-");
    else
      printf("  %8.2f", x);
  }
  printf("\n");
}

void spawn_table() {
  const int64_t counts[] = {1, 2, 8};
  struct pattern {
    const char* name;
    bool in_tasks;
    int64_t batch, per_driver;
    const char* go_mode;  // the same pattern in Go, or none
  } patterns[] = {
      {"in tasks, one at a time", true, 1, 200000, "inline"},
      {"in tasks, 1,000 at once", true, 1000, 200000, "batch"},
      {"plain thread, 1,000 at once", false, 1000, 200000, nullptr},
      {"plain thread, one at a time", false, 1, 20000, nullptr},
  };
  printf("spawn+await of an empty task, millions per second (best of 3)\n");
  printf("  %-30s %-5s  %8s  %8s  %8s\n", "workers:", "", "1", "2", "8");
  for (const pattern& p : patterns) {
    std::vector<double> ours, go;
    for (int64_t n : counts) {
      vn_bench::child_run r = vn_bench::run_forked({"VN_ASYNC_THREADS=" + std::to_string(n)}, [&] {
        printf("%.4f\n", spawn_rate(p.in_tasks, p.batch, p.per_driver));
        vn_async_shutdown();
      });
      ours.push_back(r.ok ? r.value : -1);
      if (p.go_mode != nullptr) {
        std::vector<std::string> args{p.go_mode, std::to_string(n), std::to_string(p.per_driver / p.batch)};
        if (p.batch > 1) args.push_back(std::to_string(p.batch));
        go.push_back(best_of_go(args, n));
      }
    }
    print_row(p.name, "vnrt", ours);
    if (!go.empty()) print_row("", "Go", go);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Medians of wall time, of peak resident memory plus page tables, and of
// the page tables at that peak, over runs alternating with Go's.
struct sleep_figures {
  std::vector<double> seconds, mb, pte_mb;
  void add(const vn_bench::child_run& r) {
    if (!r.ok || r.value <= 0) return;
    seconds.push_back(r.value);
    mb.push_back(static_cast<double>(r.max_rss_pte_kb) / 1024.0);
    pte_mb.push_back(static_cast<double>(r.pte_at_peak_kb) / 1024.0);
  }
  bool any() const { return !seconds.empty(); }
  void print(const char* who) const {
    printf("  %-4s %7.3f s %8.1f MB (page tables %6.1f MB)", who, median(seconds), median(mb), median(pte_mb));
  }
};

void sleep_table() {
  constexpr int kRuns = 5;
  printf("tasks each sleeping, spawned then awaited, at one worker per processor:\n"
         "  median of %d runs alternating with Go; memory is the peak of VmRSS + VmPTE\n",
         kRuns);
  const int64_t cases[][2] = {{100000, 100}, {1000000, 2000}};
  for (const auto& c : cases) {
    sleep_figures ours, go;
    for (int run = 0; run < kRuns; run++) {
      ours.add(vn_bench::run_forked({}, [&] {
        printf("%.4f\n", sleep_all(c[0], c[1]));
        fflush(stdout);
        _exit(0);  // the time is taken; the pool's memory goes with the process
      }));
      go.add(vn_bench::run_program(VN_GO_TASKS, {"sleep", std::to_string(c[0]), std::to_string(c[1])}, {}));
    }
    printf("  %8lld x %5lld ms:\n", static_cast<long long>(c[0]), static_cast<long long>(c[1]));
    ours.print("vnrt");
    printf("\n");
    if (go.any()) {
      go.print("Go");
      printf("\n  %-4s %7.2fx time %7.2fx memory\n", "", median(ours.seconds) / median(go.seconds),
             median(ours.mb) / median(go.mb));
    } else {
      printf("  Go anchor not built\n");
    }
  }
}

// ---- Micro figures (Google Benchmark) ----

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
  benchmark::Initialize(&argc, argv);
  if (std::string(VN_GO_TASKS).empty()) printf("(Go anchors not built: `go` was not found)\n");
  // VN_BENCH_TABLES=sleep (or spawn) runs that table only.
  const char* tables = getenv("VN_BENCH_TABLES");
  auto wanted = [&](const char* name) { return tables == nullptr || strstr(tables, name) != nullptr; };
  if (wanted("spawn")) spawn_table();
  if (wanted("sleep")) sleep_table();
  fflush(stdout);
  setenv("VN_ASYNC_THREADS", "1", 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vn_async_shutdown();
  return 0;
}
