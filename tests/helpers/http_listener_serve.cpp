// A serving program over the vn_http_listener_ exports, as a compiled
// program would write it: four tasks accept, answer with one body and
// release.  The listener benchmark runs it beside the provider-level one.
//
//   vn_helper_http_listener_serve --port N --file PATH [--tls CHAIN KEY]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vnrt/core.h"
#include "vnrt/net.h"

namespace {

constexpr int kTasks = 4;

struct Served {
  vn_http_listener* listener;
  std::string body;
};

int64_t serve(void* arg) VN_CALLBACK;
int64_t serve(void* arg) {
  auto* s = static_cast<Served*>(arg);
  vn_http_listener_request r{};
  while (vn_http_listener_accept(s->listener, &r, -1) == 1) {
    vn_http_listener_respond(&r, 200, "content-type: text/html\n", s->body.data(),
                             static_cast<int64_t>(s->body.size()));
    vn_http_listener_release(&r);
  }
  return 0;
}

std::string read_all(const char* path) {
  std::string out;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  vn_http_listener_config config{};
  config.protocols = 4;
  config.timeout_ms = 30000;
  config.body_limit = 1 << 20;
  Served served{nullptr, "hello\n"};
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      config.port = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--file") == 0 && i + 1 < argc) {
      served.body = read_all(argv[++i]);
    } else if (strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      config.protocols = 1;
      config.chain_file = argv[++i];
      config.key_file = argv[++i];
    }
  }
  char message[256];
  served.listener = vn_http_listener_open(&config, message, sizeof message);
  if (served.listener == nullptr) {
    fprintf(stderr, "%s\n", message);
    return 1;
  }
  printf("port %lld\n", static_cast<long long>(vn_http_listener_port(served.listener)));
  fflush(stdout);
  vn_task* tasks[kTasks];
  for (auto& t : tasks) t = vn_async_spawn1(serve, &served);
  for (auto* t : tasks) vn_async_await(t);
  return 0;
}
