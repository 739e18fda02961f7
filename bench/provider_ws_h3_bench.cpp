// WebSocket over HTTP/3 figures: echo round trips of a 125-byte text message
// and the rate of 1 MiB binary messages echoed, between
// vn_ws_connect_versioned and vn_ws_accept_stream on our own listener, over
// HTTP/3 and, as the anchor for round trips, over HTTP/2 in the same run.
// The anchor for the rate is gtlsclient downloading 256 MiB from gtlsserver:
// what QUIC over these libraries moves on this machine.  Goals: the MiB/s at
// least half the download's, the round trips at least 0.8x HTTP/2's.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "provider_bench.h"
#include "support/test_pki.h"
#include "support/vn_test.h"
#include "vnrt/core.h"
#include "vnrt/net.h"

namespace {

constexpr int64_t kHttp2 = 1, kHttp3 = 2;  // listener protocol bits
constexpr int64_t kMessageMax = 4 << 20;
constexpr size_t kLarge = size_t{256} << 20;

// A WebSocket listener whose one connection echoes every message, and a
// client connected to it over the given HTTP version.
struct EchoPair {
  explicit EchoPair(int64_t version) {
    const auto& pki = vn_test::test_pki();
    vn_http_listener_config lc{nullptr, pki.chain.c_str(), pki.key.c_str(), 0, version == 3 ? kHttp3 : kHttp2, 300000,
                               1 << 20};
    char message[256] = "";
    listener = vn_http_listener_websocket_open(&lc, message, sizeof message);
    if (listener == nullptr) return;
    server = std::thread([l = listener] {
      vn_http_listener_request r{};
      if (vn_http_listener_accept(l, &r, 60000) != 1) return;
      int64_t ws = vn_ws_accept_stream(&r, 300000, nullptr);
      for (vn_ws_message m{}; ws > 0 && vn_ws_receive(ws, kMessageMax, &m) == 0 && m.opcode != 8;) {
        vn_ws_send(ws, m.opcode, m.data, m.length);
        vn_native_free(m.data);
      }
      if (ws > 0) vn_ws_disconnect(ws);
    });
    vn_ws_connect_config k{
        "localhost", "localhost", "/bench", nullptr, nullptr, pki.ca.c_str(), vn_http_listener_port(listener),
        version,     300000};
    client = vn_ws_connect_versioned(&k);
  }
  ~EchoPair() {
    if (client > 0) {
      const char close_body[] = {0x03, static_cast<char>(0xE8)};
      vn_ws_send(client, 8, close_body, 2);
      vn_ws_message m{};
      if (vn_ws_receive(client, 1024, &m) == 0) vn_native_free(m.data);
      vn_ws_disconnect(client);
    }
    if (server.joinable()) server.join();
    if (listener != nullptr) vn_http_listener_close(listener);
  }
  // One message there and back.
  bool echo(int64_t opcode, const std::string& bytes) {
    vn_ws_message m{};
    if (vn_ws_send(client, opcode, bytes.data(), static_cast<int64_t>(bytes.size())) != 0 ||
        vn_ws_receive(client, kMessageMax, &m) != 0)
      return false;
    const bool same = m.length == static_cast<int64_t>(bytes.size());
    vn_native_free(m.data);
    return same;
  }
  vn_http_listener* listener = nullptr;
  std::thread server;
  int64_t client = -1;
};

void Echo(benchmark::State& state, int64_t version, int64_t opcode, size_t size) {
  EchoPair pair(version);
  if (pair.client <= 0) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string message(size, opcode == 1 ? 't' : '\x5a');
  for (auto _ : state) {
    if (!pair.echo(opcode, message)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MiB_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(size) / (1 << 20), benchmark::Counter::kIsRate);
}

// The anchor: one 256 MiB file (sparse: gtlsserver reads zeros) served by
// gtlsserver and saved by gtlsclient in memory.
void GtlsDownload(benchmark::State& state) {
  char dir[] = "/dev/shm/vn_ws_h3_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no directory");
    return;
  }
  const std::string root = dir, served = root + "/served", saved = root + "/saved";
  mkdir(served.c_str(), 0755);
  mkdir(saved.c_str(), 0755);
  FILE* f = fopen((served + "/large").c_str(), "wb");
  const bool made = f != nullptr && ftruncate(fileno(f), static_cast<off_t>(kLarge)) == 0;
  if (f != nullptr) fclose(f);
  const auto& pki = vn_test::test_pki();
  const int port = provider_bench::free_port(SOCK_DGRAM);
  auto fetch = [&](const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), "https://localhost/large"});
    return vn_test::run_child(argv, {"", {}, 600000}).exit_code == 0;
  };
  {
    // A first fetch without saving tells the server is up.
    provider_bench::Server server(
        {"/usr/sbin/gtlsserver", "-q", "-d", served, "127.0.0.1", std::to_string(port), pki.key, pki.chain}, [&] {
          return fetch({"--timeout", "1s", "-n", "0"});
        });
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = made && fetch({"--download", saved});
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      struct stat st;
      if (!ok || stat((saved + "/large").c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != kLarge)
        state.SkipWithError("gtlsclient failed");
      state.SetIterationTime(s);
      state.counters["MiB_per_s"] = static_cast<double>(kLarge) / (1 << 20) / s;
    }
  }
  unlink((saved + "/large").c_str());
  unlink((served + "/large").c_str());
  rmdir(saved.c_str());
  rmdir(served.c_str());
  rmdir(dir);
}

}  // namespace

BENCHMARK_CAPTURE(Echo, text125_h3, 3, 1, 125)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(Echo, text125_h2, 2, 1, 125)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(Echo, binary1MiB_h3, 3, 2, size_t{1} << 20)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(Echo, binary1MiB_h2, 2, 2, size_t{1} << 20)->MinTime(2.0)->UseRealTime();
BENCHMARK(GtlsDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
