// The TLS server over OpenSSL's libcrypto and libssl, loaded by full path
// from one directory once per process, and bound through a table of its 17
// entry points.  No OpenSSL header is used: the pair found there need only
// be ABI-compatible with the calls below.
//
// Programs hold server contexts as handles, never as OpenSSL's addresses:
// a context closed twice, closed while an accept is using it, or a number
// that was never one, then finds nothing instead of freed memory.  Every
// session holds a reference of its own on its context (OpenSSL counts them
// in SSL_new and SSL_free), so closing the context ends only new accepts.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/dl.h"
#include "platform/fs.h"
#include "platform/tls_suites.h"

namespace {

// OpenSSL's values for the calls made here.
constexpr int kSslCtrlSetMinProtoVersion = 123;
constexpr long kTls12Version = 0x303, kTls13Version = 0x304;
constexpr int kFiletypePem = 1;
constexpr int kErrorWantRead = 2, kErrorWantWrite = 3, kErrorZeroReturn = 6;
constexpr uint64_t kInitNoAtexit = 0x00080000;

// The pair is loaded from the directory VN_OPENSSL_DIR names (it need not
// exist), else from the runtime's own; the pairs in the order tried.
#define VN_OPENSSL_BESIDE(name) {name, "VN_OPENSSL_DIR", VNP_OVERRIDE_DIR}
struct library_pair {
  vnp_beside_library libcrypto, libssl;
};
constexpr library_pair kPairs[] = {
    {VN_OPENSSL_BESIDE("libcrypto.so.3"), VN_OPENSSL_BESIDE("libssl.so.3")},
    {VN_OPENSSL_BESIDE("libcrypto.so.4"), VN_OPENSSL_BESIDE("libssl.so.4")},
};
#undef VN_OPENSSL_BESIDE

constinit vnp_library_once g_library{};
constinit vn_openssl_api g_api{};  // filled before the one-time rule reports ready

// Only contexts made after the load are ever added, so g_api is filled.
void destroy_context(void* ctx) { g_api.SSL_CTX_free(ctx); }
constinit vn_handle_table g_contexts{kVnHandleTagTlsServerContext, destroy_context};

// The libssl entries in table order; ERR_clear_error comes from libcrypto.
#define VN_OPENSSL_SSL_ENTRIES(X)       \
  X(TLS_server_method)                  \
  X(SSL_CTX_new)                        \
  X(SSL_CTX_free)                       \
  X(SSL_CTX_ctrl)                       \
  X(SSL_CTX_use_certificate_chain_file) \
  X(SSL_CTX_use_PrivateKey_file)        \
  X(SSL_CTX_check_private_key)          \
  X(SSL_CTX_set_default_passwd_cb)      \
  X(SSL_CTX_set_cipher_list)            \
  X(SSL_new)                            \
  X(SSL_free)                           \
  X(SSL_set_fd)                         \
  X(SSL_accept)                         \
  X(SSL_read)                           \
  X(SSL_write)                          \
  X(SSL_get_error)                      \
  X(SSL_shutdown)

// libssl's handle when bound, null when a library of the pair is missing
// (*fatal false: try the next) or an entry is (*fatal true: give up).
void* bind_pair(const library_pair& pair, bool* fatal) {
  void* crypto = vnp_beside_open(pair.libcrypto);
  if (!crypto) return nullptr;
  void* ssl = vnp_beside_open(pair.libssl);
  if (!ssl) {
    vnp_library_close(crypto);
    return nullptr;
  }
#define VN_SLOT(name) VNP_SYMBOL_SLOT(g_api, name)
  const vnp_symbol_slot slots[] = {VN_OPENSSL_SSL_ENTRIES(VN_SLOT)};
#undef VN_SLOT
  const vnp_symbol_slot crypto_slots[] = {VNP_SYMBOL_SLOT(g_api, ERR_clear_error)};
  if (!vnp_library_bind_from(ssl, slots) || !vnp_library_bind_from(crypto, crypto_slots)) {
    g_api = vn_openssl_api{};
    vnp_library_close(ssl);
    vnp_library_close(crypto);
    *fatal = true;
    return nullptr;
  }
  // Where the pair has it, OpenSSL starts without its exit-time cleanup,
  // which could run while a worker is still inside OpenSSL.
  using init_fn = int (*)(uint64_t, const void*);
  if (auto init = reinterpret_cast<init_fn>(vnp_library_symbol(ssl, "OPENSSL_init_ssl"))) init(kInitNoAtexit, nullptr);
  return ssl;
}

void* load_openssl(void*) {
  bool fatal = false;
  for (const library_pair& pair : kPairs) {
    if (void* ssl = bind_pair(pair, &fatal)) {
      // The server writes through the descriptor itself: a peer gone
      // must fail the write, not end the process.
      vnp_sigpipe_ignore();
      return ssl;
    }
    if (fatal) break;
  }
  return nullptr;
}

// No password is ever given, so an encrypted key fails to load instead of
// prompting on the terminal.
int no_password(char*, int, int, void*) { return 0; }

// A new SSL object on the context a live handle names, or null.  The
// context is held only while SSL_new takes its own reference.
void* new_session(const vn_openssl_api* api, int64_t context) {
  vn_handle_use<void> ctx(&g_contexts, context);
  return ctx ? api->SSL_new(ctx.get()) : nullptr;
}

// The wait a failed step asks for: 0 to try again, else the result.
int64_t wait_for(const vn_openssl_api* api, void* ssl, int rc, int64_t socket, int64_t deadline) {
  int e = api->SSL_get_error(ssl, rc);
  if (e != kErrorWantRead && e != kErrorWantWrite) return -1;
  return vn_net_wait_deadline(socket, e == kErrorWantRead ? 1 : 2, deadline);
}

}  // namespace

const vn_openssl_api* vn_tls_openssl_load() {
  return vnp_library_load_once(&g_library, load_openssl, nullptr) ? &g_api : nullptr;
}

int64_t vn_tls_server_accept(int64_t context, int64_t socket, int64_t deadline, void** session) {
  const vn_openssl_api* api = vn_tls_openssl_load();
  if (!api) return -6;
  if (socket != static_cast<int32_t>(socket) || context <= 0) return -1;
  void* ssl = new_session(api, context);
  if (!ssl) return -1;
  int64_t r = api->SSL_set_fd(ssl, static_cast<int>(socket)) == 1 ? 0 : -1;
  while (r == 0) {
    api->ERR_clear_error();
    int rc = api->SSL_accept(ssl);
    if (rc == 1) {
      *session = ssl;
      return 0;
    }
    r = wait_for(api, ssl, rc, socket, deadline);
  }
  api->SSL_free(ssl);
  return r;
}

int64_t vn_tls_server_io(void* session, int64_t socket, void* data, int32_t len, int64_t deadline, int write) {
  const vn_openssl_api* api = &g_api;
  if (!api->SSL_new) return -1;
  for (;;) {
    api->ERR_clear_error();
    int rc = write ? api->SSL_write(session, data, len) : api->SSL_read(session, data, len);
    if (rc > 0) return rc;
    if (api->SSL_get_error(session, rc) == kErrorZeroReturn) return 0;
    int64_t w = wait_for(api, session, rc, socket, deadline);
    if (w != 0) return w;
  }
}

VN_API int64_t vn_tls_server_open(const char* cert_chain_file, const char* key_file) {
  if (!cert_chain_file || !*cert_chain_file || !key_file || !*key_file) return -1;
  const vn_openssl_api* api = vn_tls_openssl_load();
  if (!api) return -6;
  void* ctx = api->SSL_CTX_new(api->TLS_server_method());
  if (!ctx) return -1;
  api->SSL_CTX_set_default_passwd_cb(ctx, no_password);
  long min = vn_tls_policy_copy().min_version == 13 ? kTls13Version : kTls12Version;
  if (api->SSL_CTX_ctrl(ctx, kSslCtrlSetMinProtoVersion, min, nullptr) != 1 ||
      api->SSL_CTX_set_cipher_list(ctx, kVnpTls12ServerCiphers) != 1 ||
      api->SSL_CTX_use_certificate_chain_file(ctx, cert_chain_file) != 1 ||
      api->SSL_CTX_use_PrivateKey_file(ctx, key_file, kFiletypePem) != 1 || api->SSL_CTX_check_private_key(ctx) != 1) {
    api->SSL_CTX_free(ctx);
    return -1;
  }
  int64_t handle = vn_handle_add(&g_contexts, ctx);
  if (handle == 0) {
    api->SSL_CTX_free(ctx);
    return -1;
  }
  return handle;
}

bool vn_tls_server_context_live(int64_t context) {
  vn_handle_use<void> ctx(&g_contexts, context);
  return static_cast<bool>(ctx);
}

VN_API int64_t vn_tls_server_close(int64_t context) {
  if (context <= 0) return -1;
  if (!vnp_library_loaded(&g_library)) return -6;
  return vn_handle_remove(&g_contexts, context, false) == 0 ? 0 : -1;
}
