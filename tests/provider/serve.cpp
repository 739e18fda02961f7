// A serving program over the provider's interface alone, as the runtime
// drives it: wait on the ready socket, accept, answer, free.  Peer tests and
// the benchmark run it.
//
//   vn_helper_serve [--mode buffered|stream] [--tls CHAIN KEY] [--protocols MASK]
//                   [--port N] [--timeout MS] [--limit BYTES] [--file PATH]
//                   [--send-file PATH] [--exit-after N] [--close-after N]
//
// Prints "port N" once it listens.  Paths: /echo answers with the request
// body, /headers with the header block, everything else with the file (or
// "hello\n"): read into memory with --file, handed over as an open file with
// --send-file.  --exit-after calls exit(0) after N answers, with connections
// still running; --close-after closes the listener after N answers and ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vnh.h"

namespace {

struct Settings {
  std::string mode = "buffered";
  std::string chain, key, file_body = "hello\n", send_file;
  vh_listener_options options{};
  long exit_after = -1, close_after = -1;
};

void wait_readable(int64_t fd) {
  struct pollfd p = {static_cast<int>(fd), POLLIN, 0};
  poll(&p, 1, -1);
}

// Reads a streamed body to its end; false when it failed.
bool read_body(vh_request* r, std::string* body) {
  char buf[16384];
  for (;;) {
    int64_t n = vnh_input_read(r, buf, sizeof buf);
    if (n == -11) {
      wait_readable(vnh_input_socket(r));
      continue;
    }
    if (n <= 0) return n == 0;
    body->append(buf, static_cast<size_t>(n));
  }
}

void answer(const Settings& s, const vn_http_listener_request& req) {
  vh_request* r = static_cast<vh_request*>(req.request);
  std::string body;
  bool ok = true;
  if (req.body_length < 0)
    ok = read_body(r, &body);
  else if (req.body != nullptr)
    body.assign(static_cast<const char*>(req.body), static_cast<size_t>(req.body_length));
  if (!ok) {
    vnh_respond(r, 400, nullptr, nullptr, 0);
  } else if (strcmp(req.path, "/echo") == 0) {
    vnh_respond(r, 200, "content-type: application/octet-stream", body.data(), static_cast<int64_t>(body.size()));
  } else if (strcmp(req.path, "/headers") == 0) {
    vnh_respond(r, 200, nullptr, req.header_block, static_cast<int64_t>(strlen(req.header_block)));
  } else if (!s.send_file.empty()) {
    const int fd = open(s.send_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    vnh_respond_file(r, 200, nullptr, fd, fd >= 0 && fstat(fd, &st) == 0 ? st.st_size : -1);
  } else {
    vnh_respond(r, 200, "content-type: text/plain", s.file_body.data(), static_cast<int64_t>(s.file_body.size()));
  }
  vnh_request_free(r);
}

bool parse(int argc, char** argv, Settings* s) {
  s->options.timeout_ms = 30000;
  s->options.body_limit = 1 << 20;
  s->options.protocols = 4;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--mode")
      s->mode = next();
    else if (a == "--tls") {
      s->chain = next();
      s->key = next();
      s->options.protocols = 1;
    } else if (a == "--protocols")
      s->options.protocols = strtoull(next(), nullptr, 10);
    else if (a == "--port")
      s->options.port = strtoull(next(), nullptr, 10);
    else if (a == "--timeout")
      s->options.timeout_ms = strtoull(next(), nullptr, 10);
    else if (a == "--limit")
      s->options.body_limit = strtoull(next(), nullptr, 10);
    else if (a == "--exit-after")
      s->exit_after = strtol(next(), nullptr, 10);
    else if (a == "--close-after")
      s->close_after = strtol(next(), nullptr, 10);
    else if (a == "--send-file")
      s->send_file = next();
    else if (a == "--file") {
      FILE* f = fopen(next(), "rb");
      if (f == nullptr) return false;
      s->file_body.clear();
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) s->file_body.append(buf, n);
      fclose(f);
    } else
      return false;
  }
  s->options.chain_file = s->chain.c_str();
  s->options.key_file = s->key.c_str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, &s)) {
    fprintf(stderr, "usage: see serve.cpp\n");
    return 2;
  }
  char message[128];
  vh_listener* l = s.mode == "stream" ? vnh_open_stream(&s.options, message, sizeof message)
                                      : vnh_open(&s.options, message, sizeof message);
  if (l == nullptr) {
    fprintf(stderr, "%s\n", message);
    return 1;
  }
  printf("port %lld\n", static_cast<long long>(vnh_port(l)));
  fflush(stdout);
  long answered = 0;
  for (;;) {
    wait_readable(vnh_socket(l));
    vn_http_listener_request req;
    while (vnh_accept(l, &req) == 1) {
      answer(s, req);
      answered++;
      if (answered == s.exit_after) exit(0);
      if (answered == s.close_after) {
        vnh_close(l);
        return 0;
      }
    }
  }
}
