// Start-up cost: the time from starting a program to its exit, for a hello
// world that prints through the runtime's console export beside the same
// program in plain C with printf.  Two more plain C programs tell the parts
// apart: one with libstdc++ loaded (the runtime's own dependencies) and one
// with libvnrt.so loaded but never called.  Every program runs 41 times,
// the four interleaved in a new random order each round; medians of wall
// time and of the child's CPU time are printed, each with the median of its
// ratios to plain C's run in the same round.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRounds = 41;

struct program {
  const char* name;
  const char* what;
  std::vector<double> wall_us, cpu_us;
};

// One run with standard output to /dev/null; false when it did not exit 0.
bool run_once(const std::string& path, double* wall_us, double* cpu_us) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  *wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  *cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<program> programs = {
      {"startup_hello_c", "plain C printf", {}, {}},
      {"startup_hello_c_libstdcxx", "C printf, libstdc++ loaded", {}, {}},
      {"startup_hello_c_vnrt", "C printf, libvnrt.so loaded", {}, {}},
      {"startup_hello_vn", "say_str through libvnrt.so", {}, {}},
  };
  std::vector<size_t> order(programs.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::mt19937 rng(58);
  for (int round = 0; round < kRounds; round++) {
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      double wall, cpu;
      std::string path = std::string(VN_STARTUP_DIR) + "/" + programs[i].name;
      if (!run_once(path, &wall, &cpu)) {
        std::fprintf(stderr, "%s did not run\n", path.c_str());
        return 1;
      }
      programs[i].wall_us.push_back(wall);
      programs[i].cpu_us.push_back(cpu);
    }
  }
  // Ratios within each round, to plain C's run of the same round: the
  // machine's load moves between rounds, hardly within one.
  std::printf("start to exit, medians of %d interleaved rounds, and medians of the per-round ratios to plain C\n",
              kRounds);
  std::printf("%-30s %10s %8s %10s %8s\n", "program", "wall us", "ratio", "CPU us", "ratio");
  for (const auto& p : programs) {
    std::vector<double> wall_ratio, cpu_ratio;
    for (int r = 0; r < kRounds; r++) {
      wall_ratio.push_back(p.wall_us[r] / programs[0].wall_us[r]);
      if (programs[0].cpu_us[r] > 0) cpu_ratio.push_back(p.cpu_us[r] / programs[0].cpu_us[r]);
    }
    std::printf("%-30s %10.0f %7.2fx %10.0f %7.2fx\n", p.what, median(p.wall_us), median(wall_ratio), median(p.cpu_us),
                cpu_ratio.empty() ? 0.0 : median(cpu_ratio));
  }
  return 0;
}
