// HTTP/2 listener figures: h2load -n 200000 -c 8 -m 8 fetching one
// 1,000-byte body over TLS from a program answering through the
// vn_http_listener_ exports in four tasks, from the provider-level serving
// program (the provider's interface alone) and from nghttpd (one thread),
// all in the same run.  The listener should reach 0.9x the provider-level
// figure and at least nghttpd's.
#include <sys/stat.h>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "provider_bench.h"
#include "support/test_pki.h"
#include "support/vn_test.h"

namespace {

// One directory with the 1,000-byte body, shared by every server.
const std::string& body_dir() {
  static const std::string dir = [] {
    char d[] = "/tmp/vn_listener_bench.XXXXXX";
    mkdtemp(d);
    chmod(d, 0755);
    std::string body(1000, 'b');
    FILE* f = fopen((std::string(d) + "/index.html").c_str(), "wb");
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    return std::string(d);
  }();
  return dir;
}

std::vector<std::string> command(const std::string& which, int port) {
  const auto& pki = vn_test::test_pki();
  const std::string p = std::to_string(port), file = body_dir() + "/index.html";
  if (which == "nghttpd") return {"/usr/sbin/nghttpd", "-n", "1", "-d", body_dir(), p, pki.key, pki.chain};
  std::string program = which == "listener" ? vn_test::helper_path("http_listener_serve") : VN_SERVE;
  return {program, "--port", p, "--file", file, "--tls", pki.chain, pki.key};
}

void H2loadTls(benchmark::State& state, const std::string& which) {
  const int port = provider_bench::free_port(SOCK_STREAM);
  provider_bench::Server server(command(which, port), [&] { return provider_bench::listening(port); });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/index.html";
  double rps = 0, succeeded = 0;
  for (auto _ : state) {
    auto r = vn_test::run_child({"/usr/bin/h2load", "-n", "200000", "-c", "8", "-m", "8", url}, {"", {}, 300000});
    size_t at = r.out.find("req/s");
    size_t from = r.out.rfind(", ", at);
    if (at == std::string::npos || from == std::string::npos) {
      state.SkipWithError(("h2load: " + r.out.substr(0, 400)).c_str());
      continue;
    }
    rps = atof(r.out.c_str() + from + 2);
    size_t ok = r.out.find(" succeeded, ");
    if (ok != std::string::npos) succeeded = atof(r.out.c_str() + r.out.rfind(", ", ok) + 2);
  }
  state.counters["req_per_s"] = rps;
  state.counters["succeeded"] = succeeded;
}

}  // namespace

BENCHMARK_CAPTURE(H2loadTls, listener_4_tasks, std::string("listener"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(H2loadTls, provider_serve, std::string("serve"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(H2loadTls, nghttpd, std::string("nghttpd"))->Iterations(1)->Unit(benchmark::kSecond);
