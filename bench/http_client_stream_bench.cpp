// HTTP client stream figures: a 1 GiB download through one stream from
// nghttpd (cleartext, prior knowledge) against curl --http2-prior-knowledge
// on the same file, and a 256 MiB upload through writes to the caddy echo
// against curl --http2 -T on the same path, both in the same run (the goal:
// at least 0.7 of curl's rate).  Each libcurl runs in a child of its own:
// libcurl loads once per process.  The upload also reports the child's CPU
// time, which shows libcurl 7.88's HTTP/2 upload spinning.
#include <sys/resource.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anchor.h"
#include "net/http_client_peers.h"
#include "support/vn_test.h"
#include "vnrt.h"

namespace {

constexpr int64_t kDownload = int64_t{1} << 30, kUpload = int64_t{256} << 20;

std::string g_dir;

// A file of zeros that takes no disk: the servers read it from the cache.
void sparse(const std::string& path, int64_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f != nullptr) fclose(f);
  if (truncate(path.c_str(), size) != 0) perror(path.c_str());
}

const std::string& dir() {
  if (g_dir.empty()) {
    g_dir = "/tmp/vn_streambench.XXXXXX";
    if (mkdtemp(g_dir.data()) == nullptr) perror("mkdtemp");
    sparse(g_dir + "/download", kDownload);
    sparse(g_dir + "/upload", kUpload);
  }
  return g_dir;
}

vn_http_client_request request(const std::string& url, int64_t version, const char* method) {
  vn_http_client_request r{};
  r.method = method;
  r.url = url.c_str();
  r.version = version;
  r.timeout_ms = 600000;
  r.max_body = INT32_MAX;
  r.ca_file = vn_test::test_pki().ca.c_str();
  return r;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes per second of one stream's download (0 on any failure).
double download_rate(const std::string& url) {
  auto r = request(url, 2, "GET");
  vn_http_client_stream* s = nullptr;
  if (vn_http_client_stream_open(&r, -2, &s) != 0) return 0;
  static char buf[16384];
  int64_t total = 0, n;
  const auto start = std::chrono::steady_clock::now();
  while ((n = vn_http_client_stream_read(s, buf, sizeof buf, -1)) > 0) total += n;
  const double secs = seconds_since(start);
  vn_http_client_stream_close(s);
  return n == 0 && total == kDownload ? static_cast<double>(total) / secs : 0;
}

// Bytes per second of an upload of exact length, its echo read back.
double upload_rate(const std::string& url, int64_t version) {
  auto r = request(url, version, "PUT");
  vn_http_client_stream* s = nullptr;
  if (vn_http_client_stream_open(&r, kUpload, &s) != 0) return 0;
  static char buf[16384];
  int64_t sent = 0, echoed = 0, n = 0;
  const auto start = std::chrono::steady_clock::now();
  while (sent < kUpload && (n = vn_http_client_stream_write(s, buf, kUpload - sent, -1)) > 0) sent += n;
  if (sent == kUpload && vn_http_client_stream_finish_upload(s) == 0)
    while ((n = vn_http_client_stream_read(s, buf, sizeof buf, -1)) > 0) echoed += n;
  const double secs = seconds_since(start);
  vn_http_client_stream_close(s);
  return n == 0 && echoed == kUpload ? static_cast<double>(kUpload) / secs : 0;
}

std::string libcurl_path(const std::string& which) {
  return which == "debian" ? VN_SYSTEM_LIBCURL : std::string(VN_BIN_DIR) + "/libcurl.so.4";
}

// curl's own rate for the same transfer, from its speed figures.
double curl_rate(std::vector<std::string> args, const char* speed) {
  args.insert(args.begin(), "/usr/bin/curl");
  args.insert(args.end(), {"-s", "-o", "/dev/null", "-w", std::string("%{") + speed + "}"});
  auto r = vn_test::run_child(args, {"", {}, 600000});
  return atof(r.out.c_str());
}

void report(benchmark::State& state, const vn_bench::child_run& r, double anchor) {
  if (r.value <= 0) state.SkipWithError(("stream run failed: " + r.out).c_str());
  state.counters["MiB_per_s"] = r.value / (1 << 20);
  state.counters["curl_MiB_per_s"] = anchor / (1 << 20);
  state.counters["ratio"] = anchor > 0 ? r.value / anchor : 0;
}

void Download(benchmark::State& state, const std::string& libcurl) {
  vn_http_test::Nghttpd server(false, dir());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/download";
  vn_bench::child_run r;
  double anchor = 0;
  for (auto _ : state) {
    anchor = curl_rate({"--http2-prior-knowledge", url}, "speed_download");
    r = vn_bench::run_forked({"VN_LIBCURL_PATH=" + libcurl_path(libcurl)}, [&] { printf("%f\n", download_rate(url)); });
  }
  report(state, r, anchor);
}

void Upload(benchmark::State& state, const std::string& libcurl, int64_t version) {
  vn_http_test::Caddy server(dir());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/echo";
  vn_bench::child_run r;
  double anchor = 0, cpu = 0;
  for (auto _ : state) {
    anchor = curl_rate({"--http2", "--cacert", vn_test::test_pki().ca, "-T", dir() + "/upload", url}, "speed_upload");
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    r = vn_bench::run_forked({"VN_LIBCURL_PATH=" + libcurl_path(libcurl)},
                             [&] { printf("%f\n", upload_rate(url, version)); });
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  }
  report(state, r, anchor);
  state.counters["stream_cpu_s"] = cpu;
}

BENCHMARK_CAPTURE(Download, default_h2, std::string("default"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Download, debian_h2, std::string("debian"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Upload, default_h2, std::string("default"), 2)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Upload, debian_h2, std::string("debian"), 2)->Iterations(1)->Unit(benchmark::kSecond);
// Debian's curl speaks no HTTP/3: the anchor stays curl over HTTP/2.
BENCHMARK_CAPTURE(Upload, default_h3, std::string("default"), 3)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
