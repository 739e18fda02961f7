// HTTP client figures: 10,000 small GETs over TLS HTTP/2 to nghttpd, as
// batches of 16 in one session (one connection), from a plain thread and
// from a task, with each libcurl; h2load -c1 -m16 against the same server
// in the same run is the anchor (the goal: at least half its rate).  A
// second anchor is libcurl alone: the same batches and options in its own
// perform and poll loop, with nothing of the runtime in between, which is
// the most any binding of that libcurl can reach.  Each run is a child
// process of its own: libcurl loads once per process.
#include <dlfcn.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <string>
#include <vector>

#include "anchor.h"
#include "provider_bench.h"
#include "support/test_pki.h"
#include "support/vn_test.h"
#include "vnrt.h"

namespace {

constexpr int kRequests = 10000, kBatch = 16;

struct Served {
  std::string dir;
  int port;
  provider_bench::Server server;
  Served()
      : dir(make_dir()),
        port(provider_bench::free_port(SOCK_STREAM)),
        server({"/usr/sbin/nghttpd", "-n", "1", "-d", dir, std::to_string(port), vn_test::test_pki().key,
                vn_test::test_pki().chain},
               [this] { return provider_bench::listening(port); }) {}
  std::string url() const { return "https://localhost:" + std::to_string(port) + "/small"; }
  static std::string make_dir() {
    std::string d = "/tmp/vn_clientbench.XXXXXX";
    mkdtemp(d.data());
    FILE* f = fopen((d + "/small").c_str(), "wb");
    fputs("hello, client\n", f);
    fclose(f);
    return d;
  }
};

Served& served() {
  static Served s;
  return s;
}

std::string g_url;

// Requests per second of the whole run, or 0 when any request failed.
double session_rate() {
  vn_http_session* s = vn_http_session_open();
  if (s == nullptr) return 0;
  vn_http_client_request req{};
  req.method = "GET";
  req.url = g_url.c_str();
  req.version = 2;
  req.timeout_ms = 30000;
  req.max_body = 1 << 20;
  req.ca_file = vn_test::test_pki().ca.c_str();
  std::vector<vn_http_client_request> reqs(kBatch, req);
  vn_http_client_response resps[kBatch];
  int64_t results[kBatch];
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < kRequests && ok; done += kBatch) {
    ok = vn_http_session_request(s, reqs.data(), resps, results, kBatch) == 0;
    for (int i = 0; i < kBatch; i++) {
      ok = ok && results[i] == 0 && resps[i].status == 200;
      vn_native_free(resps[i].body);
      vn_native_free(resps[i].headers);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  vn_http_session_close(s);
  return ok ? kRequests / secs : 0;
}

// libcurl's entry points, from the same file the runtime loads.
struct Curl {
  void* lib = nullptr;
#define VN_CURL_FN(name) decltype(&::name) name = nullptr;
#define VN_CURL_FNS(X)        \
  X(curl_global_init)         \
  X(curl_easy_init)           \
  X(curl_easy_setopt)         \
  X(curl_easy_cleanup)        \
  X(curl_multi_init)          \
  X(curl_multi_setopt)        \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)       \
  X(curl_multi_poll)          \
  X(curl_multi_info_read)     \
  X(curl_multi_cleanup)
  VN_CURL_FNS(VN_CURL_FN)
  bool load(const std::string& path) {
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    bool ok = lib != nullptr;
#define VN_CURL_SYM(name) ok = ok && (*reinterpret_cast<void**>(&name) = dlsym(lib, #name)) != nullptr;
    VN_CURL_FNS(VN_CURL_SYM)
    return ok && curl_global_init(CURL_GLOBAL_ALL) == 0;
  }
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl's own rate over the same batches, or 0 when any transfer failed.
double libcurl_rate(const std::string& path) {
  Curl c;
  if (!c.load(path)) return 0;
  CURLM* multi = c.curl_multi_init();
  c.curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  c.curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < kRequests && ok; done += kBatch) {
    CURL* easy[kBatch];
    for (CURL*& e : easy) {
      e = c.curl_easy_init();
      c.curl_easy_setopt(e, CURLOPT_URL, g_url.c_str());
      c.curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE});
      c.curl_easy_setopt(e, CURLOPT_CAINFO, vn_test::test_pki().ca.c_str());
      c.curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      c.curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
      c.curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
      c.curl_multi_add_handle(multi, e);
    }
    for (int running = 1; ok && running > 0;) {
      ok = c.curl_multi_perform(multi, &running) == CURLM_OK;
      if (ok && running > 0) ok = c.curl_multi_poll(multi, nullptr, 0, 1000, nullptr) == CURLM_OK;
    }
    int left = 0;
    while (CURLMsg* m = c.curl_multi_info_read(multi, &left)) ok = ok && m->data.result == CURLE_OK;
    for (CURL* e : easy) {
      c.curl_multi_remove_handle(multi, e);
      c.curl_easy_cleanup(e);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.curl_multi_cleanup(multi);
  return ok ? kRequests / secs : 0;
}

int64_t VN_CALLBACK rate_task(void* out) {
  *static_cast<double*>(out) = session_rate();
  return 0;
}

double h2load_rate() {
  auto r = vn_test::run_child(
      {"/usr/bin/h2load", "-n", std::to_string(kRequests), "-c", "1", "-m", std::to_string(kBatch), served().url()},
      {"", {}, 300000});
  auto at = r.out.find("finished in ");
  auto comma = at == std::string::npos ? at : r.out.find(", ", at);
  return comma == std::string::npos ? 0 : atof(r.out.c_str() + comma + 2);
}

void Session(benchmark::State& state, const std::string& libcurl, bool in_task) {
  g_url = served().url();
  const std::string path = libcurl == "debian" ? VN_SYSTEM_LIBCURL : std::string(VN_BIN_DIR) + "/libcurl.so.4";
  double rate = 0, anchor = 0, alone = 0;
  for (auto _ : state) {
    anchor = h2load_rate();
    alone = vn_bench::run_forked({}, [&] { printf("%f\n", libcurl_rate(path)); }).value;
    auto r = vn_bench::run_forked({"VN_LIBCURL_PATH=" + path, "VN_ASYNC_THREADS=1"}, [&] {
      double v = 0;
      if (in_task)
        vn_async_await(vn_async_spawn_ptr(&rate_task, &v));
      else
        v = session_rate();
      printf("%f\n", v);
    });
    rate = r.value;
    if (rate <= 0) state.SkipWithError(("session run failed: " + r.out).c_str());
  }
  state.counters["req_per_s"] = rate;
  state.counters["h2load_req_per_s"] = anchor;
  state.counters["ratio"] = anchor > 0 ? rate / anchor : 0;
  state.counters["libcurl_alone_req_per_s"] = alone;
  state.counters["ratio_to_alone"] = alone > 0 ? rate / alone : 0;
}

BENCHMARK_CAPTURE(Session, default_thread, std::string("default"), false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Session, default_task, std::string("default"), true)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Session, debian_thread, std::string("debian"), false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Session, debian_task, std::string("debian"), true)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
