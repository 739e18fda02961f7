// The outside anchors of the tensor benchmarks (numpy, OpenBLAS, torch), each
// a Python script of bench/ run as a process of its own under Debian's
// /usr/bin/python3, so that nothing it loads or starts (OpenBLAS's threads,
// its buffers) shares a process with the runtime it is compared with.
//
// Each runs at its best on this processor: the machine's environment holds
// OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE for older OpenBLAS builds, which
// hold 0.3.21 to its Haswell kernels (half the f32 product rate of the
// AVX-512 ones it picks itself), so the anchors run without them, at the
// row's thread count; the first line each prints is the settings it ran
// under (kernel choice, threads, variables), shown as the row's label.
//
// Two ways to run one:
//   alternate()       ours and the anchor in turn, A B A B: one untimed
//                     call each first, then rounds of the same number of
//                     calls, each round's time per call; the medians and
//                     the median of the per-round ratios are reported.
//   vn_numpy_anchor() the anchor's best time per call of a few rounds, one
//                     process, beside a row of ours that Google Benchmark
//                     times (its mean, so the anchor's figure is the
//                     stronger statistic).
#pragma once

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace vn_bench {

// The environment of an anchor: ours less the OpenBLAS overrides, with
// OPENBLAS_NUM_THREADS and OMP_NUM_THREADS at `threads`, and `extra`.
inline std::vector<std::string> anchor_environment(int threads, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    const std::string s = *e;
    if (s.rfind("OPENBLAS_", 0) == 0 || s.rfind("OMP_NUM_THREADS=", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back("OPENBLAS_NUM_THREADS=" + std::to_string(threads));
  env.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A script of bench/ serving timed rounds on request (numpy_timing.py's
// serve mode), kept running and warm for the benchmark's lifetime.
class anchor_process {
 public:
  anchor_process(const char* script, int threads, const std::vector<std::string>& extra = {}) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<std::string> env = anchor_environment(threads, extra);
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = std::string(VN_BENCH_DIR) + "/" + script, python = "/usr/bin/python3", mode = "serve";
    char* argv[] = {python.data(), path.data(), mode.data(), nullptr};
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    char line[1024];
    if (pid_ > 0 && from_ && fgets(line, sizeof line, from_)) {
      settings_ = line;
      while (!settings_.empty() && settings_.back() == '\n') settings_.pop_back();
      ok_ = true;
    }
  }
  ~anchor_process() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  anchor_process(const anchor_process&) = delete;
  anchor_process& operator=(const anchor_process&) = delete;

  bool ok() const { return ok_; }
  const std::string& settings() const { return settings_; }

  // One round of `calls` calls of the operation: seconds per call, or 0;
  // *cpu the process's processor seconds per call.
  double round(const char* op, int calls, double* cpu) {
    if (!ok_) return 0;
    fprintf(to_, "%s %d\n", op, calls);
    fflush(to_);
    double seconds = 0;
    if (fscanf(from_, "%lf %lf", &seconds, cpu) != 2) ok_ = false;
    return ok_ ? seconds : 0;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ok_ = false;
  std::string settings_;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The medians of ours and the anchor's time per call over alternating
// rounds, and the median of the per-round ratios (the anchor's time over
// ours: above 1 is faster than the anchor); the same of the processor time
// each process spent, every thread of it, which a loaded machine's time
// slicing does not lengthen.
struct alternated {
  double ours = 0, anchor = 0, ratio = 0;
  double ours_cpu = 0, anchor_cpu = 0, cpu_ratio = 0;
  bool ok = false;
};

inline double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Ours and each anchor in turn, A B C A B C: one untimed call each first,
// then `rounds` rounds of `calls` calls; one result per anchor.
template <class F>
std::vector<alternated> alternate(const std::vector<anchor_process*>& peers, const char* op, int rounds, int calls,
                                  F ours) {
  std::vector<alternated> r(peers.size());
  for (anchor_process* p : peers)
    if (!p->ok()) return r;
  ours();  // warm, as each anchor's first request is
  std::vector<double> mine, mine_cpu;
  std::vector<std::vector<double>> theirs(peers.size()), ratios(peers.size()), theirs_cpu(peers.size()),
      cpu_ratios(peers.size());
  for (int i = 0; i < rounds; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_seconds();
    for (int c = 0; c < calls; c++) ours();
    mine_cpu.push_back((process_seconds() - c0) / calls);
    mine.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls);
    for (size_t a = 0; a < peers.size(); a++) {
      double cpu = 0;
      theirs[a].push_back(peers[a]->round(op, calls, &cpu));
      if (theirs[a].back() <= 0) return r;
      theirs_cpu[a].push_back(cpu);
      ratios[a].push_back(theirs[a].back() / mine.back());
      cpu_ratios[a].push_back(mine_cpu.back() > 0 ? cpu / mine_cpu.back() : 0);
    }
  }
  for (size_t a = 0; a < peers.size(); a++)
    r[a] = {median(mine),
            median(theirs[a]),
            median(ratios[a]),
            median(mine_cpu),
            median(theirs_cpu[a]),
            median(cpu_ratios[a]),
            true};
  return r;
}

template <class F>
alternated alternate(anchor_process& peer, const char* op, int rounds, int calls, F ours) {
  return alternate(std::vector<anchor_process*>{&peer}, op, rounds, calls, ours)[0];
}

// Reports an alternated row: the iteration time is ours (manual time), the
// anchor's time and the ratio are counters, the anchor's settings the label.
inline void report_alternated(benchmark::State& state, const anchor_process& peer, const alternated& r,
                              const char* anchor_name) {
  if (!r.ok) {
    state.SkipWithError("the anchor did not run (/usr/bin/python3 with its packages)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(r.ours);
  state.counters["ours_ms"] = r.ours * 1e3;
  state.counters[std::string(anchor_name) + "_ms"] = r.anchor * 1e3;
  state.counters[std::string(anchor_name) + "_over_ours"] = r.ratio;
  state.counters["cpu_" + std::string(anchor_name) + "_over_ours"] = r.cpu_ratio;
  state.SetLabel(peer.settings());
}

}  // namespace vn_bench

// numpy's figure beside the runtime's own, in the same run: the best time
// per call of one operation of a reference script in bench/ (its own
// process, the OpenBLAS overrides unset, the threads the script sets), reported as the
// iteration time of a manual-time benchmark with its settings as the label.
inline void vn_numpy_anchor(benchmark::State& state, const char* script, const char* op) {
  std::string command = "/usr/bin/env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 ";
  command += std::string(VN_BENCH_DIR) + "/" + script + " " + op + " 2>/dev/null";
  double seconds = 0;
  char settings[1024] = "";
  if (FILE* p = popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%lf\n", &seconds) != 1) seconds = 0;
    if (!std::fgets(settings, sizeof settings, p)) settings[0] = 0;
    pclose(p);
  }
  settings[std::strcspn(settings, "\n")] = 0;
  for (auto _ : state) {
    if (seconds <= 0) {
      state.SkipWithError("/usr/bin/python3 with numpy not found");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetLabel(settings);
}
