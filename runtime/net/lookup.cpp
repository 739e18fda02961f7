// Name lookups for networking: a task's lookup runs on the resolver threads
// so that its worker goes on with other tasks, and the exports try the
// addresses a lookup gives one after another.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/net_error.h"
#include "platform/socket.h"

namespace {

int32_t look_up(const char* host, const char* service, const vnp_addrinfo_hints* hints, vnp_addrinfo** out) {
  vn_thread_context* ctx = vn_thread_ctx();
  if (ctx->current_fiber == nullptr || host == nullptr || (hints->flags & VNP_AI_NUMERICHOST))
    return vnp_getaddrinfo(host, service, hints, out);
  // A literal address resolves here, without a trip to another thread.
  vnp_addrinfo_hints numeric = *hints;
  numeric.flags |= VNP_AI_NUMERICHOST;
  if (vnp_getaddrinfo(host, service, &numeric, out) == 0) return 0;
  auto* r = static_cast<vn_resolve_request*>(calloc(1, sizeof(vn_resolve_request)));
  if (r == nullptr) return VNP_WSA_NOT_ENOUGH_MEMORY;
  r->host = strdup(host);
  if (r->host == nullptr) {
    free(r);
    return VNP_WSA_NOT_ENOUGH_MEMORY;
  }
  snprintf(r->service, sizeof(r->service), "%s", service != nullptr ? service : "");
  r->hints = *hints;
  int64_t rc = vn_resolve_in_task(r, out);  // consumes r
  if (rc == -1) return VNP_WSANO_RECOVERY;  // never handed over
  if (rc < 0) return VNP_WSATRY_AGAIN;      // cancelled: the answer, if any, came too late
  return static_cast<int32_t>(rc);
}

}  // namespace

int32_t vn_net_getaddrinfo(const char* host, const char* service, const vnp_addrinfo_hints* hints, vnp_addrinfo** out) {
  *out = nullptr;
  int32_t rc = look_up(host, service, hints, out);
  if (rc != 0) vnp_sock_set_last_error(rc);
  return rc;
}

int64_t vn_net_each_address(const char* host, int64_t port, const vnp_addrinfo_hints* hints, bool ipv6_first,
                            int64_t (*try_one)(const vnp_addrinfo* ai, void* ctx), void* ctx) {
  char service[16];
  snprintf(service, sizeof(service), "%lld", static_cast<long long>(port));
  vnp_addrinfo* list = nullptr;
  if (vn_net_getaddrinfo(host, service, hints, &list) != 0) return -1;
  int64_t result = -1;
  // Two passes when IPv6 goes first: its addresses, then the others.
  for (int pass = ipv6_first ? 0 : 1; pass < 2 && result < 0; pass++) {
    for (const vnp_addrinfo* ai = list; ai != nullptr && result < 0; ai = vnp_addrinfo_next(ai)) {
      if (ipv6_first && vnp_addrinfo_is_ipv6(ai) != (pass == 0)) continue;
      result = try_one(ai, ctx);
    }
  }
  vnp_freeaddrinfo(list);
  return result;
}

// ---- Address text ----

namespace {

struct text_buf {
  char* data;
  size_t len, cap;
};

// Appends the text and a line feed; on a failed growth the text is left out.
void append_line(text_buf* b, const char* text) {
  size_t n = strlen(text);
  size_t need = b->len + n + 2;
  if (need > b->cap) {
    size_t cap = b->cap;
    while (cap < need) cap *= 2;
    auto* grown = static_cast<char*>(realloc(b->data, cap));
    if (grown == nullptr) return;
    b->data = grown;
    b->cap = cap;
  }
  std::memcpy(b->data + b->len, text, n);
  b->len += n;
  b->data[b->len++] = '\n';
  b->data[b->len] = '\0';
}

char* empty_text() { return static_cast<char*>(calloc(1, 1)); }

}  // namespace

VN_API char* vn_net_resolve(const char* host, int64_t port) {
  if (port < 0 || port > 65535 || vn_net_ensure_init() != 0) return empty_text();
  if (host == nullptr || *host == '\0') host = "127.0.0.1";
  char service[16];
  snprintf(service, sizeof(service), "%lld", static_cast<long long>(port));
  // Stream only: asked for any type, glibc lists each address once per
  // socket type.
  vnp_addrinfo_hints hints{0, 0, VNP_SOCK_STREAM, 0};
  vnp_addrinfo* list = nullptr;
  if (vn_net_getaddrinfo(host, service, &hints, &list) != 0) return empty_text();
  text_buf b{static_cast<char*>(malloc(128)), 0, 128};
  if (b.data != nullptr) {
    b.data[0] = '\0';
    char text[1025];
    for (const vnp_addrinfo* ai = list; ai != nullptr; ai = vnp_addrinfo_next(ai))
      if (vnp_addrinfo_host(ai, text, sizeof(text))) append_line(&b, text);
  }
  vnp_freeaddrinfo(list);
  if (b.data == nullptr) return empty_text();
  if (b.len > 0) b.data[--b.len] = '\0';  // the last line feed
  return b.data;
}
