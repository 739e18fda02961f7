// Loads the libvnrt.so named on the command line (a copy beside a fake
// provider, or alone) and prints what the listener calls give, one
// "name=value" a line, for the binding suite to compare.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "vnrt/net.h"

namespace {

void* runtime;

template <class F>
F* entry(F*, const char* name) {
  return reinterpret_cast<F*>(dlsym(runtime, name));
}
#define VN_ENTRY(name) entry(&name, #name)

void print_open(const char* label, decltype(&vn_http_listener_open) open, vn_http_listener** keep) {
  vn_http_listener_config config{};
  config.protocols = 4;
  config.timeout_ms = 1000;
  char message[256];
  memset(message, 'x', sizeof message);
  message[sizeof message - 1] = '\0';
  vn_http_listener* l = open(&config, message, sizeof message);
  printf("%s=%s \"%s\"\n", label, l != nullptr ? "ok" : "none", message);
  if (l != nullptr && *keep == nullptr) *keep = l;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  runtime = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (runtime == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  printf("protocols=%lld\n", static_cast<long long>(VN_ENTRY(vn_http_listener_protocols)()));
  // A TLS 1.3 minimum must reach the provider as the whole word 13.
  if (VN_ENTRY(vn_tls_policy_set_min)(13) != 0) return 2;
  vn_http_listener* l = nullptr;
  print_open("open", VN_ENTRY(vn_http_listener_open), &l);
  print_open("stream_open", VN_ENTRY(vn_http_listener_stream_open), &l);
  print_open("websocket_open", VN_ENTRY(vn_http_listener_websocket_open), &l);
  // A fake provider's port is the TLS minimum word its open received.
  printf("port=%lld\n", static_cast<long long>(VN_ENTRY(vn_http_listener_port)(l)));

  // A filled-in record: the handle is only passed on, never used here.
  vn_http_listener_request r{};
  r.request = &r;
  char byte;
  printf("respond=%lld\n", static_cast<long long>(VN_ENTRY(vn_http_listener_respond)(&r, 200, "", nullptr, 0)));
  printf("stream_begin=%lld\n", static_cast<long long>(VN_ENTRY(vn_http_listener_stream_begin)(&r, 200, "", -1)));
  printf("stream_read=%lld\n", static_cast<long long>(VN_ENTRY(vn_http_listener_stream_read)(&r, &byte, 1, 0)));
  printf("is_websocket=%lld\n", static_cast<long long>(VN_ENTRY(vn_http_listener_is_websocket)(&r)));
  printf("release=%lld\n", static_cast<long long>(VN_ENTRY(vn_http_listener_release)(&r)));
  printf("close=%lld\n", static_cast<long long>(VN_ENTRY(vn_http_listener_close)(l)));
  return 0;
}
