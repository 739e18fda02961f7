// HTTP/1.1 framing and the download, each beside its outside anchor from
// the same run: a 20-field request head and a 1 MiB body in 4 KiB chunks
// through our framing code against libhttp-parser over the same bytes in
// memory, and a 1 GiB download against curl -o from the same local server.
#include <http_parser.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/net.h"
#include "platform/clock.h"
#include "vnrt/net.h"

namespace {

// Parses one in-memory request over and over, then times whole downloads from a child process. The
// parsing runs build their bytes before the timed loop and start each iteration with a fresh
// cursor or a reinitialised parser, since a pass uses up its input. Our reader pulls single bytes
// through a callback, while libhttp-parser gets the whole buffer in one call. The download runs
// each own a server object, started before timing and torn down when the benchmark function
// returns.
std::string request_head() {
  std::string h = "POST /upload/items?id=12345 HTTP/1.1\r\nHost: example.com\r\n";
  // 18 of these plus Host and Transfer-Encoding make the 20 fields.
  for (int i = 0; i < 18; i++) h += "X-Field-" + std::to_string(i) + ": value number " + std::to_string(i) + "\r\n";
  h += "Transfer-Encoding: chunked\r\n\r\n";
  return h;
}

std::string chunked_body() {
  std::string b, data(4096, 'c');
  // Chunk sizes are hexadecimal: 1000 is 4096, the length of data, so the two must change
  // together. 256 chunks of 4096 bytes give 1,048,576, the total BM_ChunkedBody checks for.
  for (int i = 0; i < 256; i++) b += "1000\r\n" + data + "\r\n";
  return b + "0\r\n\r\n";
}

struct mem_source {
  const char* p;
  const char* end;
};

int64_t mem_next(void* ctx) {
  auto* m = static_cast<mem_source*>(ctx);
  // The unsigned cast keeps bytes from 0x80 up positive, so that only the end of input gives a
  // negative result.
  return m->p < m->end ? static_cast<uint8_t>(*m->p++) : -4;
}

// A chunked body as the stream reads it: size line, data copied out, CRLF.
int64_t read_chunked(mem_source* src, char* out) {
  // The reader and the copy below share src's cursor: after the size line is read, src->p must
  // stand on the first data byte.
  vn_http1_reader r{mem_next, src};
  char line[kHttp1LineMax];
  int64_t total = 0;
  for (;;) {
    int64_t n = vn_http1_read_line(&r, line);
    int64_t size = n < 0 ? n : vn_http1_chunk_size(line, n);
    // Zero is the last chunk: the total counts only if the trailers also end well. A negative
    // size, from the read or the parse, gives -1.
    if (size <= 0) return size == 0 && vn_http1_read_trailers(&r) == 0 ? total : -1;
    // Each chunk overwrites the one before, so out needs room for the largest chunk, not for the
    // body.
    memcpy(out, src->p, static_cast<size_t>(size));
    src->p += size;
    total += size;
    if (mem_next(src) != '\r' || mem_next(src) != '\n') return -1;
  }
}

void BM_HeadParse(benchmark::State& state) {
  std::string head = request_head();
  static char buf[65537];
  for (auto _ : state) {
    mem_source src{head.data(), head.data() + head.size()};
    vn_http1_reader r{mem_next, &src};
    vn_http1_framing f{};
    benchmark::DoNotOptimize(vn_http1_read_head_bytes(&r, buf, sizeof(buf)) > 0 &&
                             vn_http1_parse_head(buf, 0, false, &f, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeadParse);

int on_body(http_parser* p, const char* at, size_t len) {
  memcpy(static_cast<char*>(p->data), at, len);
  return 0;
}

void BM_HeadParse_HttpParser(benchmark::State& state) {
  std::string head = request_head();
  // With no callbacks set, the parser only walks the head.
  http_parser_settings settings{};
  http_parser p{};
  for (auto _ : state) {
    http_parser_init(&p, HTTP_REQUEST);
    benchmark::DoNotOptimize(http_parser_execute(&p, &settings, head.data(), head.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeadParse_HttpParser);

void BM_ChunkedBody(benchmark::State& state) {
  std::string body = chunked_body();
  static char out[4096];
  for (auto _ : state) {
    mem_source src{body.data(), body.data() + body.size()};
    if (read_chunked(&src, out) != 1 << 20) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_ChunkedBody);

void BM_ChunkedBody_HttpParser(benchmark::State& state) {
  // The head goes first because its Transfer-Encoding field is what puts the parser into chunked
  // mode; the byte count below covers the body alone.
  std::string msg = request_head() + chunked_body();
  static char out[4096];
  http_parser_settings settings{};
  settings.on_body = on_body;
  http_parser p{};
  for (auto _ : state) {
    http_parser_init(&p, HTTP_REQUEST);
    p.data = out;
    http_parser_execute(&p, &settings, msg.data(), msg.size());
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_ChunkedBody_HttpParser);

// A 1 GiB sparse file behind Python's file server; both clients write to
// /dev/null, so the figure is the client's own cost and the server's.
struct GiBServer {
  // Stays -1 if set-up stops before the fork, which the destructor tests: kill(-1) would signal
  // every process we may signal.
  pid_t pid = -1;
  int port = 0;
  char dir[32] = "/tmp/vn_http1_bench_XXXXXX";
  GiBServer() {
    if (mkdtemp(dir) == nullptr) return;
    std::string file = std::string(dir) + "/gib";
    FILE* f = fopen(file.c_str(), "wb");
    if (f == nullptr) return;
    fclose(f);
    if (truncate(file.c_str(), int64_t{1} << 30) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The child's standard output becomes the pipe, on which the parent reads the port number.
      dup2(fds[1], 1);
      execl("/usr/bin/python3", "python3", VN_SOURCE_DIR "/tests/net/download_peer.py", "static", dir,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Without this the parent's own write end would keep the pipe open, and a child that died
    // early would leave fscanf waiting instead of seeing end of file.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    if (fscanf(out, "%d", &port) != 1) port = 0;
    fclose(out);
  }
  ~GiBServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    unlink((std::string(dir) + "/gib").c_str());
    // rmdir takes only an empty directory, so the file goes first.
    rmdir(dir);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/gib"; }
};

void BM_Download1GiB(benchmark::State& state) {
  GiBServer server;
  for (auto _ : state)
    if (vn_http_download(server.url().c_str(), "/dev/null") != 0) state.SkipWithError("download failed");
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}
BENCHMARK(BM_Download1GiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Download1GiB_Curl(benchmark::State& state) {
  GiBServer server;
  std::string cmd = "/usr/bin/curl -s -o /dev/null " + server.url();
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}
// curl's work happens in another process, so the rate needs wall time; this process's CPU time
// would leave it out.
BENCHMARK(BM_Download1GiB_Curl)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
