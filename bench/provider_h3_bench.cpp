// HTTP/3 serving figures: gtlsclient -q --exit-on-all-streams-close -n 20000
// fetching one 1,000-byte body, and one 256 MiB download, from the serving
// program (one provider worker) and from gtlsserver serving the same files
// in the same run (its stream limit set to the provider's 64), as the anchor.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "provider_bench.h"
#include "support/test_pki.h"
#include "support/vn_test.h"

namespace {

constexpr size_t kSmall = 1000;
constexpr size_t kLarge = size_t{256} << 20;

vn_test::ChildResult gtlsclient(int port, const std::vector<std::string>& options, const std::string& path) {
  std::vector<std::string> argv = {"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), "https://localhost" + path});
  return vn_test::run_child(argv, {"", {}, 600000});
}

// UDP has no connect to probe with: a first request tells it serves.
bool serving(int port) { return gtlsclient(port, {"--timeout", "1s"}, "/small").exit_code == 0; }

// The served files (over 256 MiB) go when the run ends.
struct WorkDir {
  std::string path = "/tmp/vn_h3bench.XXXXXX";
  WorkDir() { mkdtemp(path.data()); }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string work_dir() {
  static WorkDir kept;
  static std::string dir = [] {
    const std::string d = kept.path;
    for (auto [name, size] : {std::pair<const char*, size_t>{"small", kSmall}, {"large", kLarge}}) {
      FILE* f = fopen((d + "/" + name).c_str(), "wb");
      std::string block(1 << 20, 'b');
      for (size_t left = size; left > 0;) {
        size_t n = left < block.size() ? left : block.size();
        fwrite(block.data(), 1, n, f);
        left -= n;
      }
      fclose(f);
    }
    return d;
  }();
  return dir;
}

// The serving program answers every path with its one file.
std::vector<std::string> server_command(const std::string& which, const char* file, int port) {
  const auto& pki = vn_test::test_pki();
  const std::string dir = work_dir(), p = std::to_string(port);
  // The large body goes out as an open file: memory replies stop at 64 MiB.
  if (which == "serve")
    return {VN_SERVE,
            "--tls",
            pki.chain,
            pki.key,
            "--protocols",
            "2",
            "--port",
            p,
            std::string(file) == "large" ? "--send-file" : "--file",
            dir + "/" + file};
  return {"/usr/sbin/gtlsserver", "-q", "--max-streams-bidi=64", "-d", dir, "127.0.0.1", p, pki.key, pki.chain};
}

double seconds_of(const std::function<int()>& run, bool* ok) {
  const auto start = std::chrono::steady_clock::now();
  *ok = run() == 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Requests(benchmark::State& state, const std::string& which) {
  const int port = provider_bench::free_port(SOCK_DGRAM);
  provider_bench::Server server(server_command(which, "small", port), [&] { return serving(port); });
  double rps = 0;
  for (auto _ : state) {
    bool ok = false;
    const double s = seconds_of([&] { return gtlsclient(port, {"-n", "20000"}, "/small").exit_code; }, &ok);
    if (!ok) state.SkipWithError("gtlsclient failed");
    rps = 20000 / s;
  }
  state.counters["req_per_s"] = rps;
}

void Download(benchmark::State& state, const std::string& which) {
  const int port = provider_bench::free_port(SOCK_DGRAM);
  provider_bench::Server server(server_command(which, "large", port), [&] { return serving(port); });
  // Saved in memory (tmpfs) for both servers alike, to check the size.
  std::string saved = "/dev/shm/vn_h3bench.XXXXXX";
  mkdtemp(saved.data());
  double rate = 0;
  for (auto _ : state) {
    bool ok = false;
    const double s = seconds_of([&] { return gtlsclient(port, {"--download", saved}, "/large").exit_code; }, &ok);
    struct stat st;
    if (!ok || stat((saved + "/large").c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != kLarge)
      state.SkipWithError("gtlsclient failed");
    rate = static_cast<double>(kLarge) / (1 << 20) / s;
  }
  unlink((saved + "/large").c_str());
  rmdir(saved.c_str());
  state.counters["MiB_per_s"] = rate;
}

}  // namespace

BENCHMARK_CAPTURE(Requests, serve, std::string("serve"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Requests, gtlsserver, std::string("gtlsserver"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Download, serve, std::string("serve"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Download, gtlsserver, std::string("gtlsserver"))->Iterations(1)->Unit(benchmark::kSecond);
