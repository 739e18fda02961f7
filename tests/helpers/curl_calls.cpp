// Makes the HTTP client's calls named on the command line and prints what
// each gave, one line each, for runs that load a chosen libcurl:
//   chdir DIR      changes the current directory first
//   versions       vn_http_versions
//   request        an HTTP/2 request on this thread
//   task-request   the same inside a task
//   session        whether vn_http_session_open gave a session
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vnrt.h"

namespace {

int64_t request_once() {
  vn_http_client_request req{};
  req.method = "GET";
  req.url = "https://127.0.0.1:9/";
  req.version = 2;
  req.timeout_ms = 1000;
  vn_http_client_response resp{};
  return vn_http_request_versioned(&req, &resp);
}

int64_t VN_CALLBACK request_task(void*) { return request_once(); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* c = argv[i];
    if (strcmp(c, "chdir") == 0 && i + 1 < argc) {
      if (chdir(argv[++i]) != 0) return 2;
    } else if (strcmp(c, "versions") == 0) {
      std::printf("versions %lld\n", static_cast<long long>(vn_http_versions()));
    } else if (strcmp(c, "request") == 0) {
      std::printf("request %lld\n", static_cast<long long>(request_once()));
    } else if (strcmp(c, "task-request") == 0) {
      std::printf("task-request %lld\n",
                  static_cast<long long>(vn_async_await(vn_async_spawn_ptr(&request_task, nullptr))));
    } else if (strcmp(c, "session") == 0) {
      vn_http_session* s = vn_http_session_open();
      std::printf("session %s\n", s ? "ok" : "null");
      if (s) vn_http_session_close(s);
    }
  }
  return 0;
}
