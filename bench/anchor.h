// Running a measurement, or the outside program that anchors it, in a child
// process of its own: the runtime's settings are read once per process and
// its shutdown is final, and peak memory is only known per process.  Both
// print their figure on standard output.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vn_bench {

struct child_run {
  bool ok = false;      // started and exited with 0
  std::string out;      // what it printed
  double value = 0;     // the first number it printed
  long max_rss_kb = 0;  // its peak resident memory
  // The peak of resident memory plus page tables (VmRSS + VmPTE), and the
  // page tables at that moment, sampled every 20 ms while it ran.
  long max_rss_pte_kb = 0;
  long pte_at_peak_kb = 0;
};

// VmRSS and VmPTE of a running process in KiB; false once it is gone.
inline bool memory_now(pid_t pid, long* rss_kb, long* pte_kb) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[256];
  *rss_kb = *pte_kb = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    sscanf(line, "VmRSS: %ld", rss_kb);
    sscanf(line, "VmPTE: %ld", pte_kb);
  }
  fclose(f);
  return true;
}

inline child_run finish_child(pid_t pid, int out_fd) {
  child_run r;
  char buf[4096];
  for (;;) {
    pollfd p{out_fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      ssize_t n = read(out_fd, buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    long rss = 0, pte = 0;
    if (memory_now(pid, &rss, &pte) && rss + pte > r.max_rss_pte_kb) {
      r.max_rss_pte_kb = rss + pte;
      r.pte_at_peak_kb = pte;
    }
  }
  close(out_fd);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) == pid) {
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.max_rss_kb = ru.ru_maxrss;
  }
  r.value = strtod(r.out.c_str(), nullptr);
  return r;
}

// Runs fn in a forked child with the environment changes ("NAME=VALUE");
// fn prints its figure.  Call before the parent uses the runtime.
inline child_run run_forked(const std::vector<std::string>& env, const std::function<void()>& fn) {
  int p[2];
  if (pipe(p) != 0) return {};
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    fn();
    fflush(stdout);
    _exit(0);
  }
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return {};
  }
  return finish_child(pid, p[0]);
}

// Runs an anchor program; not ok when it is missing (path empty: not built).
inline child_run run_program(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  if (path.empty() || access(path.c_str(), X_OK) != 0) return {};
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_forked(env, [&] {
    std::vector<char*> a;
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  });
}

}  // namespace vn_bench
