// The binding of the HTTP/2 and HTTP/3 provider: libvelthttp.so from the
// runtime's own directory, tried once per process.  There is no environment
// override: a program serves with the provider that ships beside it.
#include <cstddef>
#include <cstring>

#include "core/context.h"
#include "net/net.h"
#include "platform/dl.h"

namespace {

constexpr int64_t kAbiVersion = 2;
constexpr vnp_beside_library kProvider = {"libvelthttp.so", nullptr, VNP_OVERRIDE_NONE};

struct entry_slot {
  const char* name;
  size_t offset;  // of the slot in vn_http_provider
};

#define VN_HTTP_SLOT(field) \
  { "vnh_" #field, offsetof(vn_http_provider, field) }

// The binding order; the first kRequired entries must all be present.
constexpr entry_slot kEntries[] = {
    VN_HTTP_SLOT(abi_version),
    VN_HTTP_SLOT(open),
    VN_HTTP_SLOT(port),
    VN_HTTP_SLOT(socket),
    VN_HTTP_SLOT(accept),
    VN_HTTP_SLOT(respond),
    VN_HTTP_SLOT(respond_file),
    VN_HTTP_SLOT(request_free),
    VN_HTTP_SLOT(close),
    VN_HTTP_SLOT(stream_begin),
    VN_HTTP_SLOT(stream_write),
    VN_HTTP_SLOT(stream_finish),
    VN_HTTP_SLOT(stream_abort),
    VN_HTTP_SLOT(stream_socket),
    VN_HTTP_SLOT(open_stream),
    VN_HTTP_SLOT(input_read),
    VN_HTTP_SLOT(input_abort),
    VN_HTTP_SLOT(input_socket),
    VN_HTTP_SLOT(open_websocket),
    VN_HTTP_SLOT(is_websocket),
    VN_HTTP_SLOT(ws_client_open),
    VN_HTTP_SLOT(ws_client_step),
    VN_HTTP_SLOT(ws_client_close),
};
#undef VN_HTTP_SLOT
constexpr size_t kRequired = 9;
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) * sizeof(void*) == sizeof(vn_http_provider),
              "every slot of the table is bound");

// The runs of optional entries each feature needs, by table position.
struct feature_run {
  vn_http_feature feature;
  size_t first, last;
};
constexpr feature_run kFeatures[] = {
    {vn_http_feature::streamed_reply, 9, 13},
    {vn_http_feature::streaming_listener, 14, 17},
    {vn_http_feature::websocket_listener, 14, 19},
    {vn_http_feature::websocket_client, 20, 22},
};

constinit vnp_library_once g_library{};
constinit vn_http_provider provider_table{};  // filled before the one-time rule reports ready

void** slot_of(vn_http_provider* p, size_t i) {
  return reinterpret_cast<void**>(reinterpret_cast<char*>(p) + kEntries[i].offset);
}

void* const* slot_of(const vn_http_provider* p, size_t i) {
  return reinterpret_cast<void* const*>(reinterpret_cast<const char*>(p) + kEntries[i].offset);
}

bool bind(void* library, vn_http_provider* p) {
  for (size_t i = 0; i < sizeof(kEntries) / sizeof(kEntries[0]); i++) {
    void* fn = vnp_library_symbol(library, kEntries[i].name);
    if (fn == nullptr && i < kRequired) return false;
    *slot_of(p, i) = fn;
    // Nothing else is trusted from a library that speaks another version.
    if (i == 0 && p->abi_version() != kAbiVersion) return false;
  }
  return true;
}

void* load_provider(void*) {
  void* library = vnp_beside_open(kProvider);
  if (library == nullptr) return nullptr;
  vn_http_provider bound{};
  if (!bind(library, &bound)) {
    vnp_library_close(library);
    return nullptr;
  }
  provider_table = bound;
  return library;
}

}  // namespace

const vn_http_provider* vn_http_provider_load() {
  return vnp_library_load_once(&g_library, load_provider, nullptr) ? &provider_table : nullptr;
}

bool vn_http_provider_has(const vn_http_provider* p, vn_http_feature feature) {
  if (p == nullptr) return false;
  for (const feature_run& run : kFeatures) {
    if (run.feature != feature) continue;
    for (size_t i = run.first; i <= run.last; i++) {
      if (*slot_of(p, i) == nullptr) return false;
    }
    return true;
  }
  return false;
}
