// HTTP/2 serving figures: h2load fetching one 1,000-byte body over TLS and
// cleartext from the serving program (one provider worker), with nghttpd
// and h2o (one thread each) serving the same file in the same run as the
// anchors; -n 200000 -c 8 -m 8 (64 requests in flight) and -n 50000 -c 1
// -m 1 (one request at a time: the round trip through the application).
// Beside each rate, what a request cost the server: processor time and
// voluntary context switches (sleeps) of all its threads, which hold better
// than the rate on a busy machine.
#include <dirent.h>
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
    std::string d = "/tmp/vn_h2bench.XXXXXX";
    mkdtemp(d.data());
    chmod(d.c_str(), 0755);  // h2o started as root serves as "nobody"
    FILE* f = fopen((d + "/index.html").c_str(), "wb");
    std::string body(1000, 'b');
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    return d;
  }();
  return dir;
}

// Processor seconds and voluntary context switches of a process so far,
// summed over its threads.
struct Usage {
  double seconds = 0;
  double sleeps = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (FILE* f = fopen((dir + "/stat").c_str(), "r")) {
    char line[1024];
    const char* fields = fgets(line, sizeof line, f) != nullptr ? strrchr(line, ')') : nullptr;
    unsigned long long user = 0, system = 0;
    // After the name: state and ten more fields, then user and system time in ticks.
    if (fields != nullptr && sscanf(fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                                    &system) == 2)
      u.seconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    fclose(f);
  }
  if (DIR* tasks = opendir((dir + "/task").c_str())) {
    while (dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      FILE* f = fopen((dir + "/task/" + e->d_name + "/status").c_str(), "r");
      if (f == nullptr) continue;
      char line[256];
      unsigned long long n;
      while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1) u.sleeps += static_cast<double>(n);
      fclose(f);
    }
    closedir(tasks);
  }
  return u;
}

std::vector<std::string> server_command(const std::string& which, bool tls, int port) {
  const auto& pki = vn_test::test_pki();
  const std::string dir = work_dir(), p = std::to_string(port);
  if (which == "serve") {
    std::vector<std::string> c = {VN_SERVE, "--port", p, "--file", dir + "/index.html"};
    if (tls) c.insert(c.end(), {"--tls", pki.chain, pki.key});
    return c;
  }
  if (which == "nghttpd") {
    std::vector<std::string> c = {"/usr/sbin/nghttpd", "-n", "1", "-d", dir};
    if (!tls) c.push_back("--no-tls");
    c.push_back(p);
    if (tls) c.insert(c.end(), {pki.key, pki.chain});
    return c;
  }
  const std::string conf = dir + "/h2o-" + p + ".conf";
  FILE* f = fopen(conf.c_str(), "wb");
  fprintf(f, "num-threads: 1\nerror-log: /dev/null\nlisten:\n  host: 127.0.0.1\n  port: %d\n", port);
  if (tls) fprintf(f, "  ssl:\n    certificate-file: %s\n    key-file: %s\n", pki.chain.c_str(), pki.key.c_str());
  fprintf(f, "hosts:\n  default:\n    paths:\n      /:\n        file.dir: %s\n", dir.c_str());
  fclose(f);
  return {"/usr/bin/h2o", "-c", conf};
}

void H2load(benchmark::State& state, const std::string& which, bool tls, bool one_at_a_time) {
  const int port = provider_bench::free_port(SOCK_STREAM);
  provider_bench::Server server(server_command(which, tls, port), [&] { return provider_bench::listening(port); });
  const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/index.html";
  const int requests = one_at_a_time ? 50000 : 200000;
  const std::string count = std::to_string(requests), clients = one_at_a_time ? "1" : "8";
  double rps = 0, failed = -1;
  Usage before, after;
  for (auto _ : state) {
    before = usage_of(server.pid);
    auto r = vn_test::run_child({"/usr/bin/h2load", "-n", count, "-c", clients, "-m", clients, url}, {"", {}, 300000});
    after = usage_of(server.pid);
    auto at = r.out.find("finished in ");
    auto comma = at == std::string::npos ? at : r.out.find(", ", at);
    if (comma != std::string::npos) rps = atof(r.out.c_str() + comma + 2);
    auto f = r.out.find(" succeeded, ");
    if (f != std::string::npos) failed = atof(r.out.c_str() + f + 12);
    if (comma == std::string::npos) state.SkipWithError(("h2load: " + r.out.substr(0, 400)).c_str());
  }
  state.counters["req_per_s"] = rps;
  state.counters["failed"] = failed;
  state.counters["server_us_per_req"] = (after.seconds - before.seconds) * 1e6 / requests;
  state.counters["server_sleeps_per_req"] = (after.sleeps - before.sleeps) / requests;
}

}  // namespace

// Each anchor beside the serving program, in the order they run.
#define VN_H2LOAD_ROWS(name, one)                                                                                 \
  BENCHMARK_CAPTURE(H2load, serve_cleartext_##name, std::string("serve"), false, one)                              \
      ->Iterations(1)                                                                                             \
      ->Unit(benchmark::kSecond);                                                                                 \
  BENCHMARK_CAPTURE(H2load, nghttpd_cleartext_##name, std::string("nghttpd"), false, one)                          \
      ->Iterations(1)                                                                                             \
      ->Unit(benchmark::kSecond);                                                                                 \
  BENCHMARK_CAPTURE(H2load, h2o_cleartext_##name, std::string("h2o"), false, one)                                  \
      ->Iterations(1)                                                                                             \
      ->Unit(benchmark::kSecond);                                                                                 \
  BENCHMARK_CAPTURE(H2load, serve_tls_##name, std::string("serve"), true, one)->Iterations(1)->Unit(benchmark::kSecond); \
  BENCHMARK_CAPTURE(H2load, nghttpd_tls_##name, std::string("nghttpd"), true, one)                                 \
      ->Iterations(1)                                                                                             \
      ->Unit(benchmark::kSecond);                                                                                 \
  BENCHMARK_CAPTURE(H2load, h2o_tls_##name, std::string("h2o"), true, one)->Iterations(1)->Unit(benchmark::kSecond)

VN_H2LOAD_ROWS(c8m8, false);
VN_H2LOAD_ROWS(c1m1, true);
