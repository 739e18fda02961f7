// Scheduler figures beside the same patterns in Go (bench/anchors/tasks.go,
// built when `go` is present), each run a process of its own, taking turns
// with Go's (bench/turns.h):
//   spawn+await of an empty task at 1, 2 and 8 workers: one at a time inside
//   tasks (a driver per worker), 1,000 at once inside tasks, and from a plain
//   thread 1,000 at once and one at a time; each process makes a run that
//   is not counted and then gives the best of three, Go's exactly the same;
//   100,000 tasks sleeping 100 ms, 200,000 sleeping 1 s and 1,000,000
//   sleeping 2 s, spawned then awaited: wall time and the peak of resident
//   memory plus page tables, the page tables (each stack's reservation
//   costs page tables of its own) apart from the rest;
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
#include "turns.h"
#include "core/scheduler.h"

#ifndef VN_GO_TASKS
#define VN_GO_TASKS ""
#endif

namespace {

using clock_type = std::chrono::steady_clock;

// Runs of a spawn pattern in one process: not counted, then counted.
constexpr int kWarmRuns = 1;
constexpr int kTimedRuns = 3;
// Processes of ours and of the anchor, taking turns.
constexpr int kSpawnTurns = 5;
constexpr int kSleepTurns = 3;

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
// calling thread itself; a run that is not counted, then the best of three
// (Go's anchor runs exactly so, in one process too).
double spawn_rate(bool in_tasks, int64_t batch, int64_t per_driver) {
  const int64_t workers = vn_async_workers();
  double best = 0;
  for (int run = -kWarmRuns; run < kTimedRuns; run++) {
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
    if (run >= 0) best = std::max(best, static_cast<double>(drivers * d.rounds * batch) / seconds_since(start) / 1e6);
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

// How the Go anchor ran, as it printed it after its figure and unit.
std::string go_settings(const vn_bench::child_run& r) {
  std::string line = r.out.substr(0, r.out.find('\n'));
  size_t at = line.find(' ');                               // after the figure
  at = at == std::string::npos ? at : line.find(' ', at + 1);  // after the unit
  return at == std::string::npos ? std::string() : line.substr(at + 1);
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
  printf("spawn+await of an empty task, millions per second.  Each run is a process of its own: a run not counted,\n"
         "then the best of %d (Go's anchor the same, in one process); %d runs taking turns with Go's, medians,\n"
         "and the median of the per-run ratios\n",
         kTimedRuns, kSpawnTurns);
  printf("  %-30s %7s  %8s  %8s  %7s  %11s  %s\n", "pattern", "workers", "vnrt", "Go", "ratio", "load", "Go ran as");
  for (const pattern& p : patterns) {
    for (int64_t n : counts) {
      vn_bench::turns t;
      std::vector<double> alone;
      std::string settings;
      for (int run = 0; run < kSpawnTurns; run++) {
        vn_bench::child_run r = vn_bench::run_forked({"VN_ASYNC_THREADS=" + std::to_string(n)}, [&] {
          printf("%.4f\n", spawn_rate(p.in_tasks, p.batch, p.per_driver));
          vn_async_shutdown();
        });
        const double ours = r.ok ? r.value : -1;
        if (p.go_mode == nullptr) {
          if (ours > 0) alone.push_back(ours);
          t.add(-1, -1);  // notes the load
          continue;
        }
        std::vector<std::string> args{p.go_mode, std::to_string(n), std::to_string(p.per_driver / p.batch)};
        if (p.batch > 1) args.push_back(std::to_string(p.batch));
        vn_bench::child_run g = vn_bench::run_program(VN_GO_TASKS, args, {"GOMAXPROCS=" + std::to_string(n)});
        if (g.ok && settings.empty()) settings = go_settings(g);
        t.add(ours, g.ok ? g.value : -1);
      }
      if (p.go_mode == nullptr || t.runs() == 0) {
        const double ours = p.go_mode == nullptr ? vn_bench::median(alone) : -1;
        printf("  %-30s %7lld  %8.2f  %8s  %7s  %5.1f-%5.1f\n", n == 1 ? p.name : "", static_cast<long long>(n), ours,
               "-", "-", t.load_min(), t.load_max());
        continue;
      }
      printf("  %-30s %7lld  %8.2f  %8.2f  %6.2fx  %5.1f-%5.1f  %s\n", n == 1 ? p.name : "", static_cast<long long>(n),
             t.ours_median(), t.anchor_median(), t.ratio(), t.load_min(), t.load_max(), settings.c_str());
    }
  }
}

// Wall time, peak of resident memory plus page tables, and the page tables
// at that peak, of one run.
struct sleep_run {
  double seconds = -1, mb = -1, pte_mb = -1;
  std::string settings;
  explicit sleep_run(const vn_bench::child_run& r) {
    if (!r.ok || r.value <= 0) return;
    seconds = r.value;
    mb = static_cast<double>(r.max_rss_pte_kb) / 1024.0;
    pte_mb = static_cast<double>(r.pte_at_peak_kb) / 1024.0;
    settings = go_settings(r);
  }
  double rest_mb() const { return mb < 0 ? -1 : mb - pte_mb; }
};

void sleep_table() {
  printf("tasks each sleeping, spawned then awaited, a worker per processor (Go: GOMAXPROCS at its default, the same);\n"
         "each run a process of its own, %d taking turns with Go's; medians, and medians of the per-run ratios.\n"
         "Memory is the peak of VmRSS + VmPTE (sampled every 20 ms), split into the page tables at that peak\n"
         "(for vnrt mostly those of the 1 MiB stack reservations) and the rest\n",
         kSleepTurns);
  const int64_t cases[][2] = {{100000, 100}, {200000, 1000}, {1000000, 2000}};
  for (const auto& c : cases) {
    vn_bench::turns time, memory, rest;
    std::vector<double> ours_pte, go_pte;
    std::string settings;
    for (int run = 0; run < kSleepTurns; run++) {
      sleep_run ours(vn_bench::run_forked({}, [&] {
        printf("%.4f\n", sleep_all(c[0], c[1]));
        fflush(stdout);
        _exit(0);  // the time is taken; the pool's memory goes with the process
      }));
      sleep_run go(vn_bench::run_program(VN_GO_TASKS, {"sleep", std::to_string(c[0]), std::to_string(c[1])}, {}));
      if (settings.empty()) settings = go.settings;
      time.add(ours.seconds, go.seconds);
      memory.add(ours.mb, go.mb);
      rest.add(ours.rest_mb(), go.rest_mb());
      if (ours.seconds > 0 && go.seconds > 0) {
        ours_pte.push_back(ours.pte_mb);
        go_pte.push_back(go.pte_mb);
      }
    }
    printf("  %8lld x %5lld ms (load %.1f-%.1f, %zu runs each; Go %s):\n", static_cast<long long>(c[0]),
           static_cast<long long>(c[1]), time.load_min(), time.load_max(), time.runs(), settings.c_str());
    if (time.runs() == 0) {
      printf("  no figures (Go anchor not built?)\n");
      continue;
    }
    printf("    %-4s %7.3f s %8.1f MB = page tables %7.1f MB + rest %8.1f MB\n", "vnrt", time.ours_median(),
           memory.ours_median(), vn_bench::median(ours_pte), rest.ours_median());
    printf("    %-4s %7.3f s %8.1f MB = page tables %7.1f MB + rest %8.1f MB\n", "Go", time.anchor_median(),
           memory.anchor_median(), vn_bench::median(go_pte), rest.anchor_median());
    printf("    %-4s %7.2fx   %7.2fx memory, %.2fx the rest\n", "", time.ratio(), memory.ratio(), rest.ratio());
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
  if (argc == 4 && std::string(argv[1]) == "--sleep") {
    // One run of the sleep table's pattern in this process, to profile.
    printf("%.4f s\n", sleep_all(atoll(argv[2]), atoll(argv[3])));
    fflush(stdout);
    _exit(0);
  }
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
