// HTTP sessions: one multiplexing libcurl multi handle whose connection
// cache outlives single calls, so batches of up to 16 requests to the same
// hosts share one connection per host.
#include <cstdlib>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"

// Keeps a libcurl multi handle alive between calls and runs batches of requests on it. A batch
// call claims the session through its busy flag, sets up one easy handle per request, drives all
// that were added together, then turns each into its response. Failures of single requests land in
// the results array, while the return value speaks for the batch as a whole.
struct vn_http_session : vn_curl_driver {};

namespace {

constexpr int64_t kBatchMax = 16;

// One call at a time: false when another holds the session.
bool take(vn_http_session* s) {
  int32_t idle = 0;
  // Acquire pairs with the release store that ends a batch, so the next holder sees the multi
  // handle and socket set as the last one left them.
  return s->busy.compare_exchange_strong(idle, 1, std::memory_order_acquire);
}

}  // namespace

VN_API vn_http_session* vn_http_session_open(void) {
  const vn_curl_api* api = vn_curl_load();
  if (api == nullptr) return nullptr;
  const vn_curl_offer offer = vn_curl_offers(api);
  if (!offer.http2 && !offer.http3) return nullptr;
  // Zeroed memory leaves busy at 0, so the session starts out idle.
  auto* s = static_cast<vn_http_session*>(calloc(1, sizeof(vn_http_session)));
  if (s == nullptr) return nullptr;
  s->api = api;
  s->multi = api->curl_multi_init();
  if (s->multi != nullptr && api->curl_multi_setopt(s->multi, kCurlMultiOptPipelining, long{kCurlPipeMultiplex}) == 0 &&
      api->curl_multi_setopt(s->multi, kCurlMultiOptMaxHostConnections, 1L) == 0 &&
      vn_curl_multi_install_callbacks(api, s->multi, &s->set) == 0)
    return s;
  if (s->multi != nullptr) api->curl_multi_cleanup(s->multi);
  free(s);
  return nullptr;
}

VN_API int64_t vn_http_session_request(vn_http_session* session, const vn_http_client_request* requests,
                                       vn_http_client_response* responses, int64_t* results, int64_t count) {
  if (session == nullptr || requests == nullptr || responses == nullptr || results == nullptr || count < 1 ||
      count > kBatchMax)
    return -1;
  if (!take(session)) return -8;
  const vn_curl_api* api = session->api;
  vn_http_transfer t[kBatchMax] = {};
  bool any = false;
  for (int64_t i = 0; i < count; i++) {
    results[i] = vn_http_transfer_setup(api, &requests[i], &responses[i], &t[i], true);
    // A request that fails here keeps its code and stays out of the run; the others go on.
    if (results[i] != 0) continue;
    if (api->curl_multi_add_handle(session->multi, t[i].easy) != 0) {
      results[i] = -4;
      continue;
    }
    t[i].added = 1;
    any = true;
  }
  int64_t run = 0;
  if (any) {
    run = vn_curl_multi_run(session);
    // Takes the added handles off the multi handle, which must happen before the loop below
    // releases them.
    vn_curl_multi_collect(session, t, count, run);
  }
  for (int64_t i = 0; i < count; i++) {
    if (t[i].added) results[i] = vn_http_transfer_finish(api, &requests[i], &responses[i], &t[i], t[i].result);
    vn_http_transfer_release(api, &t[i]);
  }
  session->busy.store(0, std::memory_order_release);
  // With run at -1 the batch gives -4; when every setup failed, run stays 0 and so does the return
  // value.
  return run == kCancelledResult ? kCancelledResult : run != 0 ? -4 : 0;
}

VN_API int64_t vn_http_session_close(vn_http_session* session) {
  if (session == nullptr) return -1;
  if (!take(session)) return -8;  // taken for good: nothing may use it now
  // Must precede the cleanup, which can close sockets the reactor would still be watching.
  vn_curl_socket_set_release(&session->set);
  session->api->curl_multi_cleanup(session->multi);
  free(session);
  return 0;
}
