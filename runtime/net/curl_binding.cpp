// The libcurl binding: libcurl is opened by full path at the first client
// call, never linked, so a program that makes no HTTP/2 or HTTP/3 request
// never pays for it.  This is the only file that sees libcurl's header: the
// rest of the client uses the numbers in net/net.h, checked here.
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/dl.h"
#include "platform/fs.h"

namespace {

// Both sides are cast to long so that enumerators of different enums and plain macros can be
// compared. A mismatch stops the build and prints libcurl's own name for the number. The semicolon
// is part of the macro, so the rows below need no separator.
#define VN_CURL_CHECK(ours, theirs) static_assert(static_cast<long>(ours) == static_cast<long>(theirs), #theirs);
// Each row pairs a number from net/net.h with the header's value. A number added there needs a row
// here, or a wrong value would compile and only show when libcurl acts on it.
#define VN_CURL_NUMBERS(X)                                          \
  X(kCurlOptUrl, CURLOPT_URL)                                       \
  X(kCurlOptCustomRequest, CURLOPT_CUSTOMREQUEST)                   \
  X(kCurlOptHttpVersion, CURLOPT_HTTP_VERSION)                      \
  X(kCurlOptSslVersion, CURLOPT_SSLVERSION)                         \
  X(kCurlOptTimeoutMs, CURLOPT_TIMEOUT_MS)                          \
  X(kCurlOptConnectTimeoutMs, CURLOPT_CONNECTTIMEOUT_MS)            \
  X(kCurlOptNoSignal, CURLOPT_NOSIGNAL)                             \
  X(kCurlOptHeaderFunction, CURLOPT_HEADERFUNCTION)                 \
  X(kCurlOptHeaderData, CURLOPT_HEADERDATA)                         \
  X(kCurlOptWriteFunction, CURLOPT_WRITEFUNCTION)                   \
  X(kCurlOptWriteData, CURLOPT_WRITEDATA)                           \
  X(kCurlOptHttpHeader, CURLOPT_HTTPHEADER)                         \
  X(kCurlOptPipeWait, CURLOPT_PIPEWAIT)                             \
  X(kCurlOptNoBody, CURLOPT_NOBODY)                                 \
  X(kCurlOptPostFieldSizeLarge, CURLOPT_POSTFIELDSIZE_LARGE)        \
  X(kCurlOptPostFields, CURLOPT_POSTFIELDS)                         \
  X(kCurlOptCaInfo, CURLOPT_CAINFO)                                 \
  X(kCurlOptCaPath, CURLOPT_CAPATH)                                 \
  X(kCurlOptSslOptions, CURLOPT_SSL_OPTIONS)                        \
  X(kCurlOptPinnedPublicKey, CURLOPT_PINNEDPUBLICKEY)               \
  X(kCurlMultiOptSocketFunction, CURLMOPT_SOCKETFUNCTION)           \
  X(kCurlMultiOptSocketData, CURLMOPT_SOCKETDATA)                   \
  X(kCurlMultiOptPipelining, CURLMOPT_PIPELINING)                   \
  X(kCurlMultiOptTimerFunction, CURLMOPT_TIMERFUNCTION)             \
  X(kCurlMultiOptTimerData, CURLMOPT_TIMERDATA)                     \
  X(kCurlMultiOptMaxHostConnections, CURLMOPT_MAX_HOST_CONNECTIONS) \
  X(kCurlInfoResponseCode, CURLINFO_RESPONSE_CODE)                  \
  X(kCurlInfoHttpVersion, CURLINFO_HTTP_VERSION)                    \
  X(kCurlHttpVersion2, CURL_HTTP_VERSION_2_0)                       \
  X(kCurlHttpVersion2Prior, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)    \
  X(kCurlHttpVersion3, CURL_HTTP_VERSION_3)                         \
  X(kCurlSslVersionTls12, CURL_SSLVERSION_TLSv1_2)                  \
  X(kCurlSslVersionTls13, CURL_SSLVERSION_TLSv1_3)                  \
  X(kCurlSslOptNativeCa, CURLSSLOPT_NATIVE_CA)                      \
  X(kCurlPipeMultiplex, CURLPIPE_MULTIPLEX)                         \
  X(kCurlPollNone, CURL_POLL_NONE)                                  \
  X(kCurlPollRemove, CURL_POLL_REMOVE)                              \
  X(kCurlSocketTimeout, CURL_SOCKET_TIMEOUT)                        \
  X(kCurlErrorTimedOut, CURLE_OPERATION_TIMEDOUT)                   \
  X(kCurlMsgDone, CURLMSG_DONE)                                     \
  X(kCurlOptSuppressConnectHeaders, CURLOPT_SUPPRESS_CONNECT_HEADERS) \
  X(kCurlOptUpload, CURLOPT_UPLOAD)                                 \
  X(kCurlOptInFileSizeLarge, CURLOPT_INFILESIZE_LARGE)              \
  X(kCurlOptReadFunction, CURLOPT_READFUNCTION)                     \
  X(kCurlOptReadData, CURLOPT_READDATA)                             \
  X(kCurlWriteFuncPause, CURL_WRITEFUNC_PAUSE)                      \
  X(kCurlReadFuncPause, CURL_READFUNC_PAUSE)                        \
  X(kCurlPauseRecv, CURLPAUSE_RECV)                                 \
  X(kCurlPauseSend, CURLPAUSE_SEND)
VN_CURL_NUMBERS(VN_CURL_CHECK)
// 7.88's header predates these two; their numbers are libcurl's for good.
#ifdef CURLOPT_PROTOCOLS_STR
VN_CURL_CHECK(kCurlOptProtocolsStr, CURLOPT_PROTOCOLS_STR)
#endif
#ifdef CURL_HTTP_VERSION_3ONLY
VN_CURL_CHECK(kCurlHttpVersion3Only, CURL_HTTP_VERSION_3ONLY)
#endif
static_assert(CURL_POLL_IN == VN_WAIT_READ && CURL_POLL_OUT == VN_WAIT_WRITE, "poll requests are the reactor's flags");

// One byte each for major, minor and patch, so a plain integer comparison orders versions: 0x07,
// 0x55 and 0x00 are 7, 85 and 0.
constexpr unsigned kVersionFloor = 0x075500;  // 7.85.0: CURLOPT_PROTOCOLS_STR
// A library between the floor and this version still loads; vn_curl_offers just reports no HTTP/3
// for it.
constexpr unsigned kHttp3From = 0x075800;     // 7.88.0: HTTP/3 only on request

// load_libcurl turns each name into one symbol slot, so a function called through the table must
// be listed here as well as have its member in vn_curl_api.
#define VN_CURL_ENTRIES(X)    \
  X(curl_global_init)         \
  X(curl_version_info)        \
  X(curl_easy_init)           \
  X(curl_easy_cleanup)        \
  X(curl_easy_setopt)         \
  X(curl_easy_getinfo)        \
  X(curl_easy_perform)        \
  X(curl_easy_pause)          \
  X(curl_slist_append)        \
  X(curl_slist_free_all)      \
  X(curl_multi_init)          \
  X(curl_multi_cleanup)       \
  X(curl_multi_setopt)        \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_socket_action) \
  X(curl_multi_perform)       \
  X(curl_multi_poll)          \
  X(curl_multi_info_read)

// VN_LIBCURL_PATH names the file (it need not exist, and there is no
// fallback); else libcurl.so.4 beside the runtime.
constexpr vnp_beside_library kLibcurl = {"libcurl.so.4", "VN_LIBCURL_PATH", VNP_OVERRIDE_FILE};

// Constant initialization means a call from another file's static constructor already finds this
// state ready.
constinit vnp_library_once g_library{};
// Stays zeroed when loading fails, because load_libcurl copies into it only after its last check.
constinit vn_curl_api g_api{};  // filled before the one-time rule reports ready

// Gives the open library, or null after closing whatever it opened. The steps build on each other:
// bind, check the version, initialize, publish.
void* load_libcurl(void*) {
  void* lib = vnp_beside_open(kLibcurl);
  if (lib == nullptr) return nullptr;
  // The slots fill this local table, so a library that is refused leaves no pointers behind in
  // g_api.
  vn_curl_api api{};
#define VN_SLOT(name) VNP_SYMBOL_SLOT(api, name)
  const vnp_symbol_slot slots[] = {VN_CURL_ENTRIES(VN_SLOT)};
#undef VN_SLOT
  bool ok = vnp_library_bind_from(lib, slots);
  // The && keeps this from calling through an unbound pointer when binding failed. 7.84.0 reports
  // 0x075400, which is below the floor, and is refused before it is ever initialized.
  ok = ok && static_cast<const curl_version_info_data*>(api.curl_version_info(0))->version_num >= kVersionFloor;
  // libcurl wants this before any handle is made. It comes last because no later step can fail, so
  // a successful initialization never has to be undone.
  ok = ok && api.curl_global_init(CURL_GLOBAL_ALL) == 0;
  if (!ok) {
    vnp_library_close(lib);
    return nullptr;
  }
  g_api = api;
  return lib;
}

}  // namespace

// Every successful caller shares the same table and must not free it; null means there is no
// usable libcurl. VN_LIBCURL_PATH therefore has to be set before the first call.
const vn_curl_api* vn_curl_load() {
  // Whatever the first call finds is final for the process.
  return vnp_library_load_once(&g_library, load_libcurl, nullptr) ? &g_api : nullptr;
}

// Asks the loaded library rather than the header, since builds of one version differ in features.
// The api must be non-null, and the values returned are positional: HTTP/2, HTTP/3, asynchronous
// DNS.
vn_curl_offer vn_curl_offers(const vn_curl_api* api) {
  auto* info = static_cast<const curl_version_info_data*>(api->curl_version_info(0));
  auto has = [&](int bit) { return (info->features & bit) != 0; };
  // 7.87.0 (0x075700) with the HTTP/3 bit set still gives false here; 7.88.0 gives true.
  return {has(CURL_VERSION_HTTP2), has(CURL_VERSION_HTTP3) && info->version_num >= kHttp3From,
          has(CURL_VERSION_ASYNCHDNS)};
}

// Takes one message off the queue. False means the queue is empty and leaves out untouched, so
// callers loop until then, as vn_curl_multi_collect does.
bool vn_curl_next_message(const vn_curl_api* api, void* multi, vn_curl_message* out) {
  int left = 0;
  // The message stays libcurl's and does not survive removal of its easy handle, so its fields are
  // copied out at once.
  auto* m = static_cast<CURLMsg*>(api->curl_multi_info_read(multi, &left));
  if (m == nullptr) return false;
  out->done = m->msg == CURLMSG_DONE;
  out->easy = m->easy_handle;
  // The result shares a union with other data and is valid only for a done message. The 0 stored
  // otherwise equals libcurl's success code, so check done first.
  out->result = out->done ? static_cast<int>(m->data.result) : 0;
  return true;
}
