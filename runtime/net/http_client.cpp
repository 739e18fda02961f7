// HTTP/2 and HTTP/3 requests over libcurl: the request record's checks, the
// easy handle's setup (shared with client streams), the finished transfer's
// mapping to result codes, and the one-shot request.  HTTP/1.x is never
// used: a request asks for exactly its version and refuses any other.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"

namespace {

constexpr int64_t kLengthMax = INT_MAX;
// libcurl refuses longer texts as option values (CURL_MAX_INPUT_LENGTH).
constexpr size_t kUrlMax = 8000000;

bool on_fiber() { return vn_thread_ctx()->current_fiber != nullptr; }

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }
bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

// Fields a client stream must not set itself: libcurl frames its body.
bool framing_name(const char* name, size_t len) {
  static constexpr const char* kNames[] = {"content-length", "transfer-encoding"};
  for (const char* n : kNames)
    if (len == strlen(n) && strncasecmp(name, n, len) == 0) return true;
  return false;
}

// One header line (no CR or LF) checked and appended to the list.
bool append_line(const vn_curl_api* api, const char* line, size_t len, vn_http_transfer* t) {
  const char* colon = static_cast<const char*>(memchr(line, ':', len));
  if (colon == nullptr || vn_http_is_token(line, colon - line) == 0) return false;
  if (t->streaming && framing_name(line, static_cast<size_t>(colon - line))) return false;
  for (const char* p = colon + 1; p < line + len; p++) {
    auto c = static_cast<unsigned char>(*p);
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  char* copy = static_cast<char*>(malloc(len + 1));
  if (copy == nullptr) return false;
  memcpy(copy, line, len);
  copy[len] = '\0';
  void* grown = api->curl_slist_append(t->header_list, copy);
  free(copy);
  if (grown == nullptr) return false;
  t->header_list = grown;
  return true;
}

// What an option's value is made of, and when it is set.
enum class value_of {
  url,
  protocols,
  method,
  version,
  tls_version,
  timeout,
  connect_timeout,
  one,
  header_fn,
  head_buffer,
  body_fn,
  body_buffer,
  header_list,
  body_length,
  body,
  ca_file,
  none,
  native_ca,
  pinned_key,
};
enum class set_when { always, header_list, pipewait, head, body, https_ca, https_no_ca, https_pin };

struct option_row {
  int option;
  value_of value;
  set_when when;
};

// In the order libcurl is given them; an http request stops before the
// TLS rows (its conditions say https).
constexpr option_row kOptions[] = {
    {kCurlOptUrl, value_of::url, set_when::always},
    {kCurlOptProtocolsStr, value_of::protocols, set_when::always},
    {kCurlOptCustomRequest, value_of::method, set_when::always},
    {kCurlOptHttpVersion, value_of::version, set_when::always},
    {kCurlOptSslVersion, value_of::tls_version, set_when::always},
    {kCurlOptTimeoutMs, value_of::timeout, set_when::always},
    {kCurlOptConnectTimeoutMs, value_of::connect_timeout, set_when::always},
    {kCurlOptNoSignal, value_of::one, set_when::always},
    {kCurlOptHeaderFunction, value_of::header_fn, set_when::always},
    {kCurlOptHeaderData, value_of::head_buffer, set_when::always},
    {kCurlOptWriteFunction, value_of::body_fn, set_when::always},
    {kCurlOptWriteData, value_of::body_buffer, set_when::always},
    {kCurlOptHttpHeader, value_of::header_list, set_when::header_list},
    {kCurlOptPipeWait, value_of::one, set_when::pipewait},
    {kCurlOptNoBody, value_of::one, set_when::head},
    {kCurlOptPostFieldSizeLarge, value_of::body_length, set_when::body},
    {kCurlOptPostFields, value_of::body, set_when::body},
    {kCurlOptCaInfo, value_of::ca_file, set_when::https_ca},
    // A CA file is the whole trust: libcurl would also trust every root in
    // its built-in CA directory (and read all of them, at every handshake,
    // between the server's first flight and the client's answer: seconds on
    // a busy machine, past a QUIC server's handshake limit).
    {kCurlOptCaPath, value_of::none, set_when::https_ca},
    {kCurlOptSslOptions, value_of::native_ca, set_when::https_no_ca},
    {kCurlOptPinnedPublicKey, value_of::pinned_key, set_when::https_pin},
};

// What the rows read besides the request.
struct setup_facts {
  const vn_http_client_request* req;
  vn_http_transfer* t;
  bool https, pipewait, head;
  int32_t min_tls;
  int64_t connect_timeout;
};

bool applies(set_when when, const setup_facts& f) {
  switch (when) {
    case set_when::always: return true;
    case set_when::header_list: return f.t->header_list != nullptr;
    case set_when::pipewait: return f.pipewait;
    case set_when::head: return f.head;
    case set_when::body: return f.req->body_length > 0;
    case set_when::https_ca: return f.https && has_text(f.req->ca_file);
    case set_when::https_no_ca: return f.https && !has_text(f.req->ca_file);
    case set_when::https_pin: return f.https && has_text(f.req->pinned_key);
  }
  return false;
}

// Every value as a 64-bit integer: libcurl's long, curl_off_t and pointer
// arguments all travel in one such register.
intptr_t value(value_of v, const setup_facts& f) {
  const vn_http_client_request* r = f.req;
  using callback = size_t (*)(char*, size_t, size_t, void*);
  switch (v) {
    case value_of::url: return reinterpret_cast<intptr_t>(r->url);
    case value_of::protocols: return reinterpret_cast<intptr_t>(f.https ? "https" : "http");
    case value_of::method: return reinterpret_cast<intptr_t>(r->method);
    case value_of::version: return r->version == 3 ? kCurlHttpVersion3Only : kCurlHttpVersion2Prior;
    case value_of::tls_version: return r->version == 3 || f.min_tls == 13 ? kCurlSslVersionTls13 : kCurlSslVersionTls12;
    case value_of::timeout: return static_cast<intptr_t>(r->timeout_ms);
    case value_of::connect_timeout: return static_cast<intptr_t>(f.connect_timeout);
    case value_of::one: return 1;
    case value_of::header_fn: return reinterpret_cast<intptr_t>(static_cast<callback>(&vn_http_header_callback));
    case value_of::head_buffer: return reinterpret_cast<intptr_t>(&f.t->head);
    case value_of::body_fn: return reinterpret_cast<intptr_t>(static_cast<callback>(&vn_http_body_callback));
    case value_of::body_buffer: return reinterpret_cast<intptr_t>(&f.t->body);
    case value_of::header_list: return reinterpret_cast<intptr_t>(f.t->header_list);
    case value_of::body_length: return static_cast<intptr_t>(r->body_length);
    case value_of::body: return reinterpret_cast<intptr_t>(r->body);
    case value_of::ca_file: return reinterpret_cast<intptr_t>(r->ca_file);
    case value_of::none: return 0;
    case value_of::native_ca: return kCurlSslOptNativeCa;
    case value_of::pinned_key: return reinterpret_cast<intptr_t>(r->pinned_key);
  }
  return 0;
}

// An http or https URL that splits as the plain download splits its URLs
// (valid UTF-8, a host, a port in 1..65535), so that a malformed one is
// refused here rather than by libcurl; no longer than libcurl takes, and
// free of spaces and control bytes (libcurl gets it as it is, and a CR or
// LF would end the request line); version 3 takes only https.
bool valid_url(const char* url, int64_t version) {
  const char* rest = starts_with(url, "https://")                   ? url + 8
                     : version == 2 && starts_with(url, "http://") ? url + 7
                                                                    : nullptr;
  if (rest == nullptr || *rest == '\0' || strchr("/?#:@", *rest) != nullptr) return false;
  if (strnlen(url, kUrlMax + 1) > kUrlMax) return false;
  for (const char* p = url; *p != '\0'; p++)
    if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7F) return false;
  vn_download_url split{};
  const bool splits = vn_download_url_parse(url, &split) == 0;
  vn_download_url_free(&split);
  return splits;
}

bool valid_request(const vn_http_client_request* r) {
  if (r == nullptr || r->url == nullptr || r->method == nullptr) return false;
  if (vn_http_is_token(r->method, static_cast<int64_t>(strlen(r->method))) == 0) return false;
  if (r->version != 2 && r->version != 3) return false;
  if (r->timeout_ms < 1 || r->timeout_ms > kLengthMax) return false;
  if (r->body_length < 0 || r->body_length > kLengthMax || (r->body_length > 0 && r->body == nullptr)) return false;
  if (r->max_body < 0 || r->max_body > kLengthMax) return false;
  if (!valid_url(r->url, r->version)) return false;
  return !(strcmp(r->method, "HEAD") == 0 && r->body_length > 0);
}

void buffer_free(vn_growth_buffer* b) {
  free(b->data);
  b->data = nullptr;
  b->length = b->capacity = 0;
}

// The one-shot request inside a task: a driver on the stack, parked on the
// reactor.  The transfer's code.
int64_t run_in_task(const vn_curl_api* api, vn_http_transfer* t) {
  vn_curl_driver d{};
  d.api = api;
  d.multi = api->curl_multi_init();
  if (d.multi == nullptr) return -1;
  int64_t code = -1;
  if (vn_curl_multi_install_callbacks(api, d.multi, &d.set) == 0 && api->curl_multi_add_handle(d.multi, t->easy) == 0) {
    t->added = 1;
    vn_curl_multi_collect(&d, t, 1, vn_curl_multi_run(&d));
    code = t->result;
  }
  api->curl_multi_cleanup(d.multi);
  return code;
}

}  // namespace

int vn_http_header_list_build(const vn_curl_api* api, const char* text, vn_http_transfer* t) {
  if (text == nullptr) return 1;
  const size_t total = strnlen(text, kHttpHeadLimit + 1);
  if (total > kHttpHeadLimit) return 0;
  const char* end = text + total;
  for (const char* line = text;;) {
    const char* lf = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    const char* stop = lf != nullptr ? lf : end;
    size_t len = static_cast<size_t>(stop - line);
    if (lf != nullptr && len > 0 && line[len - 1] == '\r') len--;
    if (!append_line(api, line, len, t)) return 0;
    if (lf == nullptr || lf + 1 == end) return 1;
    line = lf + 1;
  }
}

int64_t vn_http_transfer_setup(const vn_curl_api* api, const vn_http_client_request* req, vn_http_client_response* resp,
                               vn_http_transfer* t, bool pipewait) {
  *resp = {};
  if (!valid_request(req)) return -1;
  const vn_tls_policy policy = vn_tls_policy_copy();
  const bool https = starts_with(req->url, "https://");
  if ((https && policy.pin_enabled) || (!https && has_text(req->pinned_key))) return -7;
  if (api == nullptr) return -3;
  const vn_curl_offer offer = vn_curl_offers(api);
  if (!(req->version == 2 ? offer.http2 : offer.http3)) return -3;
  // Inside a task libcurl must not block the worker in a name lookup.
  if (on_fiber() && !offer.async_dns) return -3;
  t->easy = api->curl_easy_init();
  if (t->easy == nullptr) return -1;
  t->body.limit = req->max_body;
  t->head.limit = kHttpHeadLimit;
  setup_facts f{req, t, https, pipewait, strcmp(req->method, "HEAD") == 0, policy.min_version, req->timeout_ms};
  if (https && policy.handshake_timeout_ms > 0 && policy.handshake_timeout_ms < f.connect_timeout)
    f.connect_timeout = policy.handshake_timeout_ms;
  if (!vn_http_header_list_build(api, req->headers, t)) return -1;
  for (const option_row& row : kOptions) {
    if (!applies(row.when, f)) continue;
    int rc = api->curl_easy_setopt(t->easy, row.option, value(row.value, f));
    if (rc != 0) {
      resp->curl_code = rc;
      return -4;
    }
  }
  return 0;
}

int64_t vn_http_transfer_finish(const vn_curl_api* api, const vn_http_client_request* req,
                                vn_http_client_response* resp, vn_http_transfer* t, int64_t code) {
  if (code != 0) {
    resp->curl_code = code;
    if (t->body.error != 0) return t->body.error;
    if (t->head.error != 0) return t->head.error;
    return code == kCurlErrorTimedOut ? -2 : code == kCancelledResult ? kCancelledResult : -4;
  }
  long version = 0, status = 0;
  if (api->curl_easy_getinfo(t->easy, kCurlInfoHttpVersion, &version) != 0 ||
      api->curl_easy_getinfo(t->easy, kCurlInfoResponseCode, &status) != 0 || status < 100)
    return -1;
  if (version != (req->version == 2 ? kCurlHttpVersion2 : kCurlHttpVersion3)) return -6;
  resp->status = status;
  resp->version = req->version;
  resp->body = t->body.data;
  resp->body_length = t->body.length;
  resp->headers = t->head.data;
  t->body.data = nullptr;
  t->head.data = nullptr;
  return 0;
}

void vn_http_transfer_release(const vn_curl_api* api, vn_http_transfer* t) {
  if (t->easy != nullptr) api->curl_easy_cleanup(t->easy);
  if (t->header_list != nullptr) api->curl_slist_free_all(t->header_list);
  t->easy = t->header_list = nullptr;
  buffer_free(&t->body);
  buffer_free(&t->head);
}

VN_API int64_t vn_http_request_versioned(const vn_http_client_request* request, vn_http_client_response* response) {
  if (response == nullptr) return -1;
  const vn_curl_api* api = vn_curl_load();
  vn_http_transfer t{};
  int64_t rc = vn_http_transfer_setup(api, request, response, &t, false);
  if (rc == 0) {
    int64_t code = on_fiber() ? run_in_task(api, &t) : api->curl_easy_perform(t.easy);
    rc = vn_http_transfer_finish(api, request, response, &t, code);
  }
  if (api != nullptr) vn_http_transfer_release(api, &t);
  return rc;
}

VN_API int64_t vn_http_versions(void) {
  const vn_curl_api* api = vn_curl_load();
  if (api == nullptr) return 0;
  const vn_curl_offer offer = vn_curl_offers(api);
  return (offer.http2 ? 1 : 0) | (offer.http3 ? 2 : 0);
}
