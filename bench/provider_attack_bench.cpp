// The serving program under departing and slow HTTP/2 peers, with nghttpd
// and h2o (one thread each) under the same attacks in the same run as the
// anchors.  Cleartext HTTP/2; python3-h2 keeps each attack up
// (tests/provider/h2_hostile_peer.py attack ...) while curl, a fresh client,
// fetches / twenty times, 100 ms apart:
//   goaway     64 connections winding down after a GOAWAY (earned with a bad
//              frame, or their own), each replaced once the server closed it
//   flood      one sender after another that keeps sending after its GOAWAY
//   stalled8   8 connections with a zero stream window, 64 unread replies of
//   stalled64  a 1 MiB body each (64 connections)
// Figures: the fresh client's slowest fetch and its fetches without 200; the
// server's resident memory before, at its peak and a few seconds after the
// attackers left; for the flood, the most bytes one sender got out after
// its GOAWAY's cause (an upper bound of what the server read, with the
// sockets' buffers).  Beside them the machine's load.
//
// HTTP/3 has no anchor here (nghttpd serves none, and Debian's h2o 2.2
// neither): 60 gtlsclients each fetch 64 replies of 1 MiB through 4 KiB
// stream windows while curl (HTTP/2 over TLS) and gtlsclient fetch / twenty
// times, 100 ms apart, from the same listener.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "provider_bench.h"
#include "support/test_pki.h"
#include "support/vn_test.h"

namespace {

std::string work_dir() {
  static std::string dir = [] {
    std::string d = "/tmp/vn_attackbench.XXXXXX";
    mkdtemp(d.data());
    chmod(d.c_str(), 0755);  // h2o started as root serves as "nobody"
    FILE* f = fopen((d + "/index.html").c_str(), "wb");
    std::string body(1 << 20, 'b');
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    return d;
  }();
  return dir;
}

std::vector<std::string> server_command(const std::string& which, int port) {
  const std::string dir = work_dir(), p = std::to_string(port);
  if (which == "serve") return {VN_SERVE, "--port", p, "--file", dir + "/index.html"};
  if (which == "nghttpd") return {"/usr/sbin/nghttpd", "-n", "1", "-d", dir, "--no-tls", p};
  const std::string conf = dir + "/h2o-" + p + ".conf";
  FILE* f = fopen(conf.c_str(), "wb");
  fprintf(f, "num-threads: 1\nerror-log: /dev/null\nlisten:\n  host: 127.0.0.1\n  port: %d\n", port);
  fprintf(f, "hosts:\n  default:\n    paths:\n      /:\n        file.dir: %s\n", dir.c_str());
  fclose(f);
  return {"/usr/bin/h2o", "-c", conf};
}

// Resident memory of a process in MiB: now (VmRSS) or its peak (VmHWM).
double resident_mib(pid_t pid, const char* field) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  double kib = -1;
  const size_t n = strlen(field);
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, field, n) == 0) kib = atof(line + n + 1);
  fclose(f);
  return kib / 1024;
}

double load() {
  double l = -1;
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &l) != 1) l = -1;
    fclose(f);
  }
  return l;
}

// The attacker: a python3-h2 program whose standard input ends the attack.
struct Attacker {
  pid_t pid = -1;
  int in = -1, out = -1;
  explicit Attacker(std::vector<std::string> argv) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
  }
  // The next line it prints ("" when it ended).
  std::string line() {
    std::string s;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  // Ends the attack; what it printed last.
  std::string stop() {
    close(in);
    in = -1;
    std::string last = line();
    waitpid(pid, nullptr, 0);
    pid = -1;
    return last;
  }
  ~Attacker() {
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

void Attack(benchmark::State& state, const std::string& which, const std::string& kind, int connections) {
  const int port = provider_bench::free_port(SOCK_STREAM);
  provider_bench::Server server(server_command(which, port), [&] { return provider_bench::listening(port); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
  const std::vector<std::string> fetch = {"/usr/bin/curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null",
                                          "-w", "%{http_code} %{time_total}", "--max-time", "10", url};
  double slowest = 0, failed = 0, before = 0, peak = 0, after = 0, load_seen = 0, sent_after_goaway = -1;
  for (auto _ : state) {
    vn_test::run_child(fetch);  // warm
    before = resident_mib(server.pid, "VmRSS:");
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/provider/h2_hostile_peer.py",
                                     "attack", kind, std::to_string(port)};
    if (connections > 0) argv.push_back(std::to_string(connections));
    Attacker attacker(argv);
    if (attacker.line() != "ready") {
      state.SkipWithError("the attack did not start");
      break;
    }
    for (int i = 0; i < 20; i++) {
      auto r = vn_test::run_child(fetch);
      const double seconds = r.out.size() > 4 ? atof(r.out.c_str() + 4) : 10;
      if (r.out.rfind("200 ", 0) != 0) failed++;
      if (seconds > slowest) slowest = seconds;
      const double now = resident_mib(server.pid, "VmRSS:");
      if (now > peak) peak = now;
      usleep(100000);
    }
    load_seen = load();
    const std::string summary = attacker.stop();
    const auto at = summary.find("GOAWAY's cause: ");
    if (at != std::string::npos) sent_after_goaway = atof(summary.c_str() + at + 16) / 1048576;
    // The connections the attackers left wind down; the memory they held
    // goes back.
    sleep(4);
    after = resident_mib(server.pid, "VmRSS:");
  }
  state.counters["fresh_slowest_ms"] = slowest * 1000;
  state.counters["fresh_failed"] = failed;
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_after_mib"] = after;
  if (sent_after_goaway >= 0) state.counters["sent_after_goaway_mib"] = sent_after_goaway;
  state.counters["load"] = load_seen;
}

double seconds_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void SlowHttp3Readers(benchmark::State& state) {
  const auto& pki = vn_test::test_pki();
  const int port = provider_bench::free_port(SOCK_DGRAM);
  provider_bench::Server server({VN_SERVE, "--port", std::to_string(port), "--file", work_dir() + "/index.html",
                                 "--tls", pki.chain, pki.key, "--protocols", "3"},
                                [&] { return provider_bench::listening(port); });
  const std::vector<std::string> h2_fetch = {"/usr/bin/curl", "-sS", "--http2", "--cacert", pki.ca, "-o", "/dev/null",
                                             "-w", "%{http_code} %{time_total}", "--max-time", "10",
                                             "https://localhost:" + std::to_string(port) + "/"};
  const std::vector<std::string> h3_fetch = {"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "--timeout",
                                             "10s", "127.0.0.1", std::to_string(port), "https://localhost/"};
  double slowest2 = 0, slowest3 = 0, failed = 0, before = 0, peak = 0, after = 0, load_seen = 0;
  for (auto _ : state) {
    vn_test::run_child(h2_fetch);
    before = resident_mib(server.pid, "VmRSS:");
    std::vector<pid_t> readers;
    std::vector<std::string> argv = {"/usr/bin/gtlsclient", "-q", "--max-stream-data-bidi-local=4096",
                                     "--max-data=262144", "-n", "64", "127.0.0.1", std::to_string(port),
                                     "https://localhost/"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    for (int i = 0; i < 60; i++) {
      pid_t pid;
      if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) readers.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    sleep(2);
    for (int i = 0; i < 20; i++) {
      auto r = vn_test::run_child(h2_fetch);
      if (r.out.rfind("200 ", 0) != 0) failed++;
      const double s2 = r.out.size() > 4 ? atof(r.out.c_str() + 4) : 10;
      if (s2 > slowest2) slowest2 = s2;
      const double start = seconds_now();
      r = vn_test::run_child(h3_fetch);
      const double s3 = seconds_now() - start;
      if (r.exit_code != 0) failed++;
      if (s3 > slowest3) slowest3 = s3;
      const double now = resident_mib(server.pid, "VmRSS:");
      if (now > peak) peak = now;
      usleep(100000);
    }
    load_seen = load();
    // Interrupted, gtlsclient closes its connection before it ends.
    for (pid_t pid : readers) kill(pid, SIGINT);
    for (pid_t pid : readers) waitpid(pid, nullptr, 0);
    sleep(4);
    after = resident_mib(server.pid, "VmRSS:");
  }
  state.counters["fresh_h2_slowest_ms"] = slowest2 * 1000;
  state.counters["fresh_h3_slowest_ms"] = slowest3 * 1000;
  state.counters["fresh_failed"] = failed;
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_after_mib"] = after;
  state.counters["load"] = load_seen;
}

}  // namespace

#define VN_ATTACK_ROWS(name, kind, connections)                                                              \
  BENCHMARK_CAPTURE(Attack, serve_##name, std::string("serve"), std::string(kind), connections)             \
      ->Iterations(1)                                                                                        \
      ->Unit(benchmark::kSecond);                                                                            \
  BENCHMARK_CAPTURE(Attack, nghttpd_##name, std::string("nghttpd"), std::string(kind), connections)         \
      ->Iterations(1)                                                                                        \
      ->Unit(benchmark::kSecond);                                                                            \
  BENCHMARK_CAPTURE(Attack, h2o_##name, std::string("h2o"), std::string(kind), connections)->Iterations(1)->Unit(benchmark::kSecond)

VN_ATTACK_ROWS(goaway, "goaway", 0);
VN_ATTACK_ROWS(flood, "flood", 0);
VN_ATTACK_ROWS(stalled8, "stalled", 8);
VN_ATTACK_ROWS(stalled64, "stalled", 64);
BENCHMARK(SlowHttp3Readers)->Iterations(1)->Unit(benchmark::kSecond);
